#!/usr/bin/env python3
"""Whole `vesk query` commands, each in a new process, on the `tasks` table of a corpus of N records, beside
two yardsticks timed in the same run, runs interleaved:

  floor    list the folder, then open, read and close every record file (bench/read_floor.c, one thread)
  sqlite3  the sqlite3 command answering the same query from a database file of the same rows built
           beforehand (that file is what an indexer would keep; it is stale the moment a record changes)

and vesk's own start (Python and the import of the command, no work), then vesk three ways:

  no cache  --no-cache: every file parsed
  first     the first run ever: an empty cache folder, every file parsed, then the cache saved
  warm      the cache saved by an earlier run: a stat per file, then the cache read

Targets: warm within 2x of sqlite3; first within 2.5x of the floor.

Usage: cold_query.py [N ...] [--reps R]
  N defaults to 10000 and 100000. The corpus is bench/out/corpus-N-* (what bench/run makes), written by
  bench/gen_corpus.py when missing. Run it with the project's python (.venv/bin/python), whose scripts
  folder holds the `vesk` command.
"""
import argparse
import hashlib
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
QUERIES = {
    "filter + count": "SELECT COUNT(*) AS n FROM tasks WHERE status = 'blocked' AND priority >= 3",
    "GROUP BY": "SELECT project, status, COUNT(*) AS n FROM tasks GROUP BY project, status "
                "ORDER BY project, status",
    "ORDER BY LIMIT": "SELECT path, title, due FROM tasks WHERE status = 'todo' ORDER BY due DESC, path LIMIT 20",
}
# Files are cached only once their times are older than the engine's tick (2 s).
TICK = 2.1


def corpus(n):
    with open(os.path.join(HERE, "gen_corpus.py"), "rb") as f:
        stamp = hashlib.sha1(f.read()).hexdigest()[:12]
    d = os.path.join(HERE, "out", "corpus-%d-%s" % (n, stamp))
    if not os.path.exists(os.path.join(d, ".complete")):
        shutil.rmtree(d, ignore_errors=True)
        print("generating %d records in %s" % (n, d), file=sys.stderr)
        subprocess.run([sys.executable, os.path.join(HERE, "gen_corpus.py"), d, str(n)], check=True)
        open(os.path.join(d, ".complete"), "w").close()
    return os.path.join(d, "tasks")


def floor_program():
    out = os.path.join(ROOT, "build", "bench", "read_floor")
    src = os.path.join(HERE, "read_floor.c")
    if not os.path.exists(out) or os.path.getmtime(out) < os.path.getmtime(src):
        os.makedirs(os.path.dirname(out), exist_ok=True)
        subprocess.run(["cc", "-O2", "-o", out, src], check=True)
    return out


def sqlite_copy(folder, path):
    """The rows vesk reads, in a database file of their own: lists and dates as their text."""
    import vesk._native as native

    rows = native.NativeTable(folder, cache_dir="").query("SELECT * FROM tasks")[0]
    columns = sorted({k for r in rows for k in r})
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE tasks (%s)" % ", ".join('"%s"' % c for c in columns))

    def cell(v):
        return v if v is None or isinstance(v, (int, float, str)) else str(v)

    con.executemany("INSERT INTO tasks VALUES (%s)" % ", ".join("?" * len(columns)),
                    ([cell(r.get(c)) for c in columns] for r in rows))
    con.commit()
    con.close()


def timed(cmd):
    t = time.perf_counter()
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - t
    if out.returncode != 0:
        raise SystemExit("failed: %s" % " ".join(cmd))
    return elapsed, out.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("n", nargs="*", type=int, default=[10000, 100000])
    ap.add_argument("--reps", type=int, default=5)
    a = ap.parse_args()
    vesk = os.path.join(os.path.dirname(sys.executable), "vesk")
    sqlite = shutil.which("sqlite3")
    if not sqlite:
        print("sqlite3 command not found: that yardstick is left out", file=sys.stderr)
    floor = floor_program()
    try:
        load = os.getloadavg()[0]
    except OSError:
        load = float("nan")
    print("load average before: %.2f; best of %d runs each, interleaved" % (load, a.reps))
    for n in a.n:
        folder = corpus(n)
        work = tempfile.mkdtemp(prefix="vesk-cold-")
        try:
            db_file = os.path.join(work, "tasks.sqlite")
            if sqlite:
                sqlite_copy(folder, db_file)
            time.sleep(TICK)
            print("\nN = %d" % n)
            print("%-16s %8s %8s %8s %9s %8s %8s %9s %9s" % ("query", "floor", "sqlite3", "start", "no cache",
                                                             "first", "warm", "warm/sql", "first/fl"))
            for name, sql in QUERIES.items():
                best = {}

                def keep(key, seconds):
                    best[key] = min(best.get(key, float("inf")), seconds)

                warm_dir = os.path.join(work, "warm")
                timed([vesk, "--cache-dir", warm_dir, "query", "--db", folder, sql])
                for rep in range(a.reps):
                    keep("floor", timed([floor, folder])[0])
                    keep("start", timed([sys.executable, "-c", "import vesk.cli"])[0])
                    if sqlite:
                        keep("sqlite3", timed([sqlite, db_file, sql])[0])
                    keep("none", timed([vesk, "--no-cache", "query", "--db", folder, sql])[0])
                    first_dir = os.path.join(work, "first-%d" % rep)
                    keep("first", timed([vesk, "--cache-dir", first_dir, "query", "--db", folder, sql])[0])
                    shutil.rmtree(first_dir)
                    keep("warm", timed([vesk, "--cache-dir", warm_dir, "query", "--db", folder, sql])[0])
                sq = best.get("sqlite3")
                print("%-16s %8.3f %8s %8.3f %9.3f %8.3f %8.3f %9s %8.2fx" % (
                    name, best["floor"], "%.3f" % sq if sq else "-", best["start"], best["none"], best["first"],
                    best["warm"],
                    "%.2fx" % (best["warm"] / sq) if sq else "-", best["first"] / best["floor"]))
        finally:
            shutil.rmtree(work, ignore_errors=True)
    print("\nseconds per whole command; start: python importing the command, no work; warm/sql: warm over "
          "sqlite3 (target 2x); first/fl: first over the floor (target 2.5x)")


if __name__ == "__main__":
    main()
