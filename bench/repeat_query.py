#!/usr/bin/env python3
"""What a repeat query costs in one process on a folder that did not change, through a long-lived
NativeDatabase and NativeTable, beside DuckDB over a pandas DataFrame of the same rows measured in the same
run.

Usage: repeat_query.py [N] [--reps R] [--corpus DIR]
  N: tasks in the corpus (default 10000; 100000 for the large figure), written by bench/gen_corpus.py into a
  fresh folder under bench/out/ and removed afterwards; --corpus reads an existing corpus instead (it is
  only read). Run it with the project's python (.venv/bin/python), which can import vesk. The yardstick
  needs duckdb and pandas; without them it is skipped with a message and the vesk figures still print.

Each figure is the best of R runs of the query (after one untimed run), so other work on the machine only
ever adds time. The target: at most twice the yardstick's time; the ratio is printed.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import cache

HERE = os.path.dirname(os.path.abspath(__file__))
# Files are trusted by their times only once these are older than the engine's tick (2 s).
TICK = 2.1
QUERIES = [
    ("filter+count", "SELECT COUNT(*) AS n FROM tasks WHERE priority >= 3 AND status = 'blocked'"),
    ("group by", "SELECT status, COUNT(*) AS n FROM tasks WHERE priority >= 3 GROUP BY status ORDER BY status"),
    ("order by limit", "SELECT path, title, priority FROM tasks ORDER BY priority DESC, path LIMIT 20"),
]


def best(reps, f):
    f()  # untimed: the first query of a handle reads the folder
    return cache.best(reps, f)


def yardstick(rows):
    """A function running SQL over the rows with DuckDB over pandas, or None (and why) without them."""
    try:
        import duckdb
        import pandas
    except ImportError as e:
        return None, "yardstick skipped: DuckDB over pandas needs duckdb and pandas (%s)" % e
    frame = pandas.DataFrame(rows)
    con = duckdb.connect()
    con.register("tasks", frame)
    return (lambda sql: con.execute(sql).fetchall()), None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("n", nargs="?", type=int, default=10000)
    ap.add_argument("--reps", type=int, default=7)
    ap.add_argument("--corpus")
    a = ap.parse_args()
    import vesk._native as native

    made = None
    if a.corpus:
        d = a.corpus
    else:
        os.makedirs(os.path.join(HERE, "out"), exist_ok=True)
        made = d = tempfile.mkdtemp(prefix="repeat-%d-" % a.n, dir=os.path.join(HERE, "out"))
        subprocess.run([sys.executable, os.path.join(HERE, "gen_corpus.py"), d, str(a.n)], check=True,
                       stdout=subprocess.DEVNULL)
        time.sleep(TICK)
    try:
        db = native.NativeDatabase(d)
        table = native.NativeTable(os.path.join(d, "tasks"))
        rows, _ = table.load()
        print("repeat queries over %d task records (unchanged folder; best of %d)" % (len(rows), a.reps))
        duck, why = yardstick(rows)
        if why:
            print(why)
        header = "%-15s %14s %14s" % ("query", "NativeDatabase", "NativeTable")
        print(header + ("" if duck is None else " %14s %8s" % ("DuckDB+pandas", "ratio")))
        for name, sql in QUERIES:
            if duck is not None:
                # The same answer, or the comparison means nothing.
                assert [tuple(r.values()) for r in db.query(sql)[0]] == [tuple(r) for r in duck(sql)], name
            t_db = best(a.reps, lambda: db.query(sql))
            t_table = best(a.reps, lambda: table.query(sql))
            line = "%-15s %11.2f ms %11.2f ms" % (name, t_db * 1e3, t_table * 1e3)
            if duck is not None:
                t_duck = best(a.reps, lambda: duck(sql))
                line += " %11.2f ms %7.1fx" % (t_duck * 1e3, max(t_db, t_table) / t_duck)
            print(line)
        if duck is not None:
            print("ratio: the slower vesk handle over DuckDB+pandas; target at most 2.0x")
    finally:
        if made:
            shutil.rmtree(made, ignore_errors=True)


if __name__ == "__main__":
    main()
