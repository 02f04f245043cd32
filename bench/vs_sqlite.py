#!/usr/bin/env python3
"""Query figures with SQLite as the yardstick: the same generated corpus (bench/gen_corpus.py) queried through
the installed vesk (`NativeDatabase.query`) and through Python's sqlite3 in memory, rows inserted from what
vesk loaded, each figure printed with its ratio to SQLite, measured in the same run.

Usage: vs_sqlite.py [N ...] [--reps R] [--only NAME,...]
  N: tasks in the corpus (default 10000); comments are N/2. Corpora are made once under bench/out/, as
  bench/run makes them. Run it with the project's python (.venv/bin/python), which can import vesk.

The first vesk call loads the database; the figures are the best of R later calls, which the handle answers
from the tables it keeps after checking every file for changes. That check (with parsing and the call) is
measured on its own as the call overhead, alternating with each query's calls, and each figure is also given
without it, as the query alone. On a busy machine that difference is noisy; `bench_query --sql S` times the
query alone in process.

LIKE over long texts runs on a second database of 1 MB pages (bench/out/pages-*), and execute_query_rows
over the task dicts (converted on every call) closes the run.
"""
import argparse
import datetime
import hashlib
import os
import sqlite3
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

FILTER = ("SELECT path, title, priority, due FROM tasks WHERE status = 'blocked' AND priority >= 3 "
          "ORDER BY due DESC, priority LIMIT 20")
GROUP = ("SELECT project, status, COUNT(*) AS n, AVG(estimate) AS avg_estimate, MAX(due) AS last_due "
         "FROM tasks GROUP BY project, status ORDER BY project, status")


def queries(n):
    in_list = ", ".join("'task-%06d.md'" % i for i in range(0, 2 * n, 2))
    return [
        ("filter", FILTER),
        ("order by limit 20", "SELECT path, title, estimate FROM tasks ORDER BY estimate DESC, title LIMIT 20"),
        ("group by 24 keys", GROUP),
        ("group by distinct keys", "SELECT title, COUNT(*) AS n FROM tasks GROUP BY title"),
        ("in (N literals)", "SELECT COUNT(*) AS n FROM tasks WHERE path IN (%s)" % in_list),
        ("like contains", "SELECT COUNT(*) AS n FROM tasks WHERE Description LIKE '%canary rollout%'"),
        ("join comments-tasks", "SELECT t.title, c.author, c.rating FROM comments c JOIN tasks t "
                                "ON c.task = t.path WHERE c.rating >= 4 ORDER BY t.title LIMIT 50"),
        ("join count", "SELECT COUNT(*) AS n FROM comments c JOIN tasks t ON c.task = t.path"),
        ("self join count", "SELECT COUNT(*) AS n FROM tasks a JOIN tasks b ON a.title = b.title"),
        ("exists", "SELECT COUNT(*) AS n FROM tasks WHERE EXISTS (SELECT path FROM comments WHERE rating = 5)"),
        ("not exists", "SELECT COUNT(*) AS n FROM tasks WHERE NOT EXISTS (SELECT path FROM comments "
                       "WHERE rating > 5)"),
        ("in (select)", "SELECT COUNT(*) AS n FROM tasks WHERE path IN (SELECT task FROM comments "
                        "WHERE rating >= 4)"),
        ("not in (select)", "SELECT COUNT(*) AS n FROM tasks WHERE path NOT IN (SELECT task FROM comments)"),
        ("string functions", "SELECT COUNT(*) AS n FROM tasks WHERE LENGTH(REPLACE(title, ' ', '')) > 3 "
                             "AND UPPER(status) <> 'X' AND TRIM(owner) <> 'x' AND SUBSTR(path, 1, 5) = 'task-' "
                             "AND LOWER(project) <> 'y'"),
        ("union all", "SELECT COUNT(*) AS n FROM (SELECT path, title FROM tasks UNION ALL "
                      "SELECT task, author FROM comments)"),
        ("order by text limit", "SELECT path, title FROM tasks ORDER BY title, path LIMIT 20"),
        ("order by offset", "SELECT path, title FROM tasks ORDER BY owner, due DESC, path LIMIT 20 OFFSET 5000"),
    ]


# Long texts: a table of pages of about 1 MB each, one page per 2,000 tasks (at least 4), a phrase planted
# near the end of every other page; LIKE reads each page to the end or to the phrase.
PAGE_BYTES = 1 << 20
LONG_QUERIES = [
    ("like long text", "SELECT COUNT(*) AS n FROM pages WHERE Body LIKE '%Deploy Freeze%'"),
    ("like long text, none", "SELECT COUNT(*) AS n FROM pages WHERE Body LIKE '%deploy thaw%'"),
    ("like long prefix", "SELECT COUNT(*) AS n FROM pages WHERE Body LIKE 'page%'"),
]

PAGES_SCHEMA = """---
type: schema
table: pages
frontmatter: {}
sections:
  Body:
    required: true
---
# Pages
"""


def corpus(n):
    with open(os.path.join(HERE, "gen_corpus.py"), "rb") as f:
        stamp = hashlib.sha1(f.read()).hexdigest()[:12]
    d = os.path.join(HERE, "out", "corpus-%d-%s" % (n, stamp))
    if not os.path.exists(os.path.join(d, ".complete")):
        print("generating %d records in %s" % (n, d), file=sys.stderr)
        subprocess.run([sys.executable, os.path.join(HERE, "gen_corpus.py"), d, str(n)], check=True)
        open(os.path.join(d, ".complete"), "w").close()
    return d


def pages(n):
    """The long-text database for N tasks, made once under bench/out/."""
    import random
    count = max(4, n // 2000)
    d = os.path.join(HERE, "out", "pages-%d-%d" % (count, PAGE_BYTES))
    if os.path.exists(os.path.join(d, ".complete")):
        return d
    os.makedirs(os.path.join(d, "pages"), exist_ok=True)
    with open(os.path.join(d, "_vesk.md"), "w") as f:
        f.write("---\ntype: database\nname: pages\n---\n")
    with open(os.path.join(d, "pages", "_vesk.md"), "w") as f:
        f.write(PAGES_SCHEMA)
    rng = random.Random(7)
    words = "queue export billing ledger rollout canary deploy metric alert cluster node storage".split()
    for i in range(count):
        body = []
        size = 0
        while size < PAGE_BYTES:
            line = " ".join(rng.choice(words) for _ in range(12)).capitalize() + "."
            body.append(line)
            size += len(line) + 1
        if i % 2 == 0:
            body.insert(len(body) - 3, "Then the deploy freeze began.")
        with open(os.path.join(d, "pages", "page-%04d.md" % i), "w") as f:
            f.write("---\n---\n# Page %d\n\n## Body\n\npage %d\n%s\n" % (i, i, "\n".join(body)))
    open(os.path.join(d, ".complete"), "w").close()
    return d


def sqlite_value(v):
    if isinstance(v, bool):
        return int(v)
    if isinstance(v, (list, tuple)):
        return ", ".join(map(str, v))
    if isinstance(v, (datetime.date, datetime.datetime)):
        return v.isoformat()
    if isinstance(v, dict):
        return str(v)
    return v


def fill_sqlite(con, name, rows):
    cols = []
    for r in rows:
        for k in r:
            if k not in cols:
                cols.append(k)
    con.execute("CREATE TABLE %s (%s)" % (name, ", ".join('"%s"' % c for c in cols)))
    con.executemany("INSERT INTO %s VALUES (%s)" % (name, ", ".join("?" * len(cols))),
                    ([sqlite_value(r.get(c)) for c in cols] for r in rows))


def best(reps, f):
    t_best, out = float("inf"), None
    for _ in range(reps):
        t = time.perf_counter()
        out = f()
        t_best = min(t_best, time.perf_counter() - t)
    return t_best, out


OVERHEAD_SQL = "SELECT COUNT(*) AS n FROM %s WHERE path = ''"


def run_queries(a, db, con, named_queries, overhead, table):
    print("%-24s %10s %10s %10s %8s %8s %8s" % ("query", "vesk call", "- overhead", "sqlite", "ratio",
                                                "ratio-oh", "rows"))
    for name, sql in named_queries:
        if a.only and not any(name.startswith(p) for p in a.only.split(",")):
            continue
        # The overhead call alternates with the query's, so that both meet the same load on a busy machine.
        tv, to, res = float("inf"), float("inf"), None
        for _ in range(a.reps):
            to = min(to, best(1, lambda: db.query(OVERHEAD_SQL % table)[0])[0])
            t, res = best(1, lambda: db.query(sql)[0])
            tv = min(tv, t)
        ts, srows = best(a.reps, lambda: con.execute(sql).fetchall())
        rows = "%d" % len(res) if len(res) == len(srows) else "%d/%d!" % (len(res), len(srows))
        if len(res) == 1 and len(srows) == 1 and "n" in res[0] and res[0]["n"] != srows[0][0]:
            rows += " n %s/%s!" % (res[0]["n"], srows[0][0])
        tq = max(tv - min(to, overhead), 0.0)
        print("%-24s %10.4f %10.4f %10.4f %7.1fx %7.1fx %8s"
              % (name, tv, tq, ts, tv / ts, tq / ts, rows), flush=True)


def rows_in(a, tasks, con):
    """execute_query_rows: the rows handed in as Python dicts, converted on every call."""
    import vesk._native as native
    print("execute_query_rows over the %d task dicts (conversion included; sqlite3 over its table)" % len(tasks))
    for name, sql in [
        ("rows in, one column", "SELECT COUNT(*) AS n FROM tasks WHERE priority >= 3"),
        ("rows in, order by", "SELECT path, title FROM tasks ORDER BY estimate DESC, title LIMIT 20"),
        ("rows in, select *", "SELECT * FROM tasks LIMIT 10"),
    ]:
        if a.only and not any(name.startswith(p) for p in a.only.split(",")):
            continue
        tv, res = best(a.reps, lambda: native.execute_query_rows(sql, tasks)[0])
        ts, srows = best(a.reps, lambda: con.execute(sql).fetchall())
        print("%-24s %10.4f %10s %10.4f %7.1fx %8s %8d  (%.2f us a row)"
              % (name, tv, "", ts, tv / ts, "", len(res), tv / len(tasks) * 1e6), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("sizes", nargs="*", type=int, default=[10000])
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--only", default="", help="comma-separated query names (prefixes) to run")
    a = ap.parse_args()
    import vesk._native as native

    for n in a.sizes:
        d = corpus(n)
        db = native.NativeDatabase(d)
        t = time.perf_counter()
        tasks = db.query("SELECT * FROM tasks")[0]
        first = time.perf_counter() - t
        comments = db.query("SELECT * FROM comments")[0]
        con = sqlite3.connect(":memory:")
        fill_sqlite(con, "tasks", tasks)
        fill_sqlite(con, "comments", comments)
        con.commit()
        # What every call pays before its query runs: the freshness checks of both tables (a stat of every
        # record file), parsing, and a scan that keeps nothing.
        overhead, _ = best(a.reps, lambda: db.query(OVERHEAD_SQL % "tasks"))
        print("N = %d tasks, %d comments; first vesk call (load + query) %.3f s; call overhead %.4f s"
              % (len(tasks), len(comments), first, overhead))
        run_queries(a, db, con, queries(n), overhead, "tasks")
        pages_db = native.NativeDatabase(pages(n))
        page_rows = pages_db.query("SELECT * FROM pages")[0]
        fill_sqlite(con, "pages", page_rows)
        con.commit()
        overhead, _ = best(a.reps, lambda: pages_db.query(OVERHEAD_SQL % "pages"))
        print("%d pages of %d bytes; call overhead %.4f s" % (len(page_rows), PAGE_BYTES, overhead))
        run_queries(a, pages_db, con, LONG_QUERIES, overhead, "pages")
        rows_in(a, tasks, con)
        con.close()


if __name__ == "__main__":
    main()
