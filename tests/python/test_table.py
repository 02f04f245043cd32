"""NativeTable: loading with filters, writes, single-table SQL and schema evolution."""

import pytest

from vesk import _native

SCHEMA = (
    "---\ntype: schema\ntable: notes\nfrontmatter:\n  title:\n    type: string\n  status:\n    type: string\n"
    "  n:\n    type: int\nsections:\n  Summary:\n    required: true\n---\n"
)


@pytest.fixture
def table(write, tmp_path):
    write("notes/_vesk.md", SCHEMA)
    for name, status, n in [("a", "open", 1), ("b", "done", 2), ("c", "open", 3)]:
        write(f"notes/{name}.md", f"---\ntitle: {name.upper()}\nstatus: {status}\nn: {n}\n---\n\n# {name.upper()}\n\n## Summary\n\nx\n")
    write("notes/bad.md", "---\nstatus: open\n---\n\n## Summary\n")
    return _native.NativeTable(str(tmp_path / "notes"))


def test_properties_and_schema(table, tmp_path):
    assert table.name == "notes"
    assert table.path == str(tmp_path / "notes")
    assert table.schema_data()["frontmatter"]["n"] == {"type": "int", "required": False}


def test_load_filters(table):
    rows, findings = table.load()
    assert sorted(r["path"] for r in rows) == ["a.md", "b.md", "c.md"]
    assert findings == ["bad.md: Missing required H1 heading"]
    assert [r["path"] for r in table.load(where={"status": "open"})[0]] == ["a.md", "c.md"]
    assert [r["path"] for r in table.load(where={"n": 2})[0]] == ["b.md"]
    assert [r["path"] for r in table.load(where="n > 1 AND status = 'open'")[0]] == ["c.md"]
    assert table.load(where={"missing": "x"})[0] == []
    with pytest.raises(ValueError, match="^where must be a dict or a SQL WHERE string$"):
        table.load(where=3)
    with pytest.raises(RuntimeError, match="^Query parse error: "):
        table.load(where="n >")


def test_writes(table, tmp_path):
    path = table.insert({"title": "Hello"})
    assert path == str(tmp_path / "notes" / "hello.md")
    assert "# Hello" in (tmp_path / "notes" / "hello.md").read_text()
    table.update("hello", {"status": "done"}, body="# Hello\n\n## Summary\n\nnew body")
    assert "new body" in (tmp_path / "notes" / "hello.md").read_text()
    with pytest.raises(RuntimeError, match="^File already exists: hello.md$"):
        table.insert({"title": "Hello"})
    with pytest.raises(TypeError, match="fields"):
        table.insert(["not", "a dict"])
    with pytest.raises(RuntimeError, match="^Invalid file name"):
        table.delete("../notes/a")
    assert table.delete("hello") == str(tmp_path / "notes" / "hello.md")


def test_update_says_so_instead_of_dropping_a_stamp(table, tmp_path):
    a = tmp_path / "notes" / "a.md"
    table.update("a", {"status": "done"})
    row = next(r for r in table.load()[0] if r["path"] == "a.md")
    table.update("a", row)  # a row handed back holds the record's own stamps
    before = a.read_bytes()
    for key in ("created", "modified"):
        with pytest.raises(RuntimeError, match=f"^Cannot set '{key}' of a.md: the engine keeps"):
            table.update("a", {key: "2000-01-01T00:00:00"})
        with pytest.raises(RuntimeError, match=f"Cannot set '{key}'"):
            table.execute_sql(f"UPDATE notes SET {key} = '2000-01-01T00:00:00'")
    assert a.read_bytes() == before
    # A record without "created" takes the one given.
    table.update("b", {"created": "2000-01-01T00:00:00"})
    assert 'created: "2000-01-01T00:00:00"' in (tmp_path / "notes" / "b.md").read_text()


def test_update_many_is_all_or_nothing(table, tmp_path):
    folder = tmp_path / "notes"
    (folder / "d.md").write_text("no frontmatter\n")
    before = {p.name: p.read_text() for p in folder.glob("*.md")}
    with pytest.raises(RuntimeError, match="^missing: File not found: missing.md$"):
        table.update_many(["a", "missing", "c"], {"status": "x"})
    # A record that cannot be rewritten half-way undoes the ones written before it too.
    with pytest.raises(RuntimeError, match="^d: No frontmatter in "):
        table.update_many(["a", "c", "d"], {"status": "x"})
    assert {p.name: p.read_text() for p in folder.glob("*.md")} == before
    assert not (folder / ".vesk_journal").exists()
    assert table.update_many(["a", "c"], {"status": "x"}) == [str(folder / "a.md"), str(folder / "c.md")]
    with pytest.raises(TypeError):
        table.update_many("a", {"status": "x"})


def test_sql(table):
    rows, columns = table.query("SELECT title, n FROM notes WHERE status = 'open' ORDER BY n DESC")
    assert columns == ["title", "n"] and rows == [{"title": "C", "n": 3}, {"title": "A", "n": 1}]
    assert list(rows[0]) == ["title", "n"]
    with pytest.raises(RuntimeError, match="^Query parse error: Only SELECT queries supported$"):
        table.query("UPDATE notes SET n = 1")
    assert table.execute_sql("UPDATE notes SET n = 9 WHERE status = 'open'") == "UPDATE 2"
    assert table.execute_sql("SELECT COUNT(*) AS k FROM notes WHERE n = 9").endswith("2")
    assert table.execute_sql("DELETE FROM notes WHERE n = 9") == "DELETE 2"


def test_schema_evolution(table, tmp_path):
    assert table.rename_field("status", "state") == 4  # bad.md too: editors work on text
    assert "state" in table.schema_data()["frontmatter"]
    assert "state: open" in (tmp_path / "notes" / "a.md").read_text()
    assert table.drop_field("n") == 3
    with pytest.raises(RuntimeError, match="^Field 'nope' not found in schema"):
        table.rename_field("nope", "x")
    with pytest.raises(RuntimeError, match="^Cannot merge frontmatter field 'title'"):
        table.merge_fields(["title"], "x")
