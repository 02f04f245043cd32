"""Loads the example table's schema, parses and validates every record, and prints the findings."""

import pathlib
import sys

import vesk

folder = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent / "notes")
schema = vesk.load_schema(str(folder))
print(f"Table {schema['table']!r}: fields {', '.join(schema['frontmatter'])}; sections {', '.join(schema['sections'])}")

records = sorted(p.name for p in folder.glob("*.md") if p.name != "_vesk.md")
clean = 0
for name in records:
    parsed = vesk.parse_file(str(folder / name), relative_to=str(folder), normalize=schema["rules"]["normalize_numbered_headings"])
    findings = vesk.validate_file(parsed, str(folder))
    if not findings:
        clean += 1
        print(f"  ok       {name}: {parsed['h1']}")
    for f in findings:
        where = f"{f['file_path']}:{f['line_number']}" if f["line_number"] else f["file_path"]
        print(f"  {f['error_type']:<16} {where}: {f['message']}")
print(f"{clean} of {len(records)} records are valid")
