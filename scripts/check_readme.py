#!/usr/bin/env python3
"""Checks the commands that README.md shows (its indented lines) against a built checkout:
check_readme.py BUILD_DIR, where BUILD_DIR is the README's "build/release".

Each command (lines joined at a trailing backslash, split at &&, ; and |) must name a program
that exists: a path in the checkout or the build folder must be an executable file, any other
program must be on PATH; `cmake --build build/release --target T` must name a target of the build.
A block of indented lines whose first word is a folder of the checkout is a listing, not commands;
words with <placeholders>, installed programs (absolute paths) and the programs of the other build
folders the scripts make (build/asan, build/tsan, build/fuzz) are not checked. Prints each problem and
exits 1 when there is one."""
import os
import shlex
import shutil
import subprocess
import sys

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.abspath(sys.argv[1])
SEPARATORS = {"&&", ";", "|", "||"}
# The build folders that scripts/test.sh and scripts/fuzz.sh make besides build/release.
OTHER_BUILDS = {"asan", "tsan", "fuzz"}


def blocks(path):
    """The README's blocks of indented lines, each a list of lines with continuations joined."""
    out, block, joined = [], [], ""
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line.startswith("    ") and not joined:
                if block and line.strip():
                    out.append(block)
                    block = []
                continue
            if line.endswith("\\"):
                joined += line[:-1] + " "
                continue
            block.append(joined + line.strip())
            joined = ""
    if block:
        out.append(block)
    return out


def local_path(word):
    if word.startswith("./"):
        word = word[2:]
    if word == "build/release" or word.startswith("build/release/"):
        return os.path.join(build, word[len("build/release/"):])
    return os.path.join(root, word)


def targets():
    try:
        out = subprocess.run(["ninja", "-C", build, "-t", "targets", "all"], check=True,
                             capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    return {line.split(":")[0] for line in out.splitlines()}


def commands(line):
    lexer = shlex.shlex(line, posix=True, punctuation_chars=True)
    lexer.whitespace_split = True
    words, command = list(lexer), []
    for w in words + [";"]:
        if w in SEPARATORS:
            if command:
                yield command
            command = []
        else:
            command.append(w)


def check(line, known_targets):
    problems = []
    for command in commands(line):
        while command and "=" in command[0] and not command[0].startswith("-"):
            command = command[1:]  # VAR=value before the program
        if not command:
            continue
        program = command[0]
        if "<" in program or program.startswith("/"):
            continue  # a placeholder, an installed program
        if program.startswith("build/") and not program.startswith("build/release/"):
            if program.split("/")[1] not in OTHER_BUILDS:
                problems.append(f"{line}: {program} lies in a build folder that no script makes")
            continue
        if "/" in program:
            path = local_path(program)
            if not (os.path.isfile(path) and os.access(path, os.X_OK)):
                problems.append(f"{line}: {program} is not an executable file of the checkout or build")
        elif shutil.which(program) is None:
            problems.append(f"{line}: {program} is not on PATH")
        if program == "cmake" and "--build" in command and "--target" in command:
            folder = command[command.index("--build") + 1]
            target = command[command.index("--target") + 1]
            if folder != "build/release":
                problems.append(f"{line}: builds in {folder}, not in build/release")
            elif known_targets is not None and target not in known_targets:
                problems.append(f"{line}: the build has no target {target}")
        if "[" in line:
            break  # a synopsis: its options are not commands
    return problems


def main():
    known = targets()
    problems = []
    for block in blocks(os.path.join(root, "README.md")):
        first = block[0].split()[0]
        if "/" in first and os.path.isdir(local_path(first.removesuffix("/..."))):
            continue  # a listing of folders
        for line in block:
            problems += check(line, known)
    for p in problems:
        print("README:", p)
    print(f"README commands: {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
