"""Who waits for a table lock, and how the wait ends: reads share the lock and leave the folder as it was,
a wait ends on Ctrl-C or a timeout, a transaction lets go of the lock when it ends, a caller waiting on its
own lock is told so, and a write that committed reports its result even when Ctrl-C came meanwhile."""

import _thread
import contextlib
import faulthandler
import fcntl
import os
import pathlib
import subprocess
import sys
import threading
import time

import pytest

import vesk
from vesk import _native

VESK = str(pathlib.Path(sys.executable).with_name("vesk"))


@pytest.fixture
def db(blog):
    # The fixture is written by hand: no engine writer ever ran there, so there is no lock file yet.
    assert not list(blog.rglob(".vesk_lock"))
    return blog


@contextlib.contextmanager
def watchdog(seconds=60):
    """A hang is the failure: the run ends with every thread's stack instead of staying stuck."""
    faulthandler.dump_traceback_later(seconds, exit=True)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()


@contextlib.contextmanager
def held(folder, mode=fcntl.LOCK_EX):
    """The folder's lock, held the way another process holds it."""
    fd = os.open(os.path.join(folder, ".vesk_lock"), os.O_RDWR | os.O_CREAT, 0o644)
    try:
        fcntl.flock(fd, mode)
        yield
    finally:
        os.close(fd)


def files(folder):
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(pathlib.Path(folder).rglob("*")) if p.is_file()}


READS = {
    "NativeDatabase.query": lambda db: _native.NativeDatabase(str(db)).query("SELECT * FROM posts"),
    "NativeTable.query": lambda db: _native.NativeTable(str(db / "posts")).query("SELECT * FROM posts"),
    "NativeTable.load": lambda db: _native.NativeTable(str(db / "posts")).load(),
    "connect": lambda db: vesk.connect(db).execute("SELECT p.path FROM posts p JOIN authors a ON a.path = p.author").fetchall(),
    "vesk query": lambda db: subprocess.run(
        [VESK, "--db", str(db), "query", "SELECT COUNT(*) AS n FROM posts"], check=True, capture_output=True
    ),
    "vesk check": lambda db: subprocess.run([VESK, "--db", str(db), "check"], capture_output=True),
}


@pytest.mark.parametrize("read", list(READS))
def test_a_read_leaves_the_folder_as_it_was(db, read):
    before = files(db)
    READS[read](db)
    assert files(db) == before


@pytest.mark.parametrize("read", list(READS))
def test_reads_share_the_lock_with_other_readers(db, read):
    """A reader of another process holds the shared lock of every folder: a read does not queue behind it."""
    for folder in [db, *[p for p in db.iterdir() if p.is_dir()]]:
        (folder / ".vesk_lock").touch()
    with watchdog(), contextlib.ExitStack() as stack:
        for folder in [db, *[p for p in db.iterdir() if p.is_dir()]]:
            stack.enter_context(held(str(folder), fcntl.LOCK_SH))
        READS[read](db)


WRITES = {
    "NativeTable.update": lambda db, t: _native.NativeTable(str(db / "posts"), timeout=t).update("p2", {"author": "bob.md"}),
    "NativeDatabase.execute": lambda db, t: _native.NativeDatabase(str(db), timeout=t).execute(
        "UPDATE posts SET author = 'bob.md'"
    ),
    "connect": lambda db, t: vesk.connect(db, timeout=t).execute("DELETE FROM comments"),
    "NativeTableTransaction": lambda db, t: _native.NativeTableTransaction(str(db / "posts"), "hand", timeout=t),
}


@pytest.mark.parametrize("writer", list(WRITES))
def test_a_lock_wait_gives_up_after_the_timeout_and_changes_nothing(db, writer):
    folder = str(db / ("comments" if writer == "connect" else "posts"))
    before = files(db)
    with watchdog(), held(folder):
        start = time.monotonic()
        with pytest.raises(vesk.StorageError, match="is locked by another process: gave up waiting after 0.2 s"):
            WRITES[writer](db, 0.2)
        assert time.monotonic() - start < 20
    assert {k: v for k, v in files(db).items() if not k.endswith(".vesk_lock")} == {
        k: v for k, v in before.items() if not k.endswith(".vesk_lock")
    }


@pytest.mark.parametrize("timeout, error", [(-1, ValueError), (float("nan"), ValueError), ("1", TypeError), (True, TypeError)])
def test_a_timeout_is_a_number_of_seconds(db, timeout, error):
    with pytest.raises(error, match="timeout"):
        _native.NativeTable(str(db / "posts"), timeout=timeout)


def test_ctrl_c_ends_a_lock_wait_and_changes_nothing(db):
    before = files(db / "posts")
    table = _native.NativeTable(str(db / "posts"))
    with watchdog(), held(str(db / "posts")):
        timer = threading.Timer(0.3, _thread.interrupt_main)
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            table.update("p2", {"author": "bob.md"})
        timer.join()
    after = files(db / "posts")
    after.pop(".vesk_lock")
    assert after == before


def test_a_transaction_lets_go_of_the_lock_when_it_ends(db):
    folder = str(db / "posts")
    p2 = db / "posts" / "p2.md"
    with watchdog():
        # Rolled back: the lock goes at once, and commit still removes the journal afterwards.
        txn = _native.NativeTableTransaction(folder, "hand")
        txn.backup(str(p2))
        p2.write_text("---\nauthor: x\n---\n")
        txn.rollback()
        _native.NativeTable(folder).update("p1", {"author": "bob.md"})
        txn.commit()
        assert not (db / "posts" / ".vesk_journal").exists()
        assert "ann.md" in p2.read_text()
        # Closed open: undone, journal removed, lock gone; closing again does nothing.
        txn = _native.NativeTableTransaction(folder, "hand")
        txn.backup(str(p2))
        p2.write_text("---\nauthor: x\n---\n")
        txn.close()
        txn.close()
        assert "ann.md" in p2.read_text() and not (db / "posts" / ".vesk_journal").exists()
        _native.NativeTable(folder).update("p1", {"author": "ann.md"})
        # Dropped open: the lock goes with it; the journal stays for the next open to undo.
        txn = _native.NativeTableTransaction(folder, "hand")
        txn.backup(str(p2))
        p2.write_text("---\nauthor: x\n---\n")
        del txn
        assert _native.NativeTable(folder).load()[0][1]["author"] == "ann.md"


NESTED = {
    "NativeTable": lambda db: _native.NativeTable(str(db / "posts")),
    "load": lambda db: vesk.load_table(str(db / "posts")),
    "NativeDatabase.query": lambda db: _native.NativeDatabase(str(db)).query("SELECT * FROM posts"),
    "connect": lambda db: vesk.connect(db).execute("SELECT * FROM posts"),
    "second transaction": lambda db: _native.NativeTableTransaction(str(db / "posts"), "again"),
}


@pytest.mark.parametrize("use", list(NESTED))
def test_using_a_table_under_an_open_transaction_in_the_same_thread_is_an_error(db, use):
    with watchdog():
        txn = _native.NativeTableTransaction(str(db / "posts"), "hand")
        with pytest.raises(vesk.StorageError, match="locked by a transaction open in this thread"):
            NESTED[use](db)
        txn.commit()
        NESTED[use](db)


def test_another_thread_waits_for_a_transaction_instead_of_failing(db):
    folder = str(db / "posts")
    with watchdog():
        txn = _native.NativeTableTransaction(folder, "hand")
        done = []
        other = threading.Thread(target=lambda: done.append(_native.NativeTable(folder).update("p2", {"author": "bob.md"})))
        other.start()
        other.join(0.3)
        assert other.is_alive() and not done
        txn.commit()
        other.join()
        assert done


@pytest.fixture
def big(tmp_path):
    folder = tmp_path / "big"
    folder.mkdir()
    (folder / "_vesk.md").write_text("---\ntype: schema\ntable: big\nfrontmatter:\n  n: {type: int}\n---\n")
    for i in range(2000):
        (folder / f"r{i:05d}.md").write_text(f"---\nn: {i}\n---\n# R{i}\n")
    (folder / "_checksums.json").write_text("{}")
    _native.regenerate_checksums(str(folder))
    return folder


def test_ctrl_c_during_a_write_that_commits_reports_its_result(big):
    """Ctrl-C arrives once the change is announced: it commits, the call returns what it did, and the
    interrupt is raised right after."""
    journal = big / ".vesk_journal"

    def interrupt_while_writing():
        for _ in range(200000):  # bounded
            if journal.exists():
                break
            time.sleep(0.0001)
        _thread.interrupt_main()

    table = _native.NativeTable(str(big))
    table.load()
    result = None
    watcher = threading.Thread(target=interrupt_while_writing)
    with watchdog():
        watcher.start()
        with pytest.raises(KeyboardInterrupt):
            result = table.run("UPDATE big SET n = 7")
            time.sleep(5)
        watcher.join()
    assert result is not None and result["rowcount"] == 2000
    assert {r["n"] for r in table.load()[0]} == {7}
    assert not journal.exists()
