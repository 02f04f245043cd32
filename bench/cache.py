#!/usr/bin/env python3
"""What a repeat query costs through a database handle that keeps its tables between queries: the record files
it opens when nothing changed, and the time of the query after one record was edited, each beside its
yardstick from the same run.

Usage: cache.py [N] [--reps R]
  N: tasks in the corpus (default 10000; 100000 for the large figure); comments are N/2, and N/100 more task
  records have findings (no status), so the table holds records a load leaves out. The corpus is written
  by bench/gen_corpus.py into a fresh folder under bench/out/ and removed afterwards. Run it with the
  project's python (.venv/bin/python), which can import vesk.

Figures:
  1. files opened by an unchanged repeat query (record files and schema files), counted with strace in a
     child process; the target is no record file and no schema file.
  2. the query right after one record was edited, against the unchanged repeat query: the target is at most
     1.5 times its time, with the one record read again.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
QUERY = "SELECT COUNT(*) AS n FROM tasks"
# Files are trusted by their times only once these are older than this (the engine's tick, 2 s).
TICK = 2.1

CHILD = r"""
import os, sys
import vesk._native as native
d = sys.argv[1]
db = native.NativeDatabase(d)
def mark(name):
    try:
        os.open("/nonexistent-vesk-bench-" + name, os.O_RDONLY)
    except OSError:
        pass
db.query(%(q)r)
mark("unchanged")
db.query(%(q)r)
mark("edit")
path = os.path.join(d, "tasks", "task-000001.md")
with open(path) as f:
    text = f.read()
with open(path, "w") as f:
    f.write(text.replace("title: ", "title: edited ", 1))
mark("edited")
db.query(%(q)r)
mark("end")
""" % {"q": QUERY}


def make_corpus(n):
    os.makedirs(os.path.join(HERE, "out"), exist_ok=True)
    d = tempfile.mkdtemp(prefix="cache-%d-" % n, dir=os.path.join(HERE, "out"))
    subprocess.run([sys.executable, os.path.join(HERE, "gen_corpus.py"), d, str(n)], check=True)
    for i in range(max(1, n // 100)):
        with open(os.path.join(d, "tasks", "bad-%06d.md" % i), "w") as f:
            f.write("---\ntitle: Bad %d\n---\n# Bad %d\n\n## Description\n\nNo status.\n" % (i, i))
    return d


def opened_between(trace, start, end):
    """The .md files opened between two marks of the child, as (record files, schema files)."""
    records = schemas = 0
    inside = False
    for line in trace.splitlines():
        if "openat(" not in line:
            continue
        if "vesk-bench-" + start in line:
            inside = True
        elif "vesk-bench-" + end in line:
            inside = False
        elif inside and '.md"' in line and "= -1" not in line:
            if '/_vesk.md"' in line:
                schemas += 1
            else:
                records += 1
    return records, schemas


def count_opens(d):
    strace = shutil.which("strace")
    if not strace:
        print("(1) strace not found: file opens not counted")
        return
    with tempfile.NamedTemporaryFile("r", suffix=".trace") as out:
        subprocess.run([strace, "-f", "-e", "trace=openat", "-o", out.name, sys.executable, "-c", CHILD, d],
                       check=True)
        trace = out.read()
    records, schemas = opened_between(trace, "unchanged", "edit")
    print("(1) unchanged repeat query: %d record files and %d schema files opened (target 0 and 0)"
          % (records, schemas))
    records, schemas = opened_between(trace, "edited", "end")
    print("    query after one edit:   %d record files and %d schema files opened (target 1 and 0)"
          % (records, schemas))


def best(reps, f):
    t_best = float("inf")
    for _ in range(reps):
        t = time.perf_counter()
        f()
        t_best = min(t_best, time.perf_counter() - t)
    return t_best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("n", nargs="?", type=int, default=10000)
    ap.add_argument("--reps", type=int, default=5)
    a = ap.parse_args()
    import vesk._native as native

    d = make_corpus(a.n)
    try:
        time.sleep(TICK)
        count_opens(d)
        time.sleep(TICK)  # the child's edit settles
        db = native.NativeDatabase(d)
        t = time.perf_counter()
        db.query(QUERY)
        cold = time.perf_counter() - t
        unchanged = best(a.reps, lambda: db.query(QUERY))
        # Each edit touches another record once every earlier one has settled (a tick old, and read once
        # more), so each measured query reads exactly the one file edited.
        edited = float("inf")
        for i in range(a.reps):
            time.sleep(TICK)
            db.query(QUERY)
            path = os.path.join(d, "tasks", "task-%06d.md" % (10 + i))
            with open(path) as f:
                text = f.read()
            with open(path, "w") as f:
                f.write(text.replace("title: ", "title: edited ", 1))
            t = time.perf_counter()
            db.query(QUERY)
            edited = min(edited, time.perf_counter() - t)
        print("(2) N = %d tasks: first query %.4f s; unchanged repeat query %.4f s; query after one edited "
              "file %.4f s; ratio %.2fx (target at most 1.5x)" % (a.n, cold, unchanged, edited, edited / unchanged))
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
