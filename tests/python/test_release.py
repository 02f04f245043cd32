"""Engine calls run without the interpreter lock: other threads go on, Ctrl-C interrupts a long call, and an
interrupted call leaves the files as they were."""
import _thread
import pathlib
import threading

import pytest

import vesk._native as native

SCHEMA = "---\ntype: schema\ntable: {name}\nfrontmatter:\n  n: {{type: int}}\n---\n"


@pytest.fixture
def pairs_db(tmp_path) -> pathlib.Path:
    """Two tables of 2,000 records each."""
    db = tmp_path / "db"
    for name in ("a", "b"):
        folder = db / name
        folder.mkdir(parents=True)
        (folder / "_vesk.md").write_text(SCHEMA.format(name=name))
        for i in range(2000):
            (folder / f"r{i:05d}.md").write_text(f"---\nn: {i}\n---\n# R{i}\n")
    (db / "_vesk.md").write_text("---\ntype: database\nname: pairs\n---\n")
    return db


# Four million pairs tested in a nested loop (the condition is no equality of columns), 2,000 matching.
LONG_JOIN = "SELECT COUNT(*) AS k FROM a x JOIN b y ON x.n + y.n = 1999"


def interrupt_soon(delay=0.2):
    timer = threading.Timer(delay, _thread.interrupt_main)
    timer.start()
    return timer


# 100,000 rows from the first join, each tested against 2,000 more in the second: minutes if nothing stops it.
ENDLESS_JOIN = "SELECT COUNT(*) AS k FROM a x JOIN b y ON y.n < 50 JOIN a z ON z.n < 0 - x.n"


def test_ctrl_c_interrupts_a_long_query(pairs_db):
    db = native.NativeDatabase(str(pairs_db))
    db.query("SELECT COUNT(*) AS k FROM a")  # the load, kept by the handle
    timer = interrupt_soon()
    with pytest.raises(KeyboardInterrupt):
        db.query(ENDLESS_JOIN)
    timer.join()
    # The handle is usable afterwards and gives the full answer.
    assert db.query("SELECT COUNT(*) AS k FROM a")[0] == [{"k": 2000}]


def test_other_threads_run_during_a_query(pairs_db):
    db = native.NativeDatabase(str(pairs_db))
    db.query("SELECT COUNT(*) AS k FROM a")  # the load, kept by the handle
    ticks = 0
    running = True

    def count():
        nonlocal ticks
        while running:
            ticks += 1

    thread = threading.Thread(target=count)
    thread.start()
    before = ticks
    result = db.query(LONG_JOIN)
    during = ticks - before
    running = False
    thread.join()
    assert result[0] == [{"k": 2000}]
    assert during > 0


def test_interrupted_update_changes_all_or_nothing(pairs_db):
    table = native.NativeTable(str(pairs_db / "a"))
    timer = interrupt_soon(0.05)
    try:
        for _ in range(20):
            table.execute_sql("UPDATE a SET n = 7 WHERE n < 200")
    except KeyboardInterrupt:
        pass
    timer.join()
    sevens = [row for row in native.NativeTable(str(pairs_db / "a")).load()[0] if row["n"] == 7]
    # Each UPDATE is whole: either none ran (only r00007 holds 7) or all 200 records it matched hold 7.
    assert len(sevens) in (1, 200)


def test_opening_a_table_waits_for_a_writer_without_the_interpreter_lock(pairs_db):
    import faulthandler

    folder = str(pairs_db / "a")
    # A hang here is the failure: the watchdog ends the run instead of leaving it stuck.
    faulthandler.dump_traceback_later(60, exit=True)
    try:
        txn = native.NativeTableTransaction(folder, "hand")  # holds the table lock
        txn.backup(str(pairs_db / "a" / "r00001.md"))
        opened = []
        opener = threading.Thread(target=lambda: opened.append(native.NativeTable(folder)))
        opener.start()
        opener.join(0.2)
        # The opener waits for the lock; this thread still runs, so it can end the transaction.
        assert opener.is_alive() and not opened
        txn.commit()
        opener.join()
        assert opened[0].load()[0][1]["n"] == 1
    finally:
        faulthandler.cancel_dump_traceback_later()
