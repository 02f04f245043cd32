"""A write changes only what it was asked to change: under the layout every other value keeps its type and
shape (and the file its line ends), under "write: preserve" every other byte stays; what cannot be done so
is refused before anything is written."""

import datetime

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vesk import _native

BOM = "\ufeff"


def schema(write_mode):
    return ("---\ntype: schema\ntable: t\nfrontmatter:\n  status:\n    type: string\n  servings:\n    type: int\n"
            "h1:\n  required: false\nrules:\n  reject_unknown_frontmatter: false\n  reject_unknown_sections: false\n"
            f"  require_frontmatter: false\nwrite: {write_mode}\n---\n")


def table_with(tmp_path, write_mode, files):
    folder = tmp_path / "t"
    folder.mkdir(exist_ok=True)
    (folder / "_vesk.md").write_text(schema(write_mode))
    for name, text in files.items():
        (folder / name).write_bytes(text.encode())
    return folder, _native.NativeTable(str(folder))


RECIPE = ("---\nstatus: open\nservings: 4\npublish: true\ningredients: [flour, milk, eggs]\n"
          "nutrition: {kcal: 350, protein: 9}\ntags: [report]  # c\nscores: [1, 2.5]\nwhen: 2024-05-01\n"
          "said: \"2024-05-01\"\nratio: 2.0\nat: 2024-05-01T10:00:00.250\nodd: !x 5\n---\n# Pancakes\n\n"
          "## Steps\n\nMix.\n")

# The common shapes, each updated with status = 'done' under preserve: the exact file before and after.
PRESERVED = {
    "undeclared section and comment": (RECIPE, RECIPE.replace("status: open", "status: done")),
    "quoted, with a comment": ("---\nstatus: \"open\"  # state\n---\n# A\n",
                               "---\nstatus: \"done\"  # state\n---\n# A\n"),
    "single-quoted": ("---\nstatus: 'open'\nservings: 2\n---\n", "---\nstatus: 'done'\nservings: 2\n---\n"),
    "block value first": ("---\nlist:\n  - a\n  - b\nstatus: open\n---\n",
                          "---\nlist:\n  - a\n  - b\nstatus: done\n---\n"),
    "anchors": ("---\nbase: &b {x: 1}\ncopy: *b\nstatus: open\n---\n",
                "---\nbase: &b {x: 1}\ncopy: *b\nstatus: done\n---\n"),
    "multi-line string": ("---\nnote: |\n  one\n  two\nstatus: open\n---\n",
                          "---\nnote: |\n  one\n  two\nstatus: done\n---\n"),
    "crlf and bom": (BOM + "---\r\nstatus: open # s\r\nx: 1\r\n---\r\n# A\r\n",
                     BOM + "---\r\nstatus: done # s\r\nx: 1\r\n---\r\n# A\r\n"),
    # A key the block lacks is written as the engine writes it (a declared string between quotes).
    "new key": ("---\nx: 1  # one\n---\n# B\n", "---\nx: 1  # one\nstatus: \"done\"\n---\n# B\n"),
    "no frontmatter": ("# A\n\n## S\ntext\n", "---\nstatus: \"done\"\n---\n# A\n\n## S\ntext\n"),
    "no frontmatter, crlf": ("# A\r\n", "---\r\nstatus: \"done\"\r\n---\r\n# A\r\n"),
    "stamps never added": ("---\nstatus: open\ncreated: 2024-01-01T00:00:00\n---\n",
                                      "---\nstatus: done\ncreated: 2024-01-01T00:00:00\n---\n"),
}


@pytest.mark.parametrize("shape", sorted(PRESERVED))
def test_preserve_changes_only_the_lines_of_the_changed_key(tmp_path, shape):
    before, after = PRESERVED[shape]
    folder, table = table_with(tmp_path, "preserve", {"r.md": before})
    old = table.load()[0][0]
    assert table.execute_sql("UPDATE t SET status = 'done'") == "UPDATE 1"
    assert (folder / "r.md").read_bytes().decode() == after
    assert table.load()[0][0] == {**old, "status": "done"}


def test_preserve_edits_only_the_named_section(tmp_path):
    before = "---\nstatus: open  # s\ncount: 3\nmeta: {a: 1}\n---\n# A\n\n## Steps\n\nold\n\n## Other\nkept\n"
    folder, table = table_with(tmp_path, "preserve", {"r.md": before})
    table.update("r", {"Steps": "new\ntext", "servings": 2})
    assert (folder / "r.md").read_bytes().decode() == before.replace(
        "meta: {a: 1}\n", "meta: {a: 1}\nservings: 2\n").replace("old", "new\ntext")


def test_preserve_refuses_what_it_cannot_edit_in_place(tmp_path):
    before = "---\nstatus: open\nstatus: later\n---\n"
    folder, table = table_with(tmp_path, "preserve", {"r.md": before, "s.md": "---\nstatus: open\n---\n"})
    with pytest.raises(RuntimeError, match=r"Cannot update r\.md in place: the key 'status' appears twice.*"
                                           r"write: layout"):
        table.execute_sql("UPDATE t SET status = 'done'")
    # All or none: the other record is untouched too.
    assert (folder / "r.md").read_text() == before and (folder / "s.md").read_text() == "---\nstatus: open\n---\n"


def test_layout_keeps_every_other_value_and_the_line_ends(tmp_path):
    crlf = BOM + RECIPE.replace("\n", "\r\n")
    folder, table = table_with(tmp_path, "layout", {"r.md": RECIPE, "c.md": crlf})
    rows = {r["path"]: r for r in table.load()[0]}
    r = rows["r.md"]
    assert r["servings"] == 4 and r["publish"] is True and r["ratio"] == 2.0 and isinstance(r["ratio"], float)
    assert r["ingredients"] == ["flour", "milk", "eggs"] and r["nutrition"] == {"kcal": 350, "protein": 9}
    assert r["when"] == datetime.date(2024, 5, 1) and r["said"] == "2024-05-01"
    assert r["at"] == datetime.datetime(2024, 5, 1, 10, 0, 0, 250000)
    table.execute_sql("UPDATE t SET status = 'done'")
    for row in table.load()[0]:
        path = row["path"]
        assert {k: v for k, v in row.items() if k not in ("created", "modified")} == {**rows[path], "status": "done"}
    text = (folder / "c.md").read_bytes().decode()
    assert text.startswith(BOM + "---\r\n") and "\n" not in text.replace("\r\n", "")
    # A list of numbers keeps its numbers in the file, not texts, and a tag stays.
    text = (folder / "r.md").read_text()
    assert "\n- 1\n- 2.5\n" in text and "odd: !x 5\n" in text


def test_values_written_read_back_equal_or_are_refused(tmp_path):
    folder, table = table_with(tmp_path, "layout", {"r.md": "---\nstatus: open\n---\n"})
    meta = {"x": 2, "y": ["p", "q"], "z": {"d": datetime.date(2024, 1, 2).isoformat(), "f": 1.0, "n": None}}
    table.update("r", {"meta": meta, "ratio": 3.0, "day": "2024-01-02", "flag": False})
    (row,), _ = table.load()
    assert row["meta"] == {**meta, "z": {**meta["z"], "d": datetime.date(2024, 1, 2)}}
    assert row["ratio"] == 3.0 and isinstance(row["ratio"], float)
    assert row["day"] == datetime.date(2024, 1, 2) and row["flag"] is False
    before = (folder / "r.md").read_bytes()
    with pytest.raises(TypeError, match=r"a list value holds only str items, got int 1"):
        table.update("r", {"meta": {"x": [1, 2]}})
    assert (folder / "r.md").read_bytes() == before


@pytest.mark.parametrize("eol", ["\n", "\r\n"])
def test_undeclared_values_read_by_the_core_schema(tmp_path, eol):
    # CRLF sends the block to the full reader, LF to the fast path where it can: both read alike.
    text = eol.join(["---", "m: {kcal: 350}", "d: 2024-05-01", "q: '2024-05-01'", "t: 2024-05-01T10:00:00.5",
                     "l: [1, a]", "---", ""])
    _, table = table_with(tmp_path, "layout", {"r.md": text})
    (row,), _ = table.load()
    assert row["m"] == {"kcal": 350} and row["d"] == datetime.date(2024, 5, 1) and row["q"] == "2024-05-01"
    assert row["t"] == datetime.datetime(2024, 5, 1, 10, 0, 0, 500000) and row["l"] == ["1", "a"]


# Real note shapes: a key, then the styles it may be written in (each its lines).
SHAPES = [
    ("status", ["status: open"], ["status: \"open\"  # state"], ["status: 'open'"]),
    ("servings", ["servings: 4"], ["servings: 4 # people"]),
    ("publish", ["publish: true"]),
    ("ingredients", ["ingredients: [flour, milk]"], ["ingredients:", "  - flour", "  - milk"],
     ["ingredients:", "- flour"]),
    ("nutrition", ["nutrition: {kcal: 350, protein: 9}"], ["nutrition:", "  kcal: 350"]),
    ("base", ["base: &b {x: 1}"]),
    ("copy", ["copy: *b"]),
    ("note", ["note: |", "  one", "  two"], ["note: \"quoted words\""], ["note: bare words"]),
    ("when", ["when: 2024-05-01"], ["when: '2024-05-01'"]),
]
BODIES = ["# T\n\n## Steps\n\nMix.\n", "\n## Steps\nx\n\n## Other\ny\n", "# Only a title\n"]
NEW = {
    "status": st.sampled_from(["done", "open", "in progress", "x: y", "#tag"]),
    "servings": st.integers(-1000, 1000),
    "ingredients": st.lists(st.sampled_from(["salt", "a b", "- c", "1"]), max_size=3),
    "nutrition": st.dictionaries(st.sampled_from(["kcal", "fat"]), st.integers(0, 999) | st.booleans(), max_size=2),
    "note": st.text(st.characters(blacklist_categories=("Cs",)), max_size=10),
    "fresh": st.integers(0, 9) | st.sampled_from(["new", "2024-02-03"]),
}


@st.composite
def notes(draw):
    eol = draw(st.sampled_from(["\n", "\r\n"]))
    bom = draw(st.sampled_from(["", BOM]))
    entries = []  # (key or None, lines)
    for key, *styles in SHAPES:
        if key == "copy" and not any(k == "base" for k, _ in entries):
            continue
        if draw(st.booleans()):
            if draw(st.booleans()):
                entries.append((None, [draw(st.sampled_from(["# a comment", ""]))]))
            entries.append((key, draw(st.sampled_from(styles))))
    has_block = bool(entries) or draw(st.booleans())
    body = draw(st.sampled_from(BODIES))
    key = draw(st.sampled_from(sorted(NEW)))
    return eol, bom, entries, has_block, body, key, draw(NEW[key]), draw(st.booleans())


def lines_of(entries):
    return [line for _, lines in entries for line in lines]


@settings(max_examples=40, deadline=None)
@given(st.sampled_from(["layout", "preserve"]), notes())
def test_any_update_changes_only_what_it_sets(tmp_path_factory, write_mode, note):
    eol, bom, entries, has_block, body, key, value, through_sql = note
    head = ["---", *lines_of(entries), "---"] if has_block else []
    before = bom + eol.join(head + body.split("\n"))
    folder, table = table_with(tmp_path_factory.mktemp("n"), write_mode, {"r.md": before})
    (old,), findings = table.load()
    assert findings == []
    if through_sql and isinstance(value, str):
        table.execute_params(f"UPDATE t SET {key} = ?", [value])
    elif through_sql and isinstance(value, int) and not isinstance(value, bool) and value >= 0:
        table.execute_sql(f"UPDATE t SET {key} = {value}")
    else:
        table.update("r", {key: value})
    (new,), findings = table.load()
    assert findings == []
    stamps = ("created", "modified")
    expected = {**old, key: new[key]}
    assert {k: v for k, v in new.items() if k not in stamps} == {k: v for k, v in expected.items() if k not in stamps}
    if isinstance(value, str):
        assert new[key] in (value, datetime.date.fromisoformat(value) if value == "2024-02-03" else value)
    else:
        assert new[key] == value
    after = (folder / "r.md").read_bytes().decode()
    assert after.startswith(bom) and (eol == "\n" or "\n" not in after.replace("\r\n", ""))
    if write_mode != "preserve":
        return
    # Every line outside the set key's own lines is the same, in the same order.
    old_lines = without_entry(before[len(bom):].split(eol), key)
    new_lines = without_entry(after[len(bom):].split(eol), key)
    assert new_lines == (old_lines if has_block else ["---", "---"] + old_lines)


def without_entry(lines, key):
    """The lines of a file less the frontmatter entry of `key` (its line and the lines that continue it)."""
    out, inside = [], False
    for i, line in enumerate(lines):
        if line.startswith(f"{key}:") and "---" in lines[:i]:
            inside = True
            continue
        if inside and (line.startswith((" ", "- ")) or line == "-"):
            continue
        inside = False
        out.append(line)
    return out
