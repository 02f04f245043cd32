#!/usr/bin/env python3
"""Readers that do not queue: `vesk query` alone, then two `vesk query` processes started together on the
same folder, each figure the best of R runs, measured in the same run. Readers share the table lock, so two
of them are slowed only by sharing the machine: the yardstick beside them is two processes that read every
record file of the corpus (the read floor), alone and together, which meet the same contention and no lock.

Usage: concurrent_reads.py [N] [--reps R]   (N: tasks in the corpus, default 10000; run it with the
project's python, .venv/bin/python, whose bin folder holds the vesk command)
"""
import argparse
import os
import pathlib
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vs_sqlite import corpus  # noqa: E402  (the corpus made once under bench/out/)

VESK = str(pathlib.Path(sys.executable).with_name("vesk"))
QUERY = "SELECT status, COUNT(*) AS n FROM tasks GROUP BY status"

READ_FLOOR = """
import os, sys
for root, _, files in os.walk(sys.argv[1]):
    for name in files:
        if name.endswith('.md'):
            with open(os.path.join(root, name), 'rb') as f:
                f.read()
"""


def timed(argvs):
    """Starts every argv at once; the seconds each took, in order."""
    start = time.perf_counter()
    procs = [subprocess.Popen(a, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for a in argvs]
    ends = []
    for p in procs:
        _, err = p.communicate()
        if p.returncode != 0:
            sys.exit(err.decode())
        ends.append(time.perf_counter() - start)
    return ends


def best(argvs, reps):
    runs = [timed(argvs) for _ in range(reps)]
    return [min(r[i] for r in runs) for i in range(len(argvs))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("n", nargs="?", type=int, default=10000)
    ap.add_argument("--reps", type=int, default=5)
    args = ap.parse_args()
    folder = corpus(args.n)
    vesk = [VESK, "--db", folder, "query", QUERY]
    floor = [sys.executable, "-c", READ_FLOOR, folder]
    timed([vesk])  # warms the page cache
    print(f"{args.n} tasks, {os.cpu_count()} cores, best of {args.reps}")
    for name, argv in (("vesk query", vesk), ("read floor", floor)):
        alone = best([argv], args.reps)[0]
        both = best([argv, argv], args.reps)
        ratios = ", ".join(f"{t / alone:.2f}x" for t in both)
        print(f"  {name:<11} alone {alone:7.3f} s   two at once {both[0]:7.3f} s {both[1]:7.3f} s   ({ratios})")


if __name__ == "__main__":
    main()
