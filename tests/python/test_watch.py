"""Long-lived handles over folders that change in every way at once: each query answers from the folder as
it is, with change notifications and with the stat check alone (VESK_WATCH=off)."""
import os

import pytest

import vesk._native as native

SCHEMA = "---\ntype: schema\ntable: notes\n{extra}frontmatter:\n  title:\n    type: string\n---\n"


def record(title):
    return "---\ntitle: %s\n---\n# %s\n" % (title, title)


def rewrite_in_place(path, text):
    """Same size, written through the same inode, modification time given back: what a stat may miss."""
    st = os.stat(path)
    assert len(text.encode()) == st.st_size
    with open(path, "r+") as f:
        f.write(text)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


def titles(rows):
    return sorted((r["path"], r["title"]) for r in rows)


@pytest.fixture(params=["on", "off"])
def watching(request, monkeypatch):
    monkeypatch.setenv("VESK_WATCH", request.param)
    return request.param


@pytest.mark.parametrize("recursive", [False, True])
def test_long_lived_handles_see_every_change_at_once(tmp_path, watching, recursive):
    db = tmp_path / "db"
    table = db / "notes"
    elsewhere = tmp_path / "elsewhere"
    for folder in (table / "sub", elsewhere):
        folder.mkdir(parents=True)
    (db / "_vesk.md").write_text("---\ntype: database\nname: db\n---\n")
    (table / "_vesk.md").write_text(SCHEMA.format(extra="recursive: true\n" if recursive else ""))
    for name in ("a", "b", "c"):
        (table / (name + ".md")).write_text(record(name.upper()))
    (table / "sub" / "s.md").write_text(record("S"))
    (elsewhere / "linked.md").write_text(record("K"))
    os.link(elsewhere / "linked.md", table / "k.md")
    handles = [native.NativeTable(str(table)), native.NativeDatabase(str(db))]
    query = "SELECT path, title FROM notes"
    for h in handles:
        h.query(query)
        h.query(query)

    rewrite_in_place(table / "a.md", record("Z"))
    (table / "b.md").unlink()
    (table / "c.md").rename(table / "d.md")
    (table / "e.md").write_text(record("E"))
    rewrite_in_place(elsewhere / "linked.md", record("L"))
    (table / "sub" / "deeper").mkdir()
    (table / "sub" / "deeper" / "t.md").write_text(record("T"))

    expected = titles(native.NativeTable(str(table)).query(query)[0])
    assert ("a.md", "Z") in expected and ("k.md", "L") in expected
    assert (("sub/deeper/t.md", "T") in expected) == recursive
    for h in handles:
        assert titles(h.query(query)[0]) == expected
    # The same table under another name: the handle's kept catalog is not the answer.
    assert titles(handles[0].query("SELECT n.path AS path, n.title AS title FROM notes n")[0]) == expected
    # A schema edit retypes every row: here every title becomes a finding.
    (table / "_vesk.md").write_text((table / "_vesk.md").read_text().replace("type: string", "type: int"))
    assert native.NativeTable(str(table)).query(query)[0] == []
    for h in handles:
        assert h.query(query)[0] == []
