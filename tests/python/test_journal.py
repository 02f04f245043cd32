"""recover_journal, NativeTableTransaction and slugify on real folders."""

import fcntl
import json

import pytest

from vesk import _native

ORIGINAL = {"_vesk.md": "---\ntype: schema\ntable: t\n---\n", "a.md": "---\nx: 1\n---\n# A\n", "b.md": "b\n"}


@pytest.fixture
def table(tmp_path):
    for name, content in ORIGINAL.items():
        (tmp_path / name).write_text(content)
    return tmp_path


def contents(folder):
    return {p.name: p.read_text() for p in sorted(folder.iterdir()) if p.name != ".vesk_lock"}


def journal(folder):
    return json.loads((folder / ".vesk_journal").read_text())


def test_dropped_transaction_is_undone_by_recovery(table):
    txn = _native.NativeTableTransaction(str(table), "hand-made")
    assert journal(table)["entries"] == []
    txn.backup(str(table / "a.md"))
    (table / "a.md").write_text("changed")
    txn.record_create(str(table / "new.md"))
    (table / "new.md").write_text("new")
    txn.record_delete(str(table / "b.md"), "b\n")
    (table / "b.md").unlink()

    j = journal(table)
    assert list(j) == ["version", "operation", "started_at", "entries"]
    assert (j["version"], j["operation"]) == (1, "hand-made")
    assert j["started_at"].endswith("+00:00")
    # Paths are kept relative to the table folder, so a moved folder still recovers.
    assert [(e["action"], e["path"], e["backup"]) for e in j["entries"]] == [
        ("modify", "a.md", ORIGINAL["a.md"]),
        ("create", "new.md", None),
        ("delete", "b.md", "b\n"),
    ]

    del txn  # abandoned: the journal stays for recovery
    assert _native.recover_journal(folder=str(table)) is True
    assert contents(table) == ORIGINAL
    assert _native.recover_journal(str(table)) is False


def test_an_open_transaction_holds_the_table_lock(table):
    def lock_is_free():
        with open(table / ".vesk_lock") as f:
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                return False
            return True

    txn = _native.NativeTableTransaction(str(table), "op")
    assert not lock_is_free()
    txn.commit()
    assert lock_is_free()
    txn = _native.NativeTableTransaction(str(table), "op")
    del txn  # dropped open: the lock goes, the journal stays for recovery
    assert lock_is_free() and (table / ".vesk_journal").exists()


def test_rollback_then_commit_and_no_second_commit(table):
    txn = _native.NativeTableTransaction(folder=str(table), operation="op")
    txn.backup(path=str(table / "a.md"))
    (table / "a.md").write_text("changed")
    txn.rollback()
    assert (table / "a.md").read_text() == ORIGINAL["a.md"]
    assert (table / ".vesk_journal").exists()
    txn.commit()
    assert contents(table) == ORIGINAL
    for call in (txn.commit, txn.rollback, lambda: txn.backup(str(table / "a.md"))):
        with pytest.raises(RuntimeError, match=r"^Transaction already committed$"):
            call()


def test_announcing_what_recovery_could_not_restore_is_refused(table, tmp_path_factory):
    outside = tmp_path_factory.mktemp("elsewhere") / "x.md"
    outside.write_text("x")
    txn = _native.NativeTableTransaction(str(table), "op")
    with pytest.raises(RuntimeError, match=r"is outside the table folder"):
        txn.backup(str(outside))
    with pytest.raises(RuntimeError, match=r"^IO error: "):
        txn.backup(str(table / "missing.md"))
    with pytest.raises(TypeError, match="content"):
        txn.record_delete(str(table / "a.md"), None)
    assert journal(table)["entries"] == []
    txn.commit()


def test_recovery_of_a_corrupt_journal_and_stale_files(table):
    (table / ".vesk_journal").write_text('{"version": 1}')
    (table / "x.vesk_tmp").write_text("stale")
    (table / "x.tmp").write_text("kept")
    with pytest.raises(RuntimeError) as err:
        _native.recover_journal(str(table))
    assert str(err.value) == (
        f"Journal recovery error: Corrupt journal in {table}, renamed to {table}/.vesk_journal.corrupt: "
        "missing field `operation`"
    )
    assert (table / ".vesk_journal.corrupt").read_text() == '{"version": 1}'
    assert _native.recover_journal(str(table)) is False
    assert not (table / "x.vesk_tmp").exists() and (table / "x.tmp").exists()
    with pytest.raises(TypeError, match="folder"):
        _native.recover_journal(3)


@pytest.mark.parametrize(
    "text, max_length, slug",
    [
        ("  Hello, World!  ", None, "hello-world"),
        ("Café Menu!", None, "café-menu"),
        ("word " * 30, None, ("word-" * 16)[:79]),
        ("abc def", 4, "abc"),
        ("ééé", 5, "éé"),
        ("abc", 0, ""),
    ],
)
def test_slugify(text, max_length, slug):
    assert _native.slugify(text, max_length=max_length) == slug


def test_slugify_argument_errors():
    with pytest.raises(TypeError, match="max_length"):
        _native.slugify("a", "3")
    with pytest.raises(OverflowError, match="max_length"):
        _native.slugify("a", -1)
    with pytest.raises(TypeError, match="text"):
        _native.slugify(None)
