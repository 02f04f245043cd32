"""What is read from the records is kept in a cache folder between processes: every entry point keeps it
where it is told (or nowhere), and nothing a query answers ever comes from it once the file changed."""

import glob
import os
import stat
import subprocess
import sys
import time

import pytest

import vesk
from vesk import _native, cli

# A notes folder as people keep them: a comment in the frontmatter, an undeclared field and section, CRLF, a
# byte-order mark, a note in a subfolder, and a note with findings.
SCHEMA = (
    "---\ntype: schema\ntable: notes\nrecursive: true\nfrontmatter:\n  status:\n    type: string\n"
    "  servings:\n    type: int\n  tags:\n    type: string[]\nrules:\n  reject_unknown_frontmatter: false\n"
    "  reject_unknown_sections: false\n---\n"
)
NOTES = {
    "soup.md": "---\n# the family recipe\nstatus: open\nservings: 4\ntags: [soup, winter]\nsource: gran\n---\n"
    "# Soup\n\n## Method\n\nSimmer.\n",
    "bread.md": "\ufeff---\r\nstatus: done\r\nservings: 2\r\n---\r\n# Bread\r\n\r\n## Notes\r\n\r\nKnead.\r\n",
    "archive/2023/pie.md": "---\nstatus: done\nservings: 8\n---\n# Pie\n",
    "broken.md": "---\nstatus: [unclosed\n---\n# Broken\n",
}
QUERY = "SELECT path, status, servings, tags, source FROM notes ORDER BY path"


@pytest.fixture(scope="module")
def notes(tmp_path_factory):
    root = tmp_path_factory.mktemp("kitchen")
    folder = root / "notes"
    for name, text in {"_vesk.md": SCHEMA, **NOTES}.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(text.encode())
    # A file is cached only once its time is older than the engine's tick (2 s): younger ones are read
    # again at every load, since a change within the same tick could leave the time as it was.
    time.sleep(2.2)
    return folder


def cache_files(cache_dir):
    return glob.glob(os.path.join(str(cache_dir), "**", "*.cache"), recursive=True)


def answers(notes, cache_dir):
    """What each entry point answers, through the given cache folder."""
    table = _native.NativeTable(notes, cache_dir=cache_dir).query(QUERY)
    db_rows = _native.NativeTable(notes, cache_dir=cache_dir).load()
    with vesk.connect(notes, cache_dir=cache_dir) as conn, pytest.warns(vesk.LeftOutWarning):
        dbapi = conn.execute(QUERY).fetchall()
    return table, db_rows, dbapi


def run_cli(*args, env=None):
    return subprocess.run([sys.executable, "-m", "vesk", *args], capture_output=True, text=True,
                          env={**os.environ, **(env or {})})


def test_every_entry_point_answers_the_same_through_the_cache(notes, tmp_path):
    plain = answers(notes, "")
    cache = tmp_path / "cache"
    assert answers(notes, cache) == plain  # saving
    files = cache_files(cache)
    assert len(files) == 1
    # Private to the user: the folders made and the file.
    assert stat.S_IMODE(os.stat(files[0]).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(os.path.dirname(files[0])).st_mode) == 0o700
    assert answers(notes, cache) == plain  # taking
    # A new process takes it too, through the command.
    out = run_cli("--cache-dir", str(cache), "query", "--db", str(notes), "-f", "json", QUERY)
    assert out.returncode == 0, out.stderr
    assert out.stdout == run_cli("--no-cache", "query", "--db", str(notes), "-f", "json", QUERY).stdout
    assert "1 of 4 records in notes has findings" in out.stderr


def test_where_the_cache_goes(notes, tmp_path):
    nowhere, env_dir, xdg = tmp_path / "nowhere", tmp_path / "env", tmp_path / "xdg"
    query = ["query", "--db", str(notes), "SELECT COUNT(*) FROM notes"]
    assert run_cli(*query, env={"VESK_CACHE_DIR": str(env_dir)}).returncode == 0
    assert len(cache_files(env_dir)) == 1
    assert run_cli("--no-cache", *query, env={"VESK_CACHE_DIR": str(nowhere)}).returncode == 0
    assert run_cli(*query, env={"VESK_CACHE_DIR": ""}).returncode == 0
    env = {k: v for k, v in os.environ.items() if k != "VESK_CACHE_DIR"}
    subprocess.run([sys.executable, "-m", "vesk", *query], env={**env, "XDG_CACHE_HOME": str(xdg)}, check=True,
                   capture_output=True)
    assert len(cache_files(xdg / "vesk")) == 1
    assert not nowhere.exists()
    # A database handle keeps one file per table folder.
    db = tmp_path / "db"
    (db / "notes").mkdir(parents=True)
    (db / "_vesk.md").write_text("---\ntype: database\nname: kitchen\n---\n")
    for name, text in {"_vesk.md": SCHEMA, "soup.md": NOTES["soup.md"]}.items():
        (db / "notes" / name).write_bytes(text.encode())
    time.sleep(2.2)
    _native.NativeDatabase(db, cache_dir=tmp_path / "dbcache").query("SELECT * FROM notes")
    assert len(cache_files(tmp_path / "dbcache")) == 1


def test_a_changed_file_is_never_answered_from_the_cache(notes, tmp_path):
    cache = tmp_path / "cache"
    before = _native.NativeTable(notes, cache_dir=cache).query(QUERY)[0]
    assert cache_files(cache)
    soup = notes / "soup.md"
    old = soup.read_bytes()
    times = os.stat(soup)
    try:
        # Same size, same modification time: only the change time tells.
        soup.write_bytes(old.replace(b"servings: 4", b"servings: 5"))
        os.utime(soup, ns=(times.st_atime_ns, times.st_mtime_ns))
        rows = _native.NativeTable(notes, cache_dir=cache).query(QUERY)[0]
        assert [r["servings"] for r in rows] == [8, 2, 5]
        # A damaged cache file is passed over, never trusted.
        for path in cache_files(cache):
            with open(path, "r+b") as f:
                f.seek(os.path.getsize(path) // 2)
                f.write(b"\x00garbage\x00")
        assert _native.NativeTable(notes, cache_dir=cache).query(QUERY)[0] == rows
    finally:
        soup.write_bytes(old)
    assert _native.NativeTable(notes, cache_dir=cache).query(QUERY)[0] == before


def test_a_bad_cache_dir_is_a_clear_error_or_harmless(notes, tmp_path):
    with pytest.raises(TypeError, match="cache_dir"):
        _native.NativeTable(notes, cache_dir=3)
    # A cache folder that cannot be made only costs speed.
    blocker = tmp_path / "file"
    blocker.write_text("not a folder")
    rows = _native.NativeTable(notes, cache_dir=blocker / "cache").query(QUERY)[0]
    assert len(rows) == 3
    out = run_cli("--cache-dir", str(blocker / "cache"), "query", "--db", str(notes), "-q",
                  "SELECT COUNT(*) FROM notes")
    assert out.returncode == 0 and out.stdout.splitlines()[-1] == "3"
    # ... which whoever chose that folder is told.
    assert f"vesk: warning: --cache-dir {blocker / 'cache'} cannot be used (Not a directory)" in out.stderr
    with pytest.warns(RuntimeWarning, match="cannot be used .Not a directory.: every record is parsed"):
        vesk.connect(notes, cache_dir=blocker / "cache").close()


# Queries that each read some columns in their own way: a handle taking rows from the cache decodes only
# those, and must answer, and fail, exactly as one that parsed every file.
READING_SOME_COLUMNS = [
    "SELECT COUNT(*) AS n FROM notes WHERE status = 'done'",
    "SELECT status, COUNT(*) AS n, SUM(servings) AS s FROM notes GROUP BY status ORDER BY status",
    "SELECT UPPER(status) AS st, COUNT(*) AS n FROM notes GROUP BY st ORDER BY st",
    "SELECT path, h1, Method FROM notes WHERE Method LIKE '%mmer%' OR h1 = 'Pie' ORDER BY path",
    "SELECT path, ROW_NUMBER() OVER (PARTITION BY status ORDER BY servings DESC) AS r FROM notes ORDER BY path",
    "SELECT path FROM notes WHERE servings > (SELECT AVG(servings) FROM notes) ORDER BY path",
    "SELECT path FROM notes WHERE status IN (SELECT status FROM notes WHERE source = 'gran')",
    "SELECT path FROM notes WHERE EXISTS (SELECT 1 FROM notes WHERE tags IS NOT NULL) ORDER BY path",
    "SELECT path AS p FROM notes WHERE status = 'open' UNION ALL SELECT source FROM notes WHERE source IS NOT NULL",
    "SELECT a.path, b.path AS other FROM notes a JOIN notes b ON a.status = b.status AND a.path < b.path "
    "ORDER BY a.path, other",
    "SELECT CASE WHEN servings > 3 THEN 'big' ELSE 'small' END AS size, LENGTH(path) AS l FROM notes ORDER BY l",
    "SELECT path FROM notes ORDER BY servings DESC LIMIT 1",
    "SELECT * FROM notes ORDER BY path",
    # Errors name and suggest from every column the rows hold, read or not.
    "SELECT sourc FROM notes",
    "SELECT path FROM notes WHERE statu = 'done'",
    "SELECT path FROM notes GROUP BY nothing_here",
    "SELECT method FROM notes",
]


def outcome(handle, sql):
    try:
        return handle.query(sql)
    except Exception as e:  # the error is part of the answer
        return type(e), str(e)


def test_rows_taken_in_the_columns_a_query_reads_answer_as_whole_rows(notes, tmp_path):
    cache = tmp_path / "cache"
    _native.NativeTable(notes, cache_dir=cache).load()  # saves every row
    plain = [outcome(_native.NativeTable(notes, cache_dir=""), sql) for sql in READING_SOME_COLUMNS]
    assert any(isinstance(o[0], type) for o in plain) and any(isinstance(o[0], list) for o in plain)
    # Each query through a new handle, as a new process would...
    assert [outcome(_native.NativeTable(notes, cache_dir=cache), sql) for sql in READING_SOME_COLUMNS] == plain
    # ... and all through one handle, whose rows are decoded again as the queries read more columns.
    table = _native.NativeTable(notes, cache_dir=cache)
    assert [outcome(table, sql) for sql in READING_SOME_COLUMNS] == plain
    assert table.load() == _native.NativeTable(notes, cache_dir="").load()


def test_a_database_takes_the_columns_its_query_keys_and_views_read(tmp_path):
    # A foreign key and two views read columns the queries below do not; one view fails, naming a column
    # only a record's undeclared field holds.
    db = tmp_path / "kitchen"
    files = {
        "_vesk.md": "---\ntype: database\nname: kitchen\nforeign_keys:\n  - from: dishes.cook\n    to: cooks.path\n"
                    "views:\n  - name: hot\n    query: SELECT path, heat FROM dishes WHERE heat > 2\n"
                    "  - name: odd\n    query: SELECT sourc FROM dishes\n---\n",
        "cooks/_vesk.md": "---\ntype: schema\ntable: cooks\nfrontmatter:\n  name: {type: string}\n---\n",
        "cooks/ann.md": "---\nname: Ann\n---\n",
        "dishes/_vesk.md": "---\ntype: schema\ntable: dishes\nfrontmatter:\n  cook: {type: string}\n"
                           "  heat: {type: int}\nrules:\n  reject_unknown_frontmatter: false\n---\n",
        "dishes/soup.md": "---\ncook: ann.md\nheat: 1\nsource: gran\n---\n# Soup\n",
        "dishes/curry.md": "---\ncook: bob.md\nheat: 4\n---\n# Curry\n",
    }
    for name, text in files.items():
        (db / name).parent.mkdir(parents=True, exist_ok=True)
        (db / name).write_text(text)
    time.sleep(2.2)
    queries = ["SELECT COUNT(*) AS n FROM dishes", "SELECT path FROM hot", "SELECT h1 FROM dishes ORDER BY h1",
               "SELECT sourc FROM dishes", "SELECT d.path, c.name FROM dishes d JOIN cooks c ON d.cook = c.path"]

    def answers(cache_dir, sqls):
        handle = _native.NativeDatabase(db, cache_dir=cache_dir)
        return [(outcome(handle, sql), handle.left_out()) for sql in sqls], handle.findings()

    cache = tmp_path / "cache"
    _native.NativeDatabase(db, cache_dir=cache).findings()  # saves every table
    plain = [answers("", [sql]) for sql in queries]
    assert any("did you mean 'source'" in f["message"] for f in plain[0][1])
    # Each query through a new handle, as a new process would, then all through one handle.
    assert [answers(cache, [sql]) for sql in queries] == plain
    assert answers(cache, queries) == answers("", queries)
