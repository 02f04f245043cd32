#!/usr/bin/env python3
"""Writes a deterministic benchmark database: a `tasks` table of N records of about 1 KB each and a
`comments` table whose records refer to tasks by path.

Usage: gen_corpus.py OUT_DIR N [--seed S]
The same N and seed always give byte-identical files.
"""
import argparse
import os
import random

WORDS = (
    "queue export billing invoice ledger report sync cache index shard replica backup restore audit login "
    "session token schema migration payload webhook retry timeout latency budget rollout canary metric alert "
    "dashboard archive vendor contract review draft release patch branch build deploy cluster node storage"
).split()
STATUSES = ["todo", "in-progress", "blocked", "done"]
OWNERS = ["dana.k", "li.wei", "sam.o", "priya.r", "tom.b", "ines.m", "yuki.t", "omar.f"]
PROJECTS = ["billing", "platform", "search", "mobile", "growth", "infra"]
TAGS = ["backend", "frontend", "ops", "data", "security", "ux", "docs", "perf", "bug", "debt"]

TASKS_SCHEMA = """---
type: schema
table: tasks
frontmatter:
  title:
    type: string
    required: true
  status:
    type: string
    required: true
    enum: [todo, in-progress, blocked, done]
  priority:
    type: int
  estimate:
    type: float
  due:
    type: date
  owner:
    type: string
  project:
    type: string
  tags:
    type: string[]
  done:
    type: bool
sections:
  Description:
    required: true
  Steps: {}
  Notes: {}
---
# Tasks
"""

COMMENTS_SCHEMA = """---
type: schema
table: comments
frontmatter:
  task:
    type: string
    required: true
  author:
    type: string
  posted:
    type: datetime
  rating:
    type: int
sections:
  Body:
    required: true
---
# Comments
"""

DATABASE = """---
type: database
name: bench
foreign_keys:
  - from: comments.task
    to: tasks.path
---
"""


def sentence(rng, n):
    words = [rng.choice(WORDS) for _ in range(n)]
    return " ".join(words).capitalize() + "."


def paragraph(rng, sentences):
    return " ".join(sentence(rng, rng.randint(6, 12)) for _ in range(sentences))


def stamp(rng, year):
    return "%04d-%02d-%02dT%02d:%02d:%02d" % (
        year, rng.randint(1, 12), rng.randint(1, 28), rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59))


def task(rng, i):
    title = "%s %s %s %d" % (rng.choice(WORDS).capitalize(), rng.choice(WORDS), rng.choice(WORDS), i)
    tags = rng.sample(TAGS, rng.randint(1, 3))
    status = rng.choice(STATUSES)
    lines = [
        "---",
        "title: %s" % title,
        "status: %s" % status,
        "priority: %d" % rng.randint(1, 5),
        "estimate: %.1f" % (rng.randint(1, 80) / 4),
        "due: 2025-%02d-%02d" % (rng.randint(1, 12), rng.randint(1, 28)),
        "created: %s" % stamp(rng, 2024),
        "modified: %s" % stamp(rng, 2025),
        "owner: %s" % rng.choice(OWNERS),
        "project: %s" % rng.choice(PROJECTS),
        "tags:",
        *("  - %s" % t for t in tags),
        "done: %s" % ("true" if status == "done" else "false"),
        "---",
        "# %s" % title,
        "",
        "## Description",
        "",
        paragraph(rng, 4),
        "",
        "## Steps",
        "",
        *("%d. %s" % (k + 1, sentence(rng, rng.randint(4, 8))) for k in range(3)),
        "",
        "```python",
        "def run(job):",
        "    for item in job.%s():" % rng.choice(WORDS),
        "        item.%s(retries=%d)" % (rng.choice(WORDS), rng.randint(1, 9)),
        "```",
        "",
        "## Notes",
        "",
        paragraph(rng, 3),
        "",
    ]
    return "task-%06d.md" % i, "\n".join(lines)


def comment(rng, i, n_tasks):
    lines = [
        "---",
        "task: task-%06d.md" % rng.randrange(n_tasks),
        "author: %s" % rng.choice(OWNERS),
        "posted: %s" % stamp(rng, 2025),
        "rating: %d" % rng.randint(1, 5),
        "---",
        "# Comment %d" % i,
        "",
        "## Body",
        "",
        paragraph(rng, 2),
        "",
    ]
    return "comment-%06d.md" % i, "\n".join(lines)


def write_table(folder, schema, records):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "_vesk.md"), "w") as f:
        f.write(schema)
    for name, text in records:
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("n", type=int)
    ap.add_argument("--seed", type=int, default=20240601)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "_vesk.md"), "w") as f:
        f.write(DATABASE)
    write_table(os.path.join(args.out, "tasks"), TASKS_SCHEMA, (task(rng, i) for i in range(args.n)))
    n_comments = max(1, args.n // 2)
    write_table(os.path.join(args.out, "comments"), COMMENTS_SCHEMA,
                (comment(rng, i, args.n) for i in range(n_comments)))


if __name__ == "__main__":
    main()
