#!/usr/bin/env python3
"""Deterministic data sets for the end-to-end benchmark, and the change of about 1% of blocks.

  dataset.py make SET FOLDER     writes set SET (smoke, a, b or c) into FOLDER
  dataset.py change FOLDER [SEED]
                                 rewrites about one block in a hundred of the files in FOLDER
                                 (SEED picks which blocks and their new bytes; default 1)
The content comes from a seeded generator: the same set is the same bytes on every run.
ORVEL_E2E_SCALE (a fraction, default 1) scales the number of files of sets a and b.
"""
import os
import random
import sys

BLOCK = 262144  # the agent's block size


def write(path, rng, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 1 << 22)
            f.write(rng.randbytes(n))
            left -= n


def sparse(path, rng, size):
    """A file whose blocks each start with 4 KiB of random bytes and are zero after that: every
    block differs, but the file costs little to compress and send."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        for off in range(0, size, BLOCK):
            n = min(BLOCK, size - off)
            head = rng.randbytes(min(4096, n))
            f.write(head + bytes(n - len(head)))


def mixed(folder, rng, count, sizes):
    """`count` files in nested folders, sizes drawn from (weight, low, high) ranges."""
    weights = [w for w, _, _ in sizes]
    for i in range(count):
        _, low, high = rng.choices(sizes, weights)[0]
        path = os.path.join(folder, "d%02d" % (i % 37), "e%02d" % (i % 11), "f%06d.bin" % i)
        write(path, rng, rng.randint(low, high))


def make(name, folder):
    rng = random.Random("orvel-e2e-" + name)
    scale = float(os.environ.get("ORVEL_E2E_SCALE", "1"))
    if name == "smoke":
        mixed(folder, rng, 300, [(90, 0, 16384), (10, 16384, 262144)])
        write(os.path.join(folder, "large", "large.bin"), rng, 4 << 20)
        # Large enough for a restore over an existing copy to compare it block by block.
        sparse(os.path.join(folder, "large", "sparse.bin"), rng, 66 << 20)
    elif name == "a":  # 20 000 files, about 1.5 GB
        mixed(folder, rng, int(20000 * scale),
              [(953, 0, 16384), (45, 65536, 1 << 20), (2, 8 << 20, 40 << 20)])
    elif name == "b":  # 1 000 000 small files in nested folders (ORVEL_E2E_B_FILES: fewer)
        count = int(os.environ.get("ORVEL_E2E_B_FILES", "1000000"))
        for i in range(int(count * scale)):
            # 100 files a folder, 100 folders a parent.
            path = os.path.join(folder, "%02d" % (i // 10000 % 100), "%02d" % (i // 100 % 100),
                                "f%07d" % i)
            write(path, rng, rng.randint(0, 2048))
    elif name == "c":  # 4 files of 1 GiB (ORVEL_E2E_C_FILES: fewer)
        for i in range(int(os.environ.get("ORVEL_E2E_C_FILES", "4"))):
            write(os.path.join(folder, "big%d.bin" % i), rng, 1 << 30)
    else:
        sys.exit("unknown set " + name)


def change(folder, seed):
    """Rewrites the first bytes of every hundredth block, counted over all files in name order
    from an offset the seed picks."""
    rng = random.Random("orvel-e2e-change-%d" % seed)
    n = seed % 100
    for top, dirs, files in os.walk(folder):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(top, name)
            size = os.path.getsize(path)
            with open(path, "r+b") as f:
                for off in range(0, max(size, 1), BLOCK):
                    if n % 100 == 0 and size > 0:
                        f.seek(off)
                        f.write(rng.randbytes(min(64, size - off)))
                    n += 1


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "make":
        make(sys.argv[2], sys.argv[3])
    elif len(sys.argv) in (3, 4) and sys.argv[1] == "change":
        change(sys.argv[2], int(sys.argv[3]) if len(sys.argv) == 4 else 1)
    else:
        sys.exit(__doc__)
