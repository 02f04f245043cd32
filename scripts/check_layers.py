#!/usr/bin/env python3
"""Checks that the engine's folders depend on each other one way only.

Each folder under src/vesk may include headers from itself and from the folders before it in LAYERS,
never from a later one, and no source file sits loose at src/vesk. Prints every offending include and
exits 1 when there is one.
"""
import pathlib
import re
import sys

LAYERS = ["util", "format", "table", "sql", "query", "db"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"vesk/([^"/]+)/[^"]+"', re.M)


def main() -> int:
    root = pathlib.Path(__file__).resolve().parent.parent / "src" / "vesk"
    problems = []
    for path in sorted(root.rglob("*")):
        if not path.is_file() or path.suffix not in {".hpp", ".cpp", ".h", ".cc"}:
            continue
        rel = path.relative_to(root)
        if len(rel.parts) == 1:
            problems.append(f"{rel}: loose file at src/vesk (put it in one of {', '.join(LAYERS)})")
            continue
        layer = rel.parts[0]
        if layer not in LAYERS:
            problems.append(f"{rel}: folder '{layer}' is not a layer ({', '.join(LAYERS)})")
            continue
        for m in INCLUDE.finditer(path.read_text(encoding="utf-8")):
            target = m.group(1)
            if target not in LAYERS:
                problems.append(f"{rel}: includes unknown folder '{target}'")
            elif LAYERS.index(target) > LAYERS.index(layer):
                problems.append(f"{rel}: {layer}/ includes {target}/, a later layer")
    for p in problems:
        print(p)
    if problems:
        print(f"layers: {len(problems)} problem(s); order is {' < '.join(LAYERS)}")
        return 1
    print(f"layers: one-way ({' < '.join(LAYERS)})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
