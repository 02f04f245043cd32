"""Python habits: path-like arguments, transactions as context managers, readable handles, fresh schemas."""

import importlib.metadata
import pathlib

import pytest

import vesk
from vesk import _native

SCHEMA = "---\ntype: schema\ntable: notes\nfrontmatter:\n  status: {type: string}\nh1:\n  required: false\n---\n"


@pytest.fixture
def kb(write, tmp_path) -> pathlib.Path:
    write("kb/_vesk.md", "---\ntype: database\nname: kb\n---\n")
    write("kb/notes/_vesk.md", SCHEMA)
    write("kb/notes/a.md", "---\nstatus: open\n---\n")
    return tmp_path / "kb"


def test_every_path_parameter_takes_a_pathlike(kb):
    notes = kb / "notes"
    assert _native.NativeTable(notes).path == str(notes)
    assert _native.NativeDatabase(kb).name == "kb"
    assert _native.load_schema(notes)["table"] == "notes"
    assert _native.parse_file(notes / "a.md", relative_to=notes)["path"] == "a.md"
    assert _native.validate_file({"path": "a.md"}, notes) == []
    assert _native.load_table(notes)[1][0]["status"] == "open"
    assert _native.execute_query_folder("SELECT status FROM notes", notes)[0] == [{"status": "open"}]
    _native.atomic_write(notes / "b.md", "---\nstatus: x\n---\n")
    assert _native.rename_frontmatter_key_in_file(notes / "b.md", "status", "state")
    assert _native.stamp_file(notes / "b.md", today="2024-01-02")["created_set"]
    assert _native.recover_journal(notes) is False
    assert _native.regenerate_checksums(notes) == 2
    # Only paths widen: a record name stays a str, and bytes paths are refused as before.
    with pytest.raises(TypeError, match="argument 'filename': expected str, got PosixPath"):
        _native.NativeTable(notes).delete(pathlib.Path("a.md"))
    with pytest.raises(TypeError, match="argument 'folder': expected str, got bytes"):
        _native.load_schema(bytes(notes))


def test_transaction_as_context_manager(kb):
    notes = kb / "notes"
    record = notes / "a.md"
    before = record.read_text()
    with _native.NativeTableTransaction(notes, "edit") as txn:
        assert "'edit' open" in repr(txn)
        txn.backup(record)
        record.write_text("---\nstatus: done\n---\n")
    assert record.read_text() == "---\nstatus: done\n---\n" and not (notes / ".vesk_journal").exists()
    assert repr(txn) == "<NativeTableTransaction committed>"
    with pytest.raises(RuntimeError, match="Transaction already committed"):
        txn.commit()

    with pytest.raises(KeyError), _native.NativeTableTransaction(notes, "edit") as txn:
        txn.backup(record)
        txn.record_create(notes / "new.md")
        record.write_text(before)
        (notes / "new.md").write_text("x")
        raise KeyError("stop")
    assert record.read_text() == "---\nstatus: done\n---\n"
    assert not (notes / "new.md").exists() and not (notes / ".vesk_journal").exists()

    # Committed inside the block: leaving it does nothing more.
    with _native.NativeTableTransaction(notes, "edit") as txn:
        txn.commit()


def test_handles_say_what_they_are(kb):
    assert repr(_native.NativeTable(kb / "notes")) == f"<NativeTable 'notes' at '{kb / 'notes'}'>"
    assert repr(_native.NativeDatabase(kb)) == f"<NativeDatabase 'kb' at '{kb}'>"
    assert repr(vesk.connect(kb)) == f"<vesk.Connection open {str(kb)!r}>"


def test_a_table_handle_sees_schema_changes_made_through_its_database(kb):
    table = _native.NativeDatabase(kb).table("notes")
    assert "status" in table.schema_data()["frontmatter"]
    _native.NativeDatabase(kb).execute("ALTER TABLE notes RENAME FIELD status TO state")
    assert list(table.schema_data()["frontmatter"]) == ["state"]
    assert table.load()[0][0]["state"] == "open"
    assert table.validate() == []
    assert table.update("a.md", {"state": "done"}).endswith("a.md")


def test_version():
    assert vesk.__version__ == importlib.metadata.version("vesk")
