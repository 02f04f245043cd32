"""What a named row costs to build beside a plain tuple: vesk.Row as row_factory, a dict factory and
sqlite3.Row, per row of a ten-column result, and a whole fetchall() of 100,000 rows with and without vesk.Row.

Usage: python bench/row_factory.py   (needs vesk installed)
"""

import os
import sqlite3
import tempfile
import timeit

import vesk
from vesk.dbtypes import row_class

COLUMNS = tuple(f"c{i}" for i in range(10))
# A list, as values come before they are a row (tuple() of a tuple would return it as it is).
VALUES = list(range(10))
N = 1_000_000


def per_row(label: str, stmt: str, setup_globals: dict) -> None:
    seconds = min(timeit.repeat(stmt, globals=setup_globals, number=N, repeat=5))
    print(f"{label:<34} {seconds / N * 1e9:7.0f} ns per row")


def main() -> None:
    named = row_class(COLUMNS)
    lite = sqlite3.connect(":memory:")
    cur = lite.execute("SELECT " + ", ".join(f"{v} AS {c}" for c, v in zip(COLUMNS, VALUES)))
    env = {"VALUES": VALUES, "named": named, "COLUMNS": COLUMNS, "sqlite3": sqlite3, "cur": cur}
    per_row("tuple(values)", "tuple(VALUES)", env)
    per_row("vesk.Row (as row_factory builds it)", "named(VALUES)", env)
    per_row("dict(zip(columns, values))", "dict(zip(COLUMNS, VALUES))", env)
    per_row("sqlite3.Row(cursor, tuple(values))", "sqlite3.Row(cur, tuple(VALUES))", env)

    with tempfile.TemporaryDirectory() as tmp:
        folder = f"{tmp}/t"
        os.makedirs(folder)
        with open(f"{folder}/_vesk.md", "w") as f:
            f.write("---\ntype: schema\ntable: t\nfrontmatter:\n" + "".join(f"  {c}: {{type: int}}\n" for c in COLUMNS)
                    + "h1:\n  required: false\n---\n")
        conn = vesk.connect(folder)
        rows = [{c: i + k for k, c in enumerate(COLUMNS)} for i in range(100_000)]  # as the engine returns them

        def fetch(factory: object) -> float:
            conn.row_factory = factory  # type: ignore[assignment]
            cursor = conn.cursor()
            # The rows stand in for a query result, so that only the fetch itself is timed.
            cursor._rows, cursor._columns, cursor._row_type = rows, list(COLUMNS), named
            start = timeit.default_timer()
            cursor.fetchall()
            return timeit.default_timer() - start

        for label, factory in (("fetchall() as tuples", None), ("fetchall() as vesk.Row", vesk.Row)):
            best = min(fetch(factory) for _ in range(5))
            print(f"{label:<34} {best * 1e3:7.1f} ms for 100,000 rows of {len(COLUMNS)} columns")
        conn.close()


if __name__ == "__main__":
    main()
