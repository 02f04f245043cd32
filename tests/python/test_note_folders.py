"""Note folders as people keep them: subfolders, note-app conventions, a schema inferred from the files, and
queries that say which records they could not see."""

import csv
import io
import warnings

import pytest

import vesk
from vesk import _native, cli

NOTES = {
    "notes/daily/2024/2024-03-01.md": "---\ncreated: 2024-03-01\ntags: daily\n---\n# March 1\n\n## Log\n\nworked\n",
    "notes/daily/2024/2024-03-02.md": "---\ncreated: 2024-03-02 09:30\ntags: [daily, 2024]\n---\n# March 2\n\n## Log\n\nx\n",
    "notes/projects/alpha.md": "\ufeff---\r\nstatus: open\r\ntags: []\r\n---\r\n# Alpha\r\n\r\nWhy.\r\n\r\n## Goals\r\n\r\nship\r\n",
    "notes/projects/beta.md": "---\nstatus: open\ntags: ''\nmodified: 2024-03-05T10:00:00Z\n---\n# Beta\n",
    "notes/people/ann.md": "---\nstatus: done\n---\n# Ann\n\n## Goals\n\nlisten\n",
    "notes/inbox.md": "# A thought\n\nno frontmatter at all\n",
    "notes/.github/ISSUE_TEMPLATE/bug.md": "---\nname: Bug\nlabels: bug, help wanted\n---\nbody\n",
    "notes/templates/issue.md": "---\nname: Bug report\nlabels: bug, help wanted\nassignees: ''\n---\n\n**Describe**\n",
    "notes/node_modules/pkg/readme.md": "# not a note\n",
}


@pytest.fixture
def notes(write, tmp_path, monkeypatch):
    for name, text in NOTES.items():
        write(name, text)
    monkeypatch.chdir(tmp_path)
    return tmp_path / "notes"


def vesk_cli(capsys, *args):
    code = cli.main(list(args))
    out, err = capsys.readouterr()
    return code, out, err


def test_inferred_schema_reads_every_note(notes, capsys):
    code, printed, _ = vesk_cli(capsys, "init", "--infer", "notes")
    assert code == 0 and "recursive: true" in printed and not (notes / "_vesk.md").exists()
    assert vesk_cli(capsys, "init", "--infer", "notes", "--write")[0] == 0
    assert (notes / "_vesk.md").read_text() == printed
    assert vesk_cli(capsys, "check", "notes") == (0, "", "")
    rows, _ = _native.NativeTable(str(notes)).query("SELECT path, tags, created FROM notes ORDER BY path")
    by_path = {r["path"]: r for r in rows}
    # Hidden folders and node_modules are never read; every other note is a row.
    assert sorted(by_path) == sorted(n[len("notes/"):] for n in NOTES if ".github" not in n and "node_mod" not in n)
    assert by_path["daily/2024/2024-03-01.md"]["tags"] == ["daily"]
    assert by_path["daily/2024/2024-03-02.md"]["tags"] == ["daily", "2024"]
    assert by_path["projects/beta.md"]["tags"] == []
    assert str(by_path["daily/2024/2024-03-01.md"]["created"]) == "2024-03-01"
    # Each file checks as itself, wherever it lies.
    for name in NOTES:
        if ".github" not in name and "node_mod" not in name:
            assert vesk_cli(capsys, "check", name)[0] == 0, name
    assert vesk_cli(capsys, "init", "--infer", "notes", "--write")[0] == 2  # never replaced unasked
    (notes / "daily/2024/2024-03-01.md").write_text("---\ntags: [unclosed\n---\n# March 1\n")
    code, out, _ = vesk_cli(capsys, "check", "notes/daily/2024/2024-03-01.md")
    assert code == 1 and out.startswith("notes/daily/2024/2024-03-01.md: parse-error: Malformed YAML")


def test_left_out_records_are_reported_in_cli_and_python(notes, capsys, write):
    write("notes/_vesk.md", "---\ntype: schema\ntable: notes\nfrontmatter:\n  status: {required: true}\n"
          "rules:\n  reject_unknown_frontmatter: false\n---\n")
    code, out, err = vesk_cli(capsys, "--db", "notes", "query", "SELECT path FROM notes", "-f", "csv")
    assert code == 0 and out == "path\n"
    assert err.splitlines() == [
        "1 of 1 records in notes has findings and is not in the result; 6 record(s) in subfolders of notes are "
        "not read ('recursive: true' in its _vesk.md reads them): vesk check notes"
    ]
    with pytest.warns(vesk.LeftOutWarning, match="1 of 1 records in notes"):
        cursor = vesk.connect(notes).execute("SELECT path FROM notes")
    assert cursor.left_out == 1
    assert cursor.left_out_findings == ["inbox.md: No frontmatter found (file must start with '---')",
                                        *[f for f in cursor.left_out_findings if "Subfolder" in f]]
    assert len(cursor.left_out_findings) == 5  # inbox.md, and the subfolders daily, people, projects, templates
    assert any("unread-subfolder" in f["code"] for f in _native.NativeTable(str(notes)).findings())
    # A clean read says nothing.
    write("notes/_vesk.md", "---\ntype: schema\ntable: notes\nh1: {required: false}\nrecursive: true\nrules:\n"
          "  reject_unknown_frontmatter: false\n  reject_unknown_sections: false\n  require_frontmatter: false\n"
          "  note_app_lists: true\nintro: body\n---\n")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert vesk.connect(notes).execute("SELECT path FROM notes").left_out == 0
    assert vesk_cli(capsys, "--db", "notes", "query", "SELECT path FROM notes")[2] == ""


def test_a_database_reports_only_the_tables_a_query_reads(blog, write):
    write("blog/tags/z.md", "---\nlabel: 3\n---\n")
    db = _native.NativeDatabase(str(blog))
    db.query("SELECT path FROM authors")
    assert db.left_out() == []
    for sql in ("SELECT path FROM tags", "SELECT p.path FROM posts p JOIN tags t ON t.path = p.path"):
        db.query(sql)
        assert [(t["table"], t["left_out"], t["records"]) for t in db.left_out()] == [("tags", 1, 3)], sql
    db.execute("CREATE VIEW labels AS SELECT label FROM tags")
    db.query("SELECT * FROM labels")
    assert [t["table"] for t in db.left_out()] == ["tags"]


def test_subfolders_without_the_option_are_a_warning_and_unread_files_fail_check(notes, capsys, write):
    write("notes/_vesk.md", "---\ntype: schema\ntable: notes\nh1: {required: false}\nrules:\n"
          "  reject_unknown_frontmatter: false\n  require_frontmatter: false\n---\n")
    code, out, _ = vesk_cli(capsys, "check", "notes")
    assert "notes/daily: unread-subfolder: Subfolder 'daily' holds 2 record file(s)" in out
    assert not any(".github" in line or "node_modules" in line for line in out.splitlines())
    code, out, _ = vesk_cli(capsys, "check", "notes/daily/2024/2024-03-01.md")
    assert code == 1 and "not-read" in out and "recursive: true" in out
    code, out, _ = vesk_cli(capsys, "check", "notes/.github/ISSUE_TEMPLATE/bug.md")
    assert code == 1 and "hidden folders" in out


def test_records_in_subfolders_are_written_by_their_path(notes, write):
    write("notes/_vesk.md", "---\ntype: schema\ntable: notes\nh1: {required: false}\nrecursive: true\n"
          "rules:\n  reject_unknown_frontmatter: false\n  reject_unknown_sections: false\n"
          "  require_frontmatter: false\n  note_app_lists: true\nintro: body\n---\n")
    _native.regenerate_checksums(str(notes))
    table = _native.NativeTable(str(notes))
    assert table.execute_sql("UPDATE notes SET mood = 'ok' WHERE path = 'daily/2024/2024-03-01.md'") == "UPDATE 1"
    assert 'mood: "ok"' in (notes / "daily/2024/2024-03-01.md").read_text()
    table.update("projects/beta", {"status": "done"})
    table.insert({"status": "open"}, filename="people/bob")
    rows, findings = table.load()
    assert findings == [] and not any(r.get("_modified_externally") for r in rows)
    with pytest.raises(vesk.Error, match="through folders the table reads"):
        table.insert({"status": "open"}, filename=".obsidian/x")
    (notes / "_vesk.md").write_text("---\ntype: schema\ntable: notes\n---\n")
    with pytest.raises(vesk.Error, match="directly inside"):
        _native.NativeTable(str(notes)).insert({"title": "x"}, filename="daily/x")


@pytest.mark.parametrize("declared, value, findings", [
    ("", "2024-03-05", []),
    ("", "2024-03-05 10:30", []),
    ("", "2024-03-05T10:30:00+02:00", []),
    ("", "yesterday", ["Field 'created' expected datetime (ISO 8601), got string 'yesterday'"]),
    ("  created: {type: date}\n", "2024-03-05", []),
    ("  created: {type: datetime}\n", "2024-03-05", ["Field 'created' expected datetime (ISO 8601), got string '2024-03-05'"]),
])
def test_stamps_take_dates_and_every_datetime_form_once(write, tmp_path, declared, value, findings):
    write("t/_vesk.md", f"---\ntype: schema\ntable: t\nfrontmatter:\n{declared or '  x: {type: string}\n'}"
          "h1: {required: false}\n---\n")
    write("t/a.md", f"---\ncreated: {value}\n---\n")
    rows, found = _native.NativeTable(str(tmp_path / "t")).load()
    assert [f.split(": ", 1)[1] for f in found] == findings
    if not findings and "T" not in value and " " not in value:
        assert str(rows[0]["created"]) == value


@pytest.mark.parametrize("value, read", [
    ("meeting", ["meeting"]),
    ("bug, help wanted", ["bug, help wanted"]),
    ("''", []),
    ("[travel, 2024, true]", ["travel", "2024", "true"]),
    ("", None),
])
def test_note_app_lists(write, tmp_path, value, read):
    schema = "---\ntype: schema\ntable: t\nfrontmatter:\n  tags: {type: \"string[]\"}\nh1: {required: false}\n{}---\n"
    write("t/a.md", f"---\ntags: {value}\n---\n")
    write("t/_vesk.md", schema.replace("{}", "rules: {note_app_lists: true}\n"))
    rows, found = _native.NativeTable(str(tmp_path / "t")).load()
    assert found == [] and rows[0]["tags"] == read
    write("t/_vesk.md", schema.replace("{}", ""))
    assert len(_native.NativeTable(str(tmp_path / "t")).load()[1]) == (0 if read is None else 1)


def test_insert_names_its_file_by_path_or_h1(write, tmp_path):
    write("t/_vesk.md", "---\ntype: schema\ntable: t\nfrontmatter:\n  n: {type: int}\nh1: {column: true}\n---\n")
    table = _native.NativeTable(str(tmp_path / "t"))
    assert table.execute_sql("INSERT INTO t (path, n, h1) VALUES ('first', 1, 'One')") == "INSERT 1 (first.md)"
    assert table.execute_sql("INSERT INTO t (h1, n) VALUES ('Second Note', 2)") == "INSERT 1 (second-note.md)"
    assert "path" not in (tmp_path / "t/first.md").read_text()
    with pytest.raises(vesk.Error, match="Invalid file name '../x'"):
        table.execute_sql("INSERT INTO t (path) VALUES ('../x')")
    with pytest.raises(vesk.Error, match="File already exists: first.md"):
        table.execute_sql("INSERT INTO t (path, h1) VALUES ('first.md', 'Again')")


def test_columns_come_in_schema_order_whatever_the_files(write, tmp_path, capsys, monkeypatch):
    write("t/_vesk.md", "---\ntype: schema\ntable: t\nfrontmatter:\n  zeta: {type: string}\n  alpha: {type: int}\n"
          "sections:\n  Notes: {}\nh1: {required: false}\nrules: {reject_unknown_frontmatter: false}\n---\n")
    write("t/a.md", "---\nmood: ok\nalpha: 1\n---\n")
    write("t/b.md", "---\nalpha: 2\nzeta: z\nbeta: 'two\n\n  lines'\n---\n\n## Notes\n\nx\n")
    _native.regenerate_checksums(str(tmp_path / "t"))
    (tmp_path / "t/a.md").write_text("---\nmood: ok\nalpha: 3\n---\n")
    order = ["path", "zeta", "alpha", "Notes", "beta", "mood", "_modified_externally"]
    table = _native.NativeTable(str(tmp_path / "t"))
    assert table.query("SELECT * FROM t")[1] == order
    assert [list(r) for r in table.load()[0]] == [["path", "alpha", "mood", "_modified_externally"],
                                                  ["path", "zeta", "alpha", "Notes", "beta"]]
    monkeypatch.chdir(tmp_path)
    assert vesk_cli(capsys, "--db", "t", "export", "t", "-o", "t.csv")[2] == "exported 2 row(s) to t.csv\n"
    assert next(csv.reader(io.StringIO((tmp_path / "t.csv").read_text()))) == order


CHANGE_LEFT_OUT = "1 of 3 records in tags has findings and was not considered by this change"


def test_a_change_names_the_records_it_could_not_match(blog, write, capsys, monkeypatch):
    """An UPDATE or DELETE sees only records without findings: one that would have matched is named, not
    skipped in silence behind "UPDATE 0"."""
    write("blog/tags/z.md", "---\nlabel: 3\nextra: x\n---\n")  # an unknown field: a finding
    update = "UPDATE tags SET label = 'Z' WHERE path = 'z.md'"
    table = _native.NativeTable(str(blog / "tags"))
    assert table.run(update)["rowcount"] == 0
    assert [t["message"] for t in table.left_out()] == [CHANGE_LEFT_OUT]
    db = _native.NativeDatabase(str(blog))
    assert db.execute(update) == "UPDATE 0"
    assert [t["message"] for t in db.left_out()] == [CHANGE_LEFT_OUT]
    db.execute("INSERT INTO tags (path, label) VALUES ('w.md', 'W')")
    assert db.left_out() == []
    with pytest.warns(vesk.LeftOutWarning, match=CHANGE_LEFT_OUT.replace("of 3", "of 4")):
        cursor = vesk.connect(blog).execute("DELETE FROM tags WHERE path = 'z.md'")
    assert (cursor.rowcount, cursor.left_out) == (0, 1)
    monkeypatch.chdir(blog.parent)
    code, out, err = vesk_cli(capsys, "--db", "blog", "exec", update)
    assert (code, out) == (0, "UPDATE 0\n") and err.startswith(CHANGE_LEFT_OUT.replace("of 3", "of 4"))
    assert "extra: x" in (blog / "tags" / "z.md").read_text()
