"""Notes as people write them: BOMs, written datetimes, the H1 as a column, loose text, files without
frontmatter, and writes that keep the file (write: preserve)."""

import datetime

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vesk import _native

BOM = "\ufeff"

# The options a table can turn on; each case below reads and writes the same notes under one of them.
PLAIN = "---\ntype: schema\ntable: notes\nfrontmatter:\n  rating:\n    type: int\n  tags:\n    type: string[]\n" \
        "  seen:\n    type: datetime\nh1:\n  required: false\nsections:\n  Notes: {}\n" \
        "rules:\n  reject_unknown_frontmatter: false\n"
OPTIONS = {
    "default": PLAIN + "---\n",
    "intro": PLAIN + "intro: body\n---\n",
    "fields optional": PLAIN.replace("rules:\n", "rules:\n  require_frontmatter: false\n") + "intro: body\n---\n",
    "preserve": PLAIN + "intro: body\nwrite: preserve\n---\n",
    "title column": PLAIN.replace("h1:\n  required: false\n", "h1:\n  required: false\n  column: true\n") + "---\n",
}

NOTES = {
    # A hand-written note: comments, quoting styles, a flow list, an offset, CRLF and a BOM.
    "dune.md": BOM + "---\r\n# read in March\r\nrating: 3  # out of 5\r\ntags: [sf, 'classic']\r\n"
               "seen: 2024-03-01T10:00:00+02:00\r\nshelf: \"top\"\r\n---\r\n# Dune\r\n\r\n## Notes\r\nSpice.\r\n",
    # Loose text under the title.
    "loose.md": "---\nrating: 2\nseen: 2024-03-01 09:30\n---\n# Loose\n\nA first thought.\n\n## Notes\nmore\n",
    # No frontmatter at all.
    "bare.md": "# Bare\n\nJust text.\n",
    # The engine's own layout.
    "plain.md": "---\nrating: 5\ntags:\n  - a\n---\n\n# Plain\n\n## Notes\n\nx\n",
}

# Which notes load under each option.
LOADED = {
    "default": ["dune.md", "plain.md"],
    "intro": ["dune.md", "loose.md", "plain.md"],
    "fields optional": ["bare.md", "dune.md", "loose.md", "plain.md"],
    "preserve": ["dune.md", "loose.md", "plain.md"],
    "title column": ["dune.md", "plain.md"],
}


def make_table(write, tmp_path, option):
    write("notes/_vesk.md", OPTIONS[option])
    for name, text in NOTES.items():
        write(f"notes/{name}", text.encode())
    return _native.NativeTable(str(tmp_path / "notes"))


@pytest.mark.parametrize("option", list(OPTIONS))
def test_reading_under_each_option(write, tmp_path, option):
    table = make_table(write, tmp_path, option)
    rows, findings = table.load()
    by_path = {r["path"]: r for r in rows}
    assert sorted(by_path) == LOADED[option], findings
    dune = by_path["dune.md"]
    assert dune["rating"] == 3 and dune["tags"] == ["sf", "classic"] and dune["shelf"] == "top"
    assert dune["seen"] == datetime.datetime(2024, 3, 1, 10, tzinfo=datetime.timezone(datetime.timedelta(hours=2)))
    assert ("h1" in dune) == (option == "title column")
    if "loose.md" in by_path:
        assert by_path["loose.md"]["body"] == "A first thought."
        assert by_path["loose.md"]["seen"] == datetime.datetime(2024, 3, 1, 9, 30)
    if "bare.md" in by_path:
        assert by_path["bare.md"] == {"path": "bare.md", "body": "Just text."}
    # The title is a column of every query, shown only where it is named.
    titles, columns = table.query("SELECT path, h1 FROM notes WHERE h1 != 'Plain' ORDER BY h1")
    assert columns == ["path", "h1"]
    expected = {"bare.md": "Bare", "dune.md": "Dune", "loose.md": "Loose"}
    assert [r["h1"] for r in titles] == sorted(t for p, t in expected.items() if p in by_path)
    star, columns = table.query("SELECT * FROM notes")
    assert ("h1" in columns) == (option == "title column")
    # Offsets compare as instants: 10:00+02:00 is 08:00Z, before 09:30 without a zone.
    first, _ = table.query("SELECT path FROM notes WHERE seen IS NOT NULL ORDER BY seen LIMIT 1")
    assert first == [{"path": "dune.md"}]


# After one update of rating to 4 and the title to "New", each note's exact bytes under "preserve".
PRESERVED = {
    "dune.md": NOTES["dune.md"].replace("rating: 3", "rating: 4").replace("# Dune\r", "# New\r"),
    "loose.md": NOTES["loose.md"].replace("rating: 2", "rating: 4").replace("# Loose", "# New"),
    "plain.md": NOTES["plain.md"].replace("rating: 5", "rating: 4").replace("# Plain", "# New"),
}


@pytest.mark.parametrize("name", sorted(PRESERVED))
def test_preserve_writes_only_the_changed_lines(write, tmp_path, name):
    table = make_table(write, tmp_path, "preserve")
    table.update(name, {"rating": 4, "h1": "New"})
    assert (tmp_path / "notes" / name).read_bytes() == PRESERVED[name].encode()
    # An UPDATE that changes nothing changes no byte.
    assert table.execute_sql(f"UPDATE notes SET rating = 4 WHERE path = '{name}'") == "UPDATE 1"
    assert (tmp_path / "notes" / name).read_bytes() == PRESERVED[name].encode()


def test_default_layout_still_rewrites_but_keeps_the_bom_and_line_ends(write, tmp_path):
    table = make_table(write, tmp_path, "default")
    table.update("dune", {"rating": 4})
    text = (tmp_path / "notes" / "dune.md").read_bytes().decode()
    assert text.startswith(BOM + "---\r\n") and "# read in March" not in text
    assert "seen: \"2024-03-01T10:00:00+02:00\"\r\n" in text and "rating: 4\r\n" in text
    assert text.endswith("# Dune\r\n\r\n## Notes\r\nSpice.\r\n") and "\n" not in text.replace("\r\n", "")


def test_update_h1_and_files_without_frontmatter(write, tmp_path):
    table = make_table(write, tmp_path, "fields optional")
    table.update("bare", {"rating": 1, "h1": "Bare, renamed"})
    text = (tmp_path / "notes" / "bare.md").read_text()
    assert text.startswith("---\nrating: 1\n") and text.endswith("---\n# Bare, renamed\n\nJust text.\n")
    with pytest.raises(RuntimeError, match="H1 title must be one non-empty line"):
        table.update("plain", {"h1": "two\nlines"})
    with pytest.raises(RuntimeError, match="^'body' is the text before the first section: change it through the body$"):
        table.update("plain", {"body": "new intro"})


# Round trips under preserve: any edit of any key leaves every other line as it was and reads back exactly.
TEXT = st.text(st.characters(blacklist_categories=("Cs",)), max_size=12)
STYLES = {
    "title": [lambda v: f"title: {v}", lambda v: f"title: '{v}'", lambda v: f'title: "{v}"  # note'],
    "n": [lambda v: f"n: {v}", lambda v: f"n:   {v} # count"],
    "tags": [lambda v: f"tags: [{v}]", lambda v: f"tags:\n  - {v}", lambda v: f"tags:\n- {v}\n- {v}2"],
}
SCHEMA = ("---\ntype: schema\ntable: t\nfrontmatter:\n  title:\n    type: string\n  n:\n    type: int\n"
          "  tags:\n    type: string[]\nh1:\n  required: false\nrules:\n  reject_unknown_frontmatter: false\n"
          "write: preserve\n---\n")
NEW_VALUES = {"title": TEXT, "n": st.integers(-10**12, 10**12),
              "tags": st.lists(TEXT, max_size=3), "extra": TEXT}


SEEDS = {"title": ["x", "plain words"], "n": ["7", "0"], "tags": ["x", "plain words"]}


@st.composite
def edits(draw):
    eol = draw(st.sampled_from(["\n", "\r\n"]))
    bom = draw(st.sampled_from(["", BOM]))
    parts = []  # (the key a part holds or None, its text)
    for key in draw(st.permutations(list(STYLES))):
        if draw(st.booleans()):
            parts.append((None, draw(st.sampled_from(["", "# a comment", "#"]))))
        parts.append((key, draw(st.sampled_from(STYLES[key]))(draw(st.sampled_from(SEEDS[key])))))
    key = draw(st.sampled_from(sorted(NEW_VALUES)))
    return eol, bom, parts, key, draw(NEW_VALUES[key])


@settings(max_examples=60, deadline=None)
@given(edits())
def test_preserve_round_trip(tmp_path_factory, edit):
    eol, bom, parts, key, value = edit
    folder = tmp_path_factory.mktemp("t")
    (folder / "_vesk.md").write_text(SCHEMA)

    def block(some):
        return "".join(line + eol for _, text in some for line in text.split("\n"))

    head, tail = bom + f"---{eol}", f"---{eol}{eol}# Title{eol}"
    before = head + block(parts) + tail
    (folder / "r.md").write_bytes(before.encode())
    table = _native.NativeTable(str(folder))
    old = table.load()[0][0]
    table.update("r", {key: value})
    after = (folder / "r.md").read_bytes().decode()
    row = table.load()[0][0]
    assert row[key] == value
    assert {k: v for k, v in row.items() if k != key} == {k: v for k, v in old.items() if k != key}
    # Every line but the edited key's own stays where it was; a new key goes after the last one.
    owners = [owner for owner, _ in parts]
    at = owners.index(key) if key in owners else len(parts)
    assert after.startswith(head + block(parts[:at]))
    assert after.endswith(block(parts[at + 1:]) + tail)
