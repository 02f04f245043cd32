"""load_table, execute_query_folder and regenerate_checksums on table folders."""

import datetime
import json

import pytest

from vesk import _native

BOOKS_SCHEMA = (
    "---\ntype: schema\ntable: books\nh1:\n  required: false\nfrontmatter:\n  title:\n    type: string\n"
    "    required: true\n  year:\n    type: int\n  read:\n    type: date\nsections:\n  Review: {}\n---\n"
)


@pytest.fixture
def books(write, tmp_path):
    """Three valid records, written out of name order."""
    write("books/_vesk.md", BOOKS_SCHEMA)
    write("books/c.md", "---\ntitle: Gamma\nyear: 2001\n---\n")
    write("books/a.md", "---\ntitle: Alpha\nyear: 1999\nread: 2024-03-01\n---\n\n## Review\nGood.\n")
    write("books/b.md", "---\ntitle: Beta\nyear: 2001\n---\n")
    return tmp_path / "books"


def test_load_table_shape(notes_table):
    schema, rows, findings = _native.load_table(str(notes_table))
    assert schema == _native.load_schema(str(notes_table))
    assert rows == [{"path": "good.md", "status": "open", "tags": ["a"], "Summary": "Fine."}]
    assert [(f["file_path"], f["error_type"]) for f in findings] == [
        ("bad.md", "enum_violation"),
        ("bad.md", "unknown_field"),
        ("bad.md", "missing_h1"),
        ("bad.md", "missing_section"),
        ("bad.md", "unknown_section"),
    ]
    assert list(findings[0]) == ["file_path", "error_type", "message", "field", "line_number"]


def test_load_table_errors(tmp_path):
    with pytest.raises(FileNotFoundError, match=r"^Schema not found: "):
        _native.load_table(str(tmp_path))
    with pytest.raises(TypeError, match="folder"):
        _native.load_table(folder=3)


def test_execute_query_folder(books):
    rows, columns = _native.execute_query_folder(
        "SELECT title, read FROM books WHERE year > 1990 ORDER BY year DESC, title LIMIT 2", str(books)
    )
    assert columns == ["title", "read"]
    assert rows == [{"title": "Beta", "read": None}, {"title": "Gamma", "read": None}]
    rows, columns = _native.execute_query_folder(
        sql="SELECT year, COUNT(*) AS n FROM books GROUP BY year ORDER BY year", folder=str(books)
    )
    assert (rows, columns) == ([{"year": 1999, "n": 1}, {"year": 2001, "n": 2}], ["year", "n"])
    rows, _ = _native.execute_query_folder("SELECT * FROM books WHERE read IS NOT NULL", str(books))
    assert rows == [{"path": "a.md", "title": "Alpha", "year": 1999, "read": datetime.date(2024, 3, 1), "Review": "Good."}]


def test_execute_query_folder_errors(books, tmp_path):
    with pytest.raises(ValueError, match="^Only SELECT queries supported in execute_query$"):
        _native.execute_query_folder("DELETE FROM books", str(books))
    # The text is parsed first, the folder loaded next, the statement kind judged last.
    with pytest.raises(RuntimeError, match="^Query parse error: "):
        _native.execute_query_folder("SELEC title", str(tmp_path / "missing"))
    with pytest.raises(FileNotFoundError, match="^Schema not found: "):
        _native.execute_query_folder("DELETE FROM books", str(tmp_path / "missing"))
    with pytest.raises(RuntimeError, match="^Query execution error: "):
        _native.execute_query_folder("SELECT * FROM books GROUP BY year", str(books))
    # The folder holds one table: another name is never read in its place.
    with pytest.raises(RuntimeError, match="This handle is on table 'books', but the statement names 'x'"):
        _native.execute_query_folder("SELECT year FROM x", str(books))
    with pytest.raises(TypeError, match="folder"):
        _native.execute_query_folder("SELECT * FROM books", None)


def flagged(folder):
    _, rows, _ = _native.load_table(str(folder))
    return sorted(r["path"] for r in rows if r.get("_modified_externally"))


def test_regenerate_checksums_and_external_changes(books):
    assert flagged(books) == []
    assert _native.regenerate_checksums(str(books)) == 3
    checksums = json.loads((books / "_checksums.json").read_text())
    assert checksums["algorithm"] == "xxhash64" and list(checksums["files"]) == ["a.md", "b.md", "c.md"]
    assert flagged(books) == []

    (books / "b.md").write_text("---\ntitle: Beta, edited by hand\nyear: 2001\n---\n")
    (books / "d.md").write_text("---\ntitle: Delta\n---\n")
    assert flagged(books) == ["b.md", "d.md"]
    assert _native.regenerate_checksums(table_dir=str(books)) == 4
    assert flagged(books) == []


def test_regenerate_checksums_errors(tmp_path):
    with pytest.raises(RuntimeError, match="^IO error: "):
        _native.regenerate_checksums(str(tmp_path / "missing"))
    with pytest.raises(TypeError, match="table_dir"):
        _native.regenerate_checksums(b"bytes")
