"""Every writer of a table folder under the table lock, and the writes that keep a database whole: stamping,
checksums, init, recover, the file-level editors, record and table renames."""

import fcntl
import hashlib
import os
import pathlib
import subprocess
import sys
import time

import pytest

from vesk import _native

VESK = str(pathlib.Path(sys.executable).with_name("vesk"))
SCHEMA = (
    "---\ntype: schema\ntable: notes\nfrontmatter:\n  status: {type: string}\nsections:\n  Summary: {}\n"
    "  Extra: {}\nh1:\n  required: false\n---\n"
)


@pytest.fixture
def notes(write, tmp_path):
    write("db/_vesk.md", "---\ntype: database\nname: db\n---\n")
    write("db/notes/_vesk.md", SCHEMA)
    for name in ("a", "b"):
        write(f"db/notes/{name}.md", f"---\nstatus: open\n---\n\n## Summary\n\nS {name}\n\n## Extra\n\nE\n")
    return tmp_path / "db" / "notes"


def snapshot(folder):
    """Every file below the folder but the lock files, by relative path, as a hash of its bytes."""
    out = {}
    for path in sorted(pathlib.Path(folder).rglob("*")):
        if path.is_file() and path.name != ".vesk_lock":
            out[str(path.relative_to(folder))] = hashlib.sha256(path.read_bytes()).hexdigest()
    return out


def waits_for_lock(pid, lock_file):
    """Whether the process waits for the lock this test holds: it has the lock file open (waits poll the
    lock, so that Ctrl-C and timeouts can end them), or the kernel queues it behind the lock ('->')."""
    with open("/proc/locks") as f:
        if any(line.split()[1:2] == ["->"] and line.split()[5] == str(pid) for line in f):
            return True
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == lock_file:
                return True
        except OSError:
            pass
    return False


def run_while_locked(lock_folder, watched, argv, cwd=None):
    """Runs argv in a child while this process holds the lock of lock_folder. Once the child waits for the
    lock or has ended, nothing under `watched` may have changed; then the lock is released and the child's
    result returned."""
    before = snapshot(watched)
    lock_file = os.path.realpath(os.path.join(lock_folder, ".vesk_lock"))
    fd = os.open(lock_file, os.O_RDWR | os.O_CREAT, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=cwd)
        waited = False
        for _ in range(3000):  # bounded: the child gets up to a minute to reach the lock
            waited = waits_for_lock(child.pid, lock_file)
            if waited or child.poll() is not None:
                break
            time.sleep(0.02)
        assert snapshot(watched) == before, f"{argv} wrote while the lock was held"
        assert waited, f"{argv} ended without waiting for the lock"
    finally:
        fcntl.flock(fd, fcntl.LOCK_UN)
        os.close(fd)
    out, err = child.communicate(timeout=120)
    return child.returncode, out, err


def test_the_lock_test_sees_a_writer_that_ignores_the_lock(notes):
    """The check above catches a write made beside the lock."""
    argv = [sys.executable, "-c", f"open({str(notes / 'a.md')!r}, 'a').write('x')"]
    with pytest.raises(AssertionError, match="wrote while the lock was held|ended without waiting"):
        run_while_locked(str(notes), notes.parent, argv)


def py(code):
    return [sys.executable, "-c", "from vesk import _native\n" + code]


def writers(notes):
    a, schema = str(notes / "a.md"), str(notes / "_vesk.md")
    t = str(notes)
    return {
        "stamp_file": py(f"_native.stamp_file({a!r})"),
        "regenerate_checksums": py(f"_native.regenerate_checksums({t!r})"),
        "atomic_write": py(f"_native.atomic_write({a!r}, '---\\nstatus: done\\n---\\n')"),
        "recover_journal": py(f"_native.recover_journal({t!r})"),
        "rename_frontmatter_key_in_file": py(f"_native.rename_frontmatter_key_in_file({a!r}, 'status', 's')"),
        "drop_frontmatter_key_in_file": py(f"_native.drop_frontmatter_key_in_file({a!r}, 'status')"),
        "rename_section_in_file": py(f"_native.rename_section_in_file({a!r}, 'Extra', 'More', False)"),
        "drop_section_in_file": py(f"_native.drop_section_in_file({a!r}, 'Extra', False)"),
        "merge_sections_in_file": py(f"_native.merge_sections_in_file({a!r}, ['Extra'], 'Summary', False)"),
        "update_schema": py(f"_native.update_schema({schema!r}, drop_sec='Extra')"),
        "NativeTable.update": py(f"_native.NativeTable({t!r}).update('a', {{'status': 'done'}})"),
        "NativeTable.execute_sql": py(f"_native.NativeTable({t!r}).execute_sql(\"UPDATE notes SET status = 'x'\")"),
        "vesk stamp": [VESK, "stamp", a],
        "vesk checksums": [VESK, "--db", t, "checksums"],
        "vesk recover": [VESK, "--db", t, "recover"],
        "vesk exec": [VESK, "--db", t, "exec", "UPDATE notes SET status = 'y'"],
    }


@pytest.mark.parametrize("name", list(writers(pathlib.Path("t"))))
def test_every_writer_waits_for_the_table_lock(notes, name):
    code, out, err = run_while_locked(str(notes), notes.parent, writers(notes)[name])
    assert code == 0, err


@pytest.mark.parametrize(
    "argv",
    [
        [VESK, "init", "fresh"],
        [sys.executable, "-c", "from vesk import _native\n_native.atomic_write('fresh/_vesk.md', 'x')"],
    ],
)
def test_creating_a_table_waits_for_its_lock(notes, argv):
    db = notes.parent
    (db / "fresh").mkdir()
    code, out, err = run_while_locked(str(db / "fresh"), db, argv, cwd=db)
    assert code == 0, err
    assert (db / "fresh" / "_vesk.md").exists()


def test_renames_wait_for_the_database_lock(blog):
    code, _, err = run_while_locked(
        str(blog), blog, py(f"_native.NativeDatabase({str(blog)!r}).rename_table('tags', 'labels')")
    )
    assert code == 0, err
    assert (blog / "labels").is_dir()


def test_stamping_races_a_writer_and_loses_nothing(notes):
    """A writer updating one record and stamps of it in another process: each update reads back."""
    a = str(notes / "a.md")
    subprocess.run([VESK, "--db", str(notes), "checksums"], check=True, capture_output=True)
    writer = subprocess.Popen(
        py(
            f"t = _native.NativeTable({str(notes)!r})\n"
            "for i in range(60):\n"
            "    t.update('a', {'status': f'v{i}'})\n"
            f"    got = _native.parse_file({a!r})['raw_frontmatter']['status']\n"
            "    assert got == f'v{i}', (i, got)\n"
        ),
        stderr=subprocess.PIPE,
        text=True,
    )
    for _ in range(60):
        _native.stamp_file(a)
    _, err = writer.communicate(timeout=300)
    assert writer.returncode == 0, err
    assert _native.parse_file(a)["raw_frontmatter"]["status"] == "v59"
    r = subprocess.run([VESK, "--db", str(notes), "checksums", "--verify"], capture_output=True, text=True)
    assert (r.returncode, r.stdout) == (0, ""), r.stderr


def test_checksums_race_a_writer_and_stay_in_step(notes):
    writer = subprocess.Popen(
        py(f"t = _native.NativeTable({str(notes)!r})\nfor i in range(60):\n    t.update('b', {{'status': f'v{{i}}'}})"),
        stderr=subprocess.PIPE,
        text=True,
    )
    for _ in range(30):
        _native.regenerate_checksums(str(notes))
    _, err = writer.communicate(timeout=300)
    assert writer.returncode == 0, err
    rows, _ = _native.NativeTable(str(notes)).load()
    assert not any(row.get("_modified_externally") for row in rows)


def test_stamp_keeps_checksums_in_step(notes):
    subprocess.run([VESK, "--db", str(notes), "checksums"], check=True, capture_output=True)
    r = subprocess.run([VESK, "stamp", str(notes / "a.md")], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    r = subprocess.run([VESK, "--db", str(notes), "checksums", "--verify"], capture_output=True, text=True)
    assert (r.returncode, r.stdout) == (0, "")
    rows, _ = _native.NativeTable(str(notes)).load()
    assert not any(row.get("_modified_externally") for row in rows)


@pytest.mark.parametrize("target", ["_vesk.md", "notes/_vesk.md"])
def test_stamp_refuses_schemas_and_configs(notes, target):
    path = notes.parent / target
    before = path.read_bytes()
    r = subprocess.run([VESK, "stamp", str(path)], capture_output=True, text=True)
    assert r.returncode == 2
    assert "not a record" in r.stderr
    assert path.read_bytes() == before


@pytest.mark.parametrize("name", ["x: y", "a\nb", "#a", "[x]", "a.b", "{x}", "x #y", " x", "&x", "a/b"])
def test_init_refuses_names_that_would_not_read_back(notes, name):
    db = notes.parent
    before = snapshot(db)
    r = subprocess.run([VESK, "--db", str(db), "init", name], capture_output=True, text=True)
    assert r.returncode == 2
    assert "invalid table name" in r.stderr
    assert snapshot(db) == before


@pytest.mark.parametrize("name", ["books", "2024", "true", "my notes", "Ünïcode"])
def test_init_writes_a_schema_that_loads(notes, name):
    db = notes.parent
    r = subprocess.run([VESK, "--db", str(db), "init", name], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert _native.load_schema(str(db / name))["table"] == name
    assert name in _native.NativeDatabase(str(db)).table_names


# --- renames ---------------------------------------------------------------------------------------------


def check_output(folder):
    r = subprocess.run([VESK, "--db", str(folder), "check"], capture_output=True, text=True)
    return r.returncode, r.stdout


@pytest.mark.parametrize(
    "line, expected, value",
    [
        ("author: ann.md", "author: anna.md", "anna.md"),
        ("author: 'ann.md'", "author: 'anna.md'", "anna.md"),
        ("author: ann.md   # the writer", "author: anna.md   # the writer", "anna.md"),
        ("author: [ann.md, bob.md]", "author: [anna.md, bob.md]", ["anna.md", "bob.md"]),
        ('author: "ann.md"', None, "anna.md"),
        ('author: "ann\\x2emd"', None, "anna.md"),
        ("author:\n  - bob.md\n  - ann.md", None, ["bob.md", "anna.md"]),
        ("author: ann.mdx", "author: ann.mdx", "ann.mdx"),
        ("author: xann.md", "author: xann.md", "xann.md"),
        ("author: bob.md\nnote: ann.md", "author: bob.md\nnote: ann.md", "bob.md"),
    ],
)
def test_record_rename_rewrites_every_spelling_of_a_reference(blog, line, expected, value):
    post = blog / "posts" / "p9.md"
    post.write_text(f"---\n{line}\n---\nann.md in the body stays\n")
    before = check_output(blog)
    result = _native.NativeDatabase(str(blog)).rename("authors", "ann", "anna")
    text = post.read_text()
    assert text.endswith("\n---\nann.md in the body stays\n")
    if expected is not None:
        assert text.startswith(f"---\n{expected}\n---\n")
    assert _native.parse_file(str(post))["raw_frontmatter"]["author"] == value
    # p1 and p2 refer to ann.md too; only what changed is counted.
    changed = "anna.md" in str(value)
    assert result.endswith(f"updated {2 + changed} references")
    assert check_output(blog) == before


def test_record_rename_rewrites_list_foreign_keys(blog):
    db = _native.NativeDatabase(str(blog))
    assert db.rename("tags", "y", "why").endswith("updated 2 references")
    assert _native.parse_file(str(blog / "posts" / "p1.md"))["raw_frontmatter"]["tags"] == ["x.md", "why.md"]
    assert _native.parse_file(str(blog / "posts" / "p3.md"))["raw_frontmatter"]["tags"] == ["why.md"]


@pytest.mark.parametrize("quote", ["", "'", '"'])
def test_table_rename_keeps_the_database_whole(blog, quote):
    schema = blog / "posts" / "_vesk.md"
    schema.write_text(schema.read_text().replace("table: posts", f"# was table: posts_old\ntable: {quote}posts{quote}"))
    (blog / "_vesk.md").write_text(
        "---\ntype: database\nname: blog\nforeign_keys:\n"
        f"  - from: {quote}posts.author{quote}\n    to: authors.path\n"
        f"  - {quote}from{quote}: comments.post\n    to: {quote}posts.path{quote}\n"
        "views:\n  - name: by_author\n    query: SELECT p.author, COUNT(*) AS n FROM posts p GROUP BY p.author\n"
        "  - name: titled\n    query: |\n      SELECT posts.path AS p, c.path AS c FROM posts\n"
        "      LEFT JOIN comments c ON c.post = posts.path WHERE posts.author != 'posts.md'\n---\n"
    )
    before = check_output(blog)
    rows_before = _native.NativeDatabase(str(blog)).query("SELECT * FROM titled")
    assert _native.NativeDatabase(str(blog)).rename_table("posts", "articles") == "RENAME TABLE posts \u2192 articles"
    text = (blog / "articles" / "_vesk.md").read_text()
    assert f"table: {quote}articles{quote}" in text and "# was table: posts_old" in text
    assert check_output(blog) == before
    db = _native.NativeDatabase(str(blog))
    assert db.table_names == ["articles", "authors", "comments", "tags"]
    assert db.query("SELECT * FROM titled") == rows_before
    assert "'posts.md'" in (blog / "_vesk.md").read_text()
    # Both foreign keys still hold: a post naming an unknown author is a finding.
    (blog / "articles" / "p9.md").write_text("---\nauthor: nobody.md\n---\n")
    assert "nobody.md" in check_output(blog)[1]


def test_opening_a_database_races_table_renames_and_always_sees_a_whole_one(blog):
    renamer = subprocess.Popen(
        py(
            f"db = _native.NativeDatabase({str(blog)!r})\n"
            "for i in range(40):\n"
            "    db.rename_table(*(('posts', 'articles') if i % 2 == 0 else ('articles', 'posts')))\n"
        ),
        stderr=subprocess.PIPE,
        text=True,
    )
    seen = set()
    for _ in range(500):  # bounded; every open must succeed and see one whole state
        if renamer.poll() is not None:
            break
        seen.add(tuple(_native.NativeDatabase(str(blog)).table_names))
    _, err = renamer.communicate(timeout=300)
    assert renamer.returncode == 0, err
    assert seen <= {("authors", "comments", "posts", "tags"), ("articles", "authors", "comments", "tags")}


def test_recover_replays_a_database_journal(blog):
    """A table rename cut short after the folder moved: recover undoes it and says so."""
    (blog / "posts").rename(blog / "articles")
    journal = (
        '{"version":1,"operation":"RENAME TABLE posts -> articles","started_at":"2024-01-01T00:00:00Z",'
        '"entries":[{"action":"rename","path":"articles","backup":"posts"}]}'
    )
    (blog / ".vesk_journal").write_text(journal)
    r = subprocess.run([VESK, "--db", str(blog), "recover"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert "unfinished table rename undone" in r.stdout
    assert (blog / "posts").is_dir() and not (blog / "articles").exists()
    assert not (blog / ".vesk_journal").exists()
