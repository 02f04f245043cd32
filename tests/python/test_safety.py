"""What the engine refuses and what it keeps: hostile names, folders and values (each run in a child
process under time and memory limits), checksums after the engine's own writes, file modes, and section
updates."""

import json
import os
import stat
import subprocess
import sys
import textwrap

import pytest

from vesk import _native

# Guards against a hang or a runaway allocation in a child; far above what a correct run needs.
CPU_SECONDS = 60
MEMORY_BYTES = 2 << 30


def run_child(setup, code, cwd, env=None):
    """Runs `setup` and then `code` in a fresh interpreter under CPU and address-space limits, in `cwd`, and
    returns what `code` ended with: "no error", or the exception's type and message."""

    def limits():
        import resource

        resource.setrlimit(resource.RLIMIT_CPU, (CPU_SECONDS, CPU_SECONDS))
        resource.setrlimit(resource.RLIMIT_AS, (MEMORY_BYTES, MEMORY_BYTES))

    script = (
        "import os\nfrom vesk import _native\n" + setup + "\ntry:\n" + textwrap.indent(code, "    ")
        + "\nexcept Exception as e:\n    print(f'{type(e).__name__}: {e}')\nelse:\n    print('no error')\n"
    )
    result = subprocess.run(
        [sys.executable, "-c", script],
        cwd=cwd,
        env={**os.environ, **(env or {})},
        preexec_fn=limits,
        capture_output=True,
        text=True,
        timeout=CPU_SECONDS * 2,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


BOOKS_SCHEMA = (
    "---\ntype: schema\ntable: books\nfrontmatter:\n  status:\n    type: string\n  score:\n    type: int\n"
    "sections:\n  Notes:\n    required: false\n  Summary:\n    required: false\nh1:\n  required: false\n---\n"
)
BOOKS = {
    "_vesk.md": BOOKS_SCHEMA,
    "a.md": "---\nstatus: open\nscore: 1\n---\n# A\n\n## Summary\n\nShort.\n\n## Notes\n\nOld note.\n",
    "b.md": "---\nstatus: done\nscore: 2\n---\n# B\n\n## Summary\nOnly a summary, no notes.\n",
}


@pytest.fixture
def books(tmp_path):
    folder = tmp_path / "books"
    folder.mkdir()
    for name, content in BOOKS.items():
        (folder / name).write_text(content)
    return folder


def snapshot(folder):
    return {p.name: p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file() and p.name != ".vesk_lock"}


# Each case: the code run against the fixture folder (cwd), and what its output must hold. The child
# prints the exception's type and message; nothing on disk may change.
HOSTILE = {
    "rename field to a key and comment": (
        "t.execute_sql(\"ALTER TABLE books RENAME FIELD score TO 'status: hacked #'\")",
        "Invalid field name",
    ),
    "rename_field with a line break": ("t.rename_field('score', 'x\\nstatus')", "line break"),
    "rename_field to a list item": ("t.rename_field('status', '- x')", "cannot begin with"),
    "rename_field to a flow mapping": ("t.rename_field('status', '{a')", "cannot begin with"),
    "rename_field to a quoted key": ("t.rename_field('status', \"'q'\")", "would not read back"),
    "rename section to a heading mark": ("t.rename_field('Notes', '# Notes')", "cannot begin with"),
    "rename section with a comment": ("t.rename_field('Notes', 'a #b')", "' #'"),
    "merge sections into a key": ("t.merge_fields(['Notes', 'Summary'], 'a: b')", "': '"),
    "drop field named by a line break": ("t.drop_field('x\\ny')", "not found in schema"),
    "record name with a line break": ("t.update('a\\ntitle: hacked', {'score': 3})", "control character"),
    "value nested 50,000 deep to insert": (
        "d = {}\nfor _ in range(50000): d = {'k': d}\nt.insert({'status': 'open', 'score': 1, 'x': d}, filename='n')",
        "ValueError: value nested deeper than 256 levels",
    ),
    "value nested 50,000 deep to a query": (
        "d = {}\nfor _ in range(50000): d = {'k': d}\n_native.execute_query_rows('SELECT * FROM t', [{'x': d}])",
        "ValueError: value nested deeper than 256 levels",
    ),
    "a dict that holds itself": (
        "d = {}\nd['self'] = d\n_native.execute_query_rows('SELECT * FROM t', [{'x': d}])",
        "ValueError: value nested deeper than 256 levels",
    ),
    "dangling lock symlink": (
        # Opening the table makes no lock file (only recovery would); one there is replaced.
        "if os.path.lexists('.vesk_lock'): os.remove('.vesk_lock')\n"
        "os.symlink('../lock-target', '.vesk_lock')\nt.update('a', {'score': 3})",
        "Too many levels of symbolic links",
    ),
}


@pytest.mark.parametrize("case", list(HOSTILE), ids=list(HOSTILE))
def test_hostile_input_is_refused_before_anything_changes(case, books):
    code, expected = HOSTILE[case]
    before = snapshot(books)
    assert expected in run_child("t = _native.NativeTable('.')", code, books)
    if os.path.islink(books / ".vesk_lock"):
        os.unlink(books / ".vesk_lock")
        assert not (books.parent / "lock-target").exists()
    assert snapshot(books) == before


def blog_db(root):
    files = {
        "_vesk.md": "---\ntype: database\nname: blog\nforeign_keys:\n  - from: posts.author\n    to: authors.path\n"
        "  - from: posts.tags\n    to: tags.path\n---\n",
        "authors/_vesk.md": "---\ntype: schema\ntable: authors\nfrontmatter:\n  name: {type: string}\n"
        "h1: {required: false}\n---\n",
        "posts/_vesk.md": "---\ntype: schema\ntable: posts\nfrontmatter:\n  author: {type: string}\n"
        "  tags: {type: \"string[]\"}\nh1: {required: false}\n---\n",
        "tags/_vesk.md": "---\ntype: schema\ntable: tags\nfrontmatter:\n  label: {type: string}\n"
        "h1: {required: false}\n---\n",
        "authors/ann.md": "---\nname: Ann\n---\n",
        "authors/bob.md": "---\nname: Bob\n---\n",
        "posts/p3.md": "---\nauthor: bob.md\ntags:\n  - y.md\n---\n",
        "posts/p1.md": "---\nauthor: ann.md\ntags:\n  - x.md\n  - y.md\n---\n",
        "posts/p2.md": "---\nauthor: ann.md\n---\n",
        "tags/x.md": "---\nlabel: X\n---\n",
        "tags/y.md": "---\nlabel: Y\n---\n",
    }
    for name, content in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(content)
    return root


DB_HOSTILE = {
    "record rename with a line break": ("db.rename('authors', 'ann', 'x\\ntitle: hacked')", "control character"),
    "table rename with a dot": ("db.rename_table('tags', 'my.tags')", "Invalid table name"),
    "table rename with a line break": ("db.rename_table('tags', 'x\\ny')", "Invalid table name"),
    "table rename with a comment": ("db.rename_table('tags', 'x #y')", "Invalid table name"),
}


@pytest.mark.parametrize("case", list(DB_HOSTILE), ids=list(DB_HOSTILE))
def test_hostile_database_names_are_refused(case, tmp_path):
    root = blog_db(tmp_path / "blog")
    code, expected = DB_HOSTILE[case]
    before = snapshot(root)
    assert expected in run_child("db = _native.NativeDatabase('.')", code, root)
    assert snapshot(root) == before


def test_rename_to_a_name_yaml_reads_otherwise_is_written_quoted(tmp_path):
    db = _native.NativeDatabase(str(blog_db(tmp_path / "blog")))
    db.rename("authors", "ann", "a: #b")
    rows, _ = db.query("SELECT author FROM posts ORDER BY path")
    assert rows == [{"author": "a: #b.md"}, {"author": "a: #b.md"}, {"author": "bob.md"}]


# Folders a reader must not hang on or read without bound; each child reads the table and prints the
# findings' messages.
HOSTILE_FOLDERS = {
    "a FIFO named like a record": ("os.mkfifo('x.md')", {}, "not a regular file"),
    "a symlink to an endless device": ("os.symlink('/dev/zero', 'x.md')", {}, "outside the folder"),
    "a symlink inside to a FIFO": ("os.mkfifo('f')\nos.symlink('f', 'x.md')", {}, "not a regular file"),
    "a record above the size bound": (
        "open('x.md', 'w').write('---\\nstatus: open\\n---\\n' + 'x' * 5000)",
        {"VESK_MAX_FILE_BYTES": "4096"},
        "file is larger than 4096 bytes; set VESK_MAX_FILE_BYTES",
    ),
    "a bound that is no number": ("pass", {"VESK_MAX_FILE_BYTES": "lots"}, "VESK_MAX_FILE_BYTES must be"),
}


@pytest.mark.parametrize("case", list(HOSTILE_FOLDERS), ids=list(HOSTILE_FOLDERS))
def test_hostile_folders_are_refused(case, books):
    setup, env, expected = HOSTILE_FOLDERS[case]
    code = "schema, rows, findings = _native.load_table('.')\nprint([f['message'] for f in findings])"
    assert expected in run_child(setup, code, books, env)


def test_yaml_many_keys_read_in_linear_time(books):
    # 200,000 distinct keys and one repeated pair: quadratic duplicate checks took minutes here.
    lines = [f"k{i}: {i}" for i in range(200_000)] + ["k5: again"]
    (books / "big.md").write_text("---\n" + "\n".join(lines) + "\n---\n")
    code = "fm = _native.parse_file('big.md')['raw_frontmatter']\nprint(len(fm), fm['k5'], list(fm)[5])"
    assert run_child("", code, books).split() == ["200000", "again", "k5", "no", "error"]


@pytest.mark.parametrize(
    "extra, items",
    [
        ("", "items:\n" + "  - x\n" * 1_000_000),
        ("nested:\n  a: 1\n", "items:\n" + "  - x\n" * 1_000_000),
        ("", "items: [" + "x, " * 1_000_000 + "x]\n"),
        ("nested:\n  a: 1\n", "items: [" + "x, " * 1_000_000 + "x]\n"),
    ],
    ids=["block", "block with an unrelated nested key", "flow", "flow with an unrelated nested key"],
)
def test_yaml_node_cap_gives_one_answer_whichever_reader_runs(books, extra, items):
    (books / "big.md").write_text("---\n" + extra + items + "---\n")
    out = run_child("", "print(_native.parse_file('big.md')['parse_errors'])", books)
    assert "document too large: more than 1000000 nodes" in out
    assert "alias" not in out


@pytest.mark.parametrize(
    "value",
    [["x"] * 1_000_001, {f"k{i}": [str(i)] * 10 for i in range(100_000)}],
    ids=["a long list", "many small lists"],
)
def test_values_built_in_python_hold_the_node_cap(books, value):
    before = (books / "a.md").read_bytes()
    with pytest.raises(ValueError, match="more than 1000000 items"):
        _native.NativeTable(str(books)).update("a", {"tags": value})
    assert (books / "a.md").read_bytes() == before


@pytest.mark.parametrize("cls", ["NativeTable", "NativeDatabase", "NativeTableTransaction", "OrderSpec"])
def test_native_classes_cannot_exist_unconstructed(cls):
    native = getattr(_native, cls)
    with pytest.raises(TypeError):
        native.__new__(native)



def flagged(table):
    rows, findings = table.load()
    assert rows and findings == []
    return [r["path"] for r in rows if r.get("_modified_externally")]


TABLE_WRITES = {
    "insert": lambda t: t.insert({"status": "open", "score": 5}, filename="c"),
    "update": lambda t: t.update("a", {"score": 9}),
    "update_many": lambda t: t.update_many(["a", "b"], {"score": 9}),
    "delete": lambda t: t.delete("b"),
    "UPDATE": lambda t: t.execute_sql("UPDATE books SET status = 'x'"),
    "DELETE": lambda t: t.execute_sql("DELETE FROM books WHERE score = 1"),
    "rename field": lambda t: t.rename_field("score", "points"),
    "rename section": lambda t: t.rename_field("Notes", "Remarks"),
    "drop field": lambda t: t.drop_field("status"),
    "drop section": lambda t: t.drop_field("Summary"),
    "merge sections": lambda t: (t.update("b", {"Notes": "n"}), t.merge_fields(["Summary", "Notes"], "Text")),
}


@pytest.mark.parametrize("write", list(TABLE_WRITES), ids=list(TABLE_WRITES))
def test_engine_writes_keep_checksums_current(write, books):
    _native.regenerate_checksums(str(books))
    table = _native.NativeTable(str(books))
    TABLE_WRITES[write](table)
    assert flagged(_native.NativeTable(str(books))) == []
    assert not (books / ".vesk_journal").exists()


def test_database_writes_keep_checksums_current(tmp_path):
    root = blog_db(tmp_path / "blog")
    for t in ("authors", "posts", "tags"):
        _native.regenerate_checksums(str(root / t))
    db = _native.NativeDatabase(str(root))
    db.rename("authors", "ann", "anna")
    db.rename_table("tags", "labels")
    db.delete("labels", "path = 'y.md'", cascade=True)
    db.delete("authors", "path = 'anna.md'", cascade=True)
    db = _native.NativeDatabase(str(root))
    assert {t: flagged(db.table(t)) for t in db.table_names} == {"authors": [], "labels": [], "posts": []}


def test_recovery_keeps_checksums_current(books):
    _native.regenerate_checksums(str(books))
    # A change abandoned half-way, as a killed process leaves it.
    txn = _native.NativeTableTransaction(str(books), "hand-made")
    txn.backup(str(books / "a.md"))
    (books / "a.md").write_text("---\nstatus: half\nscore: 1\n---\n")
    txn.record_delete(str(books / "b.md"), BOOKS["b.md"])
    (books / "b.md").unlink()
    del txn
    table = _native.NativeTable(str(books))
    assert snapshot(books)["a.md"] == BOOKS["a.md"].encode()
    assert flagged(table) == []


def test_a_hand_edit_stays_flagged_after_an_undone_change(books):
    _native.regenerate_checksums(str(books))
    (books / "b.md").write_text(BOOKS["b.md"] + "hand edit\n")
    table = _native.NativeTable(str(books))
    with pytest.raises(RuntimeError, match="Validation failed"):
        # No record takes the value: the whole change is undone, checksums included.
        table.execute_sql("UPDATE books SET score = 'many'")
    assert snapshot(books)["b.md"] == (BOOKS["b.md"] + "hand edit\n").encode()
    assert flagged(table) == ["b.md"]


def test_new_files_take_the_umask_and_rewritten_files_keep_their_mode(tmp_path):
    old = os.umask(0o027)
    try:
        new = tmp_path / "new.md"
        _native.atomic_write(str(new), "x")
        assert stat.S_IMODE(new.stat().st_mode) == 0o640
        kept = tmp_path / "kept.md"
        kept.write_text("x")
        os.chmod(kept, 0o604)
        _native.atomic_write(str(kept), "y")
        assert stat.S_IMODE(kept.stat().st_mode) == 0o604 and kept.read_text() == "y"
    finally:
        os.umask(old)


def test_engine_writes_keep_record_modes(books):
    os.chmod(books / "a.md", 0o644)
    _native.regenerate_checksums(str(books))
    os.chmod(books / "_checksums.json", 0o664)
    table = _native.NativeTable(str(books))
    table.execute_sql("UPDATE books SET score = 7 WHERE score = 1")
    table.rename_field("status", "state")
    assert stat.S_IMODE((books / "a.md").stat().st_mode) == 0o644
    assert stat.S_IMODE((books / "_checksums.json").stat().st_mode) == 0o664


def body_of(path):
    text = path.read_text()
    return text[text.index("\n---\n", 4) + 5 :]


SECTION_UPDATES = {
    # (how, record, expected body)
    "SQL sets an existing section": (
        lambda t: t.execute_sql("UPDATE books SET Notes = 'New note.' WHERE score = 1"),
        "a.md",
        "# A\n\n## Summary\n\nShort.\n\n## Notes\n\nNew note.\n",
    ),
    "update sets an existing section": (
        lambda t: t.update("a", {"Summary": "Longer\n\nsummary."}),
        "a.md",
        "# A\n\n## Summary\n\nLonger\n\nsummary.\n\n## Notes\n\nOld note.\n",
    ),
    "a missing section is appended": (
        lambda t: t.update("b", {"Notes": "Added."}),
        "b.md",
        "# B\n\n## Summary\nOnly a summary, no notes.\n\n## Notes\n\nAdded.\n",
    ),
    "the last section with NULL": (
        lambda t: t.execute_sql("UPDATE books SET Summary = NULL WHERE score = 2"),
        "b.md",
        "# B\n\n## Summary\n",
    ),
}


@pytest.mark.parametrize("case", list(SECTION_UPDATES), ids=list(SECTION_UPDATES))
def test_updating_a_section_rewrites_its_text(case, books):
    how, name, body = SECTION_UPDATES[case]
    table = _native.NativeTable(str(books))
    how(table)
    assert body_of(books / name) == body
    assert all(("Notes" not in k and "Summary" not in k) for k in (books / name).read_text().split("---")[1].split("\n"))


@pytest.mark.parametrize(
    "section, text",
    [("Notes", "has\n## Heading\ninside"), ("Summary", "```\nan open fence hides the next heading")],
    ids=["a heading", "an open fence"],
)
def test_section_text_that_would_not_read_back_is_refused(section, text, books):
    before = snapshot(books)
    table = _native.NativeTable(str(books))
    with pytest.raises(RuntimeError, match=f"^Cannot set section '{section}' of a.md"):
        table.update("a", {section: text})
    assert snapshot(books) == before


def test_a_change_whose_journal_would_pass_the_size_bound_is_refused_and_recovery_waits(books):
    # Each record is small, but the journal of a change over both holds them both.
    before = snapshot(books)
    bound = {"VESK_MAX_FILE_BYTES": "300"}
    update = "_native.NativeTable('.').execute_sql(\"UPDATE books SET status = 'x'\")"
    assert "the journal of this change would take" in run_child("", update, books, bound)
    assert snapshot(books) == before

    txn = _native.NativeTableTransaction(str(books), "hand-made")
    txn.backup(str(books / "a.md"))
    txn.backup(str(books / "b.md"))
    (books / "a.md").write_text("changed")
    del txn
    assert "set it higher to recover" in run_child("", "_native.NativeTable('.')", books, bound)
    assert (books / ".vesk_journal").exists() and not (books / ".vesk_journal.corrupt").exists()
    _native.NativeTable(str(books))
    assert snapshot(books) == before


def test_a_row_handed_back_unchanged_keeps_its_body_and_a_new_path_is_refused(books):
    table = _native.NativeTable(str(books))
    row = next(r for r in table.load()[0] if r["path"] == "b.md")
    table.update("b", dict(row, score=3))
    assert body_of(books / "b.md") == BOOKS["b.md"].split("---\n", 2)[2]
    before = snapshot(books)
    with pytest.raises(RuntimeError, match="^Cannot set 'path' of b.md to 'c.md': .* rename the record instead$"):
        table.update("b", {"path": "c.md"})
    assert snapshot(books) == before


def test_symlinked_records_stay_links_and_never_reach_outside(books, tmp_path):
    outside = tmp_path / "outside.md"
    outside.write_text("---\nstatus: secret\nscore: 7\n---\n")
    (books / "link.md").symlink_to("a.md")
    (books / "out.md").symlink_to(outside)
    table = _native.NativeTable(str(books))
    rows, findings = table.load()
    assert sorted(r["path"] for r in rows) == ["a.md", "b.md", "link.md"]
    assert any("out.md" in f and "outside the folder" in f for f in findings)

    table.update("link", {"score": 5})
    assert (books / "link.md").is_symlink()
    assert "score: 5" in (books / "a.md").read_text()
    table.execute_sql("UPDATE books SET status = 'x' WHERE score = 5")
    assert (books / "link.md").is_symlink()
    assert _native.parse_file(str(books / "a.md"))["raw_frontmatter"]["status"] == "x"
    _native.stamp_file(str(books / "link.md"))
    assert (books / "link.md").is_symlink() and "modified:" in (books / "a.md").read_text()

    before = outside.read_bytes()
    for write in (
        lambda: table.update("out", {"score": 1}),
        lambda: table.insert({"status": "x"}, filename="out", replace=True),
        lambda: _native.stamp_file(str(books / "out.md")),
    ):
        with pytest.raises(RuntimeError, match="outside the folder"):
            write()
        assert (books / "out.md").is_symlink() and outside.read_bytes() == before
