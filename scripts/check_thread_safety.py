#!/usr/bin/env python3
"""Runs clang's thread-safety analysis over the project's own sources in a build's compile
commands: each file is compiled with -fsyntax-only -Wthread-safety (errors for its findings).

usage: check_thread_safety.py <build dir with compile_commands.json> [clang++]
"""
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys

# Flags of the GCC commands that clang does not take, or that only matter for code generation.
DROP_PREFIXES = ("-fsanitize", "-fno-sanitize", "-Werror", "-W", "-o", "-c", "-M", "-fno-omit")
OWN_DIRS = ("pkg/", "cmd/", "testing/", "bench/")


def clang_args(entry, root):
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    out = []
    skip_next = False
    for a in args[1:]:
        if skip_next:
            skip_next = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip_next = True
            continue
        if a == entry["file"] or a.endswith(entry["file"]):
            continue
        if a.startswith(DROP_PREFIXES):
            continue
        out.append(a)
    return out


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    build = os.path.abspath(sys.argv[1])
    clang = sys.argv[2] if len(sys.argv) > 2 else "clang++"
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    jobs = []
    for e in entries:
        rel = os.path.relpath(e["file"], root)
        if not rel.startswith(OWN_DIRS) or not rel.endswith(".cc"):
            continue
        cmd = [clang] + clang_args(e, root) + [
            "-fsyntax-only", "-Wno-everything", "-Wthread-safety", "-Werror=thread-safety", e["file"]]
        jobs.append((rel, e["directory"], cmd))

    failed = []

    def run(job):
        rel, cwd, cmd = job
        p = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)
        return rel, p.returncode, p.stderr

    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        for rel, rc, err in pool.map(run, jobs):
            if rc != 0:
                failed.append(rel)
                sys.stderr.write(err)
    print(f"thread-safety check: {len(jobs)} files, {len(failed)} with findings")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
