"""The main job on the example knowledge base (examples/kb): SQL across its tables, the findings of every
table, the records changed by hand since their checksums, and a dry run of a cascading delete.

The last part runs the same kind of work through the `vesk` command that the install puts beside this
interpreter.

Usage: main.py [DATABASE_FOLDER]   (default: examples/kb)
"""

import datetime
import pathlib
import subprocess
import sys

import vesk


def cell(value):
    if value is None:
        return "NULL"
    if isinstance(value, float):
        return f"{value:.2f}"
    if isinstance(value, list):
        return ", ".join(value)
    if isinstance(value, (datetime.date, datetime.datetime)):
        return value.isoformat()
    return str(value)


def print_table(rows, columns):
    texts = [[cell(row.get(c)) for c in columns] for row in rows]
    widths = [max([len(c)] + [len(t[i]) for t in texts]) for i, c in enumerate(columns)]
    for line in [columns, ["-" * w for w in widths], *texts]:
        print(("  " + " | ".join(v.ljust(w) for v, w in zip(line, widths))).rstrip())
    print(f"  ({len(rows)} row{'s' if len(rows) != 1 else ''})\n")


def query(db, sql):
    print(sql)
    print_table(*db.query(sql))


folder = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent / "kb")
db = vesk.NativeDatabase(str(folder))
print(f"Database {db.name!r}: tables {', '.join(db.table_names)}; views {', '.join(db.view_names)}\n")

query(
    db,
    "SELECT p.name, COUNT(*) AS notes, AVG(n.rating) AS avg_rating, MAX(n.due) AS latest_due "
    "FROM projects p JOIN notes n ON n.project = p.path GROUP BY p.name ORDER BY notes DESC, p.name",
)
query(db, "SELECT path, status, priority, tags FROM notes WHERE priority <= 2 ORDER BY priority, path")
query(db, "SELECT path, rating FROM published ORDER BY rating DESC")

print("Findings")
for name in db.table_names:
    for message in db.table(name).validate():
        print(f"  {name}/{message}")

rows, _ = db.table("notes").load()
changed = sorted(row["path"] for row in rows if row.get("_modified_externally"))
print("\nChanged by hand since the checksums were taken:", ", ".join(changed) or "none")

print("\nDry run: DELETE FROM projects WHERE name = 'Research' CASCADE")
plan = db.delete("projects", "name = 'Research'", cascade=True, dry_run=True)
for key in ("primary_deletes", "cascade_actions"):
    for line in plan[key]:
        print(f"  {line}")
print("\nDry run: DELETE FROM tags WHERE name = 'yaml' CASCADE")
for line in db.delete("tags", "name = 'yaml'", cascade=True, dry_run=True)["cascade_actions"]:
    print(f"  {line}")

# The same database from the shell: the vesk command installed beside this interpreter.
command = pathlib.Path(sys.executable).with_name("vesk")
for args in (
    ["query", "SELECT status, COUNT(*) AS notes FROM notes GROUP BY status ORDER BY status", "--format", "table"],
    ["check"],
    ["exec", "--dry-run", "DELETE FROM projects WHERE name = 'Home' CASCADE"],
):
    print(f"\n$ vesk --db {folder} {' '.join(repr(a) if ' ' in a else a for a in args)}")
    sys.stdout.flush()
    subprocess.run([str(command), "--db", str(folder), *args], check=False)
