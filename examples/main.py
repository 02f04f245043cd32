"""Runs SQL over the example table folder, then lists the records that did not load and the rows whose file
changed since the checksums were taken.

Usage: main.py [TABLE_FOLDER]   (default: examples/notes)
"""

import datetime
import pathlib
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


def query(sql, folder):
    print(sql)
    rows, columns = vesk.execute_query_folder(sql, str(folder))
    print_table(rows, columns)


folder = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent / "notes")

query(
    "SELECT path, status, priority, due, tags FROM notes "
    "WHERE status != 'idea' AND priority <= 3 ORDER BY priority, due DESC",
    folder,
)
query(
    "SELECT status, COUNT(*) AS notes, AVG(rating) AS avg_rating, MAX(due) AS latest_due FROM notes "
    "GROUP BY status ORDER BY notes DESC, status",
    folder,
)

schema, rows, findings = vesk.load_table(str(folder))
print(f"Table {schema['table']!r}: {len(rows)} rows loaded, {len(findings)} findings")
for f in findings:
    where = f"{f['file_path']}:{f['line_number']}" if f["line_number"] else f["file_path"]
    print(f"  {f['error_type']:<16} {where}: {f['message']}")

changed = sorted(row["path"] for row in rows if row.get("_modified_externally"))
if not (folder / "_checksums.json").exists():
    print("No _checksums.json: rows are not compared with checksums")
elif changed:
    print("Changed outside vesk since the checksums were taken (_modified_externally):")
    for path in changed:
        print(f"  {path}")
else:
    print("Every row matches its checksum")
