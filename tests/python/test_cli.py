"""The `vesk` command, run as installed (a subprocess), on small databases built in tmp_path."""

import io
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import vesk

VESK = os.path.join(os.path.dirname(sys.executable), "vesk")


def run(*args, cwd, stdin=None, env=None):
    full_env = dict(os.environ, COLUMNS="80", **(env or {}))
    return subprocess.run([VESK, *args], cwd=cwd, input=stdin, capture_output=True, text=True, env=full_env,
                          timeout=60)


def files(folder):
    """The content of every file under the folder, lock files aside (taking a lock changes no data)."""
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*"))
            if p.is_file() and p.name != ".vesk_lock"}


@pytest.fixture
def lib(write, tmp_path) -> pathlib.Path:
    """A library: authors and books, a foreign key from books to authors, a clean state."""
    write("lib/_vesk.md", "---\ntype: database\nname: lib\nforeign_keys:\n  - from: books.author\n"
          "    to: authors.path\n---\n")
    write("lib/authors/_vesk.md", "---\ntype: schema\ntable: authors\nfrontmatter:\n  name:\n    type: string\n"
          "    required: true\nh1:\n  required: false\n---\n")
    write("lib/books/_vesk.md", "---\ntype: schema\ntable: books\nfrontmatter:\n  author:\n    type: string\n"
          "  year:\n    type: int\n  tags:\n    type: string[]\n  title:\n    type: string\nsections:\n  Notes:\n    required: false\n---\n")
    write("lib/authors/ann.md", "---\nname: Ann\n---\n")
    write("lib/authors/bob.md", "---\nname: Bob\n---\n")
    write("lib/books/dune.md", "---\nauthor: ann.md\nyear: 1965\ntags: [sf, classic]\n---\n# Dune\n")
    write("lib/books/emma.md", "---\nauthor: bob.md\nyear: 1815\n---\n# Emma\n\n## Notes\nA, \"quoted\" | note\n")
    return tmp_path / "lib"


@pytest.fixture
def broken(lib) -> pathlib.Path:
    """The library with one finding of each main kind."""
    (lib / "books/_vesk.md").write_text(
        "---\ntype: schema\ntable: books\nfrontmatter:\n  author:\n    type: string\n    requird: true\n"
        "  year:\n    type: int\n  tags:\n    type: string[]\n  title:\n    type: string\nsections:\n  Notes:\n    required: false\n---\n")
    (lib / "books/ghost.md").write_text("---\nauthor: nobody.md\nyear: 2001\n---\n# Ghost\n")
    (lib / "books/odd.md").write_text("---\nauthor: ann.md\nyear: soon\n---\n# Odd\n")
    (lib / "authors/nameless.md").write_text("---\n---\n")
    return lib


# --- findings through the native handles ----------------------------------------------------------------


def test_findings_of_database_and_table(broken):
    expected = [
        ("authors", "authors/nameless.md", None, "name", "missing-field", "error",
         "Missing required frontmatter field 'name'"),
        ("books", "books/_vesk.md", 7, "author", "schema-unknown-key", "warning",
         "Unknown key 'requird' in frontmatter.author (ignored; did you mean 'required'?)"),
        ("books", "books/odd.md", 3, "year", "type-mismatch", "error", "Field 'year' expected int, got str"),
        ("books", "books/ghost.md", 2, "author", "fk-violation", "error",
         "author = 'nobody.md' not found in authors.path"),
    ]
    found = vesk.NativeDatabase(str(broken)).findings()
    assert [tuple(f.values()) for f in found] == expected
    assert list(found[0]) == ["table", "file", "line", "field", "code", "severity", "message"]
    assert vesk.NativeDatabase.findings_of(str(broken)) == found
    # One table alone: paths relative to its folder, no foreign keys.
    table = vesk.NativeDatabase(str(broken)).table("books")
    assert [(f["file"], f["code"]) for f in table.findings()] == [
        ("_vesk.md", "schema-unknown-key"), ("odd.md", "type-mismatch")]
    # The existing reports keep their shapes.
    assert table.validate() == ["odd.md: Field 'year' expected int, got str"]


@pytest.mark.parametrize("schema, code, message", [
    ("table: t\nh1: false\n", "schema-bad-value",
     "h1 must be a mapping such as {required: false}, got false (read as h1 required)"),
    ("table: t\nfrontmatter:\n  a:\n    required: yes\n", "schema-bad-value",
     "frontmatter.a.required must be true or false, got yes (read as false)"),
    ("table: t\nrulez:\n  reject_unknown_sections: false\n", "schema-unknown-key",
     "Unknown key 'rulez' (ignored; did you mean 'rules'?)"),
    ("table: t\nfrontmatter:\n  a:\n    type: integer\n", "schema-invalid",
     "Schema invalid: _vesk.md: frontmatter.a has invalid type 'integer'. Valid types: string, int, float, "
     "bool, date, datetime, string[], dict"),
])
def test_schema_findings(write, tmp_path, schema, code, message):
    write("t/_vesk.md", "---\ntype: schema\n" + schema + "---\n")
    found = vesk.NativeDatabase.findings_of(str(tmp_path / "t"))
    assert [(f["file"], f["code"], f["message"]) for f in found] == [("_vesk.md", code, message)]


def test_view_and_config_findings(lib):
    config = (lib / "_vesk.md").read_text().replace(
        "---\n", "---\nviews:\n  - name: bad\n    query: SELECT * FROM nowhere\n", 1)
    (lib / "_vesk.md").write_text(config.replace("name: lib", "name: lib\ndescripton: x"))
    found = [(f["table"], f["file"], f["line"], f["code"]) for f in vesk.NativeDatabase.findings_of(str(lib))]
    assert found == [(None, "_vesk.md", 7, "schema-unknown-key"), (None, "_vesk.md", None, "view-error")]


# --- query and exec -------------------------------------------------------------------------------------

SQL = "SELECT path, year, tags FROM books ORDER BY year"


@pytest.mark.parametrize("fmt, expected", [
    ("csv", "path,year,tags\nemma.md,1815,\ndune.md,1965,sf;classic\n"),
    ("json", '[\n  {\n    "path": "emma.md",\n    "tags": null,\n    "year": 1815\n  },\n  {\n'
             '    "path": "dune.md",\n    "tags": [\n      "sf",\n      "classic"\n    ],\n    "year": 1965\n'
             '  }\n]\n'),
    ("jsonl", '{"path":"emma.md","tags":null,"year":1815}\n{"path":"dune.md","tags":["sf","classic"],'
              '"year":1965}\n'),
    ("markdown", "| path | year | tags |\n| --- | ---: | --- |\n| emma.md | 1815 |  |\n"
                 "| dune.md | 1965 | sf, classic |\n"),
    ("table", "path     year  tags       \n-------  ----  -----------\nemma.md  1815             \n"
              "dune.md  1965  sf, classic\n"),
])
def test_query_formats(lib, fmt, expected):
    r = run("--db", str(lib), "query", SQL, "--format", fmt, cwd=lib)
    assert (r.returncode, r.stdout, r.stderr) == (0, expected, "")


def test_query_defaults_and_empty_results(lib):
    # Not a terminal: CSV. From inside the database folder: no --db needed.
    assert run("query", "SELECT path FROM authors", cwd=lib).stdout == "path\nann.md\nbob.md\n"
    empty = "SELECT path, name FROM authors WHERE name = 'Zed'"
    assert run("query", empty, cwd=lib).stdout == "path,name\n"
    assert run("query", empty, "-f", "json", cwd=lib).stdout == "[]\n"
    assert run("query", empty, "-f", "jsonl", cwd=lib).stdout == ""
    assert run("query", empty, "-f", "table", cwd=lib).stdout == "No results.\n"
    # A table folder works on its own; --db may follow the command too.
    r = run("--db", "books", "query", "SELECT path FROM books WHERE year > 1900", cwd=lib)
    assert r.stdout == "path\ndune.md\n"
    r = run("query", "SELECT path FROM books WHERE year > 1900", "--db", "books", cwd=lib)
    assert r.stdout == "path\ndune.md\n"


def test_a_query_ends_quickly_with_every_line_written(lib, write, tmp_path):
    # The command leaves without freeing what it loaded, once its output is flushed: through a pipe, into a
    # file and into a reader that stops early, nothing is lost and nothing complains.
    for i in range(300):
        write(f"lib/authors/a{i:03}.md", f"---\nname: A{i}\n---\n")
    sql = "SELECT a.path, b.path FROM authors a JOIN authors b ON a.path <> b.path"
    buffered = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    r = subprocess.run([VESK, "query", "SELECT COUNT(*) AS n FROM authors"], cwd=lib, env=buffered,
                       capture_output=True, text=True)
    assert r.stdout == "n\n302\n"
    lines = run("query", sql, cwd=lib).stdout.splitlines()
    assert len(lines) == 1 + 302 * 301 and lines[-1] == "bob.md,ann.md"
    out = tmp_path / "out.csv"
    with open(out, "w") as f:
        subprocess.run([VESK, "query", sql], cwd=lib, stdout=f, check=True)
    assert out.read_text().splitlines() == lines
    r = subprocess.run(f"'{VESK}' query \"{sql}\" | head -1", shell=True, cwd=lib, capture_output=True,
                       text=True)
    assert (r.stdout, r.stderr) == ("a.path,b.path\n", "")


def test_the_command_starts_without_the_db_api(lib):
    # The DB-API and the typing machinery under it are a third of the command's start; a query has no use
    # for them, while vesk.connect still finds them.
    code = ("import sys, vesk.cli; assert vesk.cli.main(['query', 'SELECT COUNT(*) AS n FROM authors']) == 0; "
            "print(sorted({'typing', 'vesk.dbapi', 'vesk.dbtypes', 'tempfile'} & set(sys.modules))); "
            "import vesk; print(vesk.connect.__module__, vesk.Row.__module__)")
    r = subprocess.run([sys.executable, "-c", code], cwd=lib, capture_output=True, text=True)
    assert r.stdout.splitlines()[-2:] == ["[]", "vesk.dbapi vesk.dbtypes"], r.stderr


def test_exec_writes_and_dry_run(lib):
    r = run("exec", "UPDATE books SET year = 1816 WHERE path = 'emma.md'", cwd=lib)
    assert (r.returncode, r.stdout) == (0, "UPDATE 1\n")
    assert "year: 1816" in (lib / "books/emma.md").read_text()
    before = files(lib)
    r = run("exec", "--dry-run", "DELETE FROM authors WHERE path = 'ann.md' CASCADE", cwd=lib)
    assert (r.returncode, r.stdout) == (0, "DELETE authors/ann.md\nDELETE books/dune.md\n")
    assert "nothing was changed" in r.stderr
    r = run("exec", "--dry-run", "UPDATE books SET year = 1 WHERE year < 1900", cwd=lib)
    assert r.stdout == "UPDATE books/emma.md\n"
    assert files(lib) == before
    r = run("exec", "--dry-run", "INSERT INTO authors (name) VALUES ('Cy')", cwd=lib)
    assert r.returncode == 2 and "neither" in r.stderr
    r = run("exec", "INSERT INTO books (title, year) VALUES ('Cy', 2000)", cwd=lib)
    assert (r.returncode, r.stdout) == (0, "INSERT 1 (cy.md)\n")
    r = run("-q", "exec", "DELETE FROM books WHERE year > 0", cwd=lib)  # not a terminal: no question asked
    assert r.returncode == 0 and not (lib / "books/dune.md").exists()


def at_terminal(args, cwd, answer):
    """Runs vesk with a terminal as stdin (so it may ask) and `answer` typed into it."""
    import pty

    master, slave = pty.openpty()
    try:
        p = subprocess.Popen([VESK, *args], cwd=cwd, stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
        os.write(master, answer)
        out, err = p.communicate(timeout=60)
    finally:
        os.close(slave)
        os.close(master)
    return p.returncode, out, err


def test_exec_asks_before_a_big_change_at_a_terminal(lib, write):
    for i in range(10):
        write(f"lib/authors/a{i}.md", "---\nname: A\n---\n")
    before = files(lib)
    code, out, err = at_terminal(["exec", "UPDATE authors SET name = 'Z'"], lib, b"n\n")
    assert (code, out) == (1, "")
    assert err.startswith("This changes 12 records (authors/a0.md, authors/a1.md, authors/a2.md, ...). "
                          "Continue? [y/N] ")
    assert files(lib) == before
    assert at_terminal(["exec", "UPDATE authors SET name = 'Z'"], lib, b"y\n")[:2] == (0, "UPDATE 12\n")
    # A small change, or --yes, goes ahead without a question.
    assert at_terminal(["exec", "-y", "DELETE FROM authors WHERE name = 'Z'"], lib, b"")[:2] == (0, "DELETE 12\n")


@pytest.mark.parametrize("args, message", [
    (("query", "DELETE FROM books"), "vesk: error: query runs SELECT statements; use 'vesk exec' for changes"),
    (("query", "SELECT * FROM nowhere"), "vesk: error: Table 'nowhere' not found"),
    (("--db", "missing", "tables"), "vesk: error: no such folder: missing"),
    (("--db", "books/dune.md", "tables"), "vesk: error: not a folder: books/dune.md"),
    (("--db", "..", "tables"), "vesk: error: .. is not a vesk database or table folder (no _vesk.md)"),
    (("check", "nope.md"), "vesk: error: no such file or folder: nope.md"),
    (("frobnicate",), "vesk: error: argument COMMAND: invalid choice: 'frobnicate'"),
    (("query",), "vesk: error: the following arguments are required: SQL"),
    (("schema", "nowhere"), "vesk: error: "),
    (("init", "books"), "vesk: error: "),
])
def test_user_mistakes_are_one_line(lib, args, message):
    r = run(*args, cwd=lib)
    assert r.returncode == 2
    assert r.stderr.startswith(message) and r.stderr.count("\n") == 1, r.stderr
    assert "Traceback" not in r.stderr and r.stdout == ""


def test_a_parse_error_points_at_its_place(lib):
    sql = "SELECT path\nFROM books WHERE year >"
    r = run("query", sql, cwd=lib)
    lines = r.stderr.splitlines()
    assert r.returncode == 2 and lines[0].startswith("vesk: error: Query parse error: "), r.stderr
    assert lines[1:] == ["  FROM books WHERE year >", "  " + " " * len("FROM books WHERE year >") + "^"]


# --- check ----------------------------------------------------------------------------------------------


def test_check_database(broken, lib):
    r = run("check", cwd=broken)
    assert r.returncode == 1
    assert r.stdout.splitlines() == [
        "authors/nameless.md: missing-field: Missing required frontmatter field 'name'",
        "books/_vesk.md:7: schema-unknown-key: Unknown key 'requird' in frontmatter.author (ignored; did you "
        "mean 'required'?)",
        "books/odd.md:3: type-mismatch: Field 'year' expected int, got str",
        "books/ghost.md:2: fk-violation: author = 'nobody.md' not found in authors.path",
    ]
    assert r.stderr == "4 finding(s) in 4 file(s)\n"
    items = json.loads(run("--db", str(broken), "check", "--format", "json", cwd=broken.parent).stdout)
    assert items[3] == {"table": "books", "file": "lib/books/ghost.md", "line": 2, "field": "author",
                        "code": "fk-violation", "severity": "error",
                        "message": "author = 'nobody.md' not found in authors.path"}


def test_check_clean_and_table_folder(lib):
    assert (run("check", cwd=lib).returncode, run("check", cwd=lib).stdout) == (0, "")
    (lib / "books/odd.md").write_text("---\nyear: soon\n---\n# Odd\n")
    r = run("--db", "books", "check", cwd=lib)
    assert (r.returncode, r.stdout) == (1, "books/odd.md:2: type-mismatch: Field 'year' expected int, got str\n")


def test_check_given_files_like_pre_commit(broken):
    (broken / "README.md").write_text("# not a record\n")
    r = run("check", "books/odd.md", "books/dune.md", "README.md", cwd=broken)
    assert (r.returncode, r.stdout) == (1, "books/odd.md:3: type-mismatch: Field 'year' expected int, got str\n")
    # A foreign-key finding needs the whole database, and is still reported for the one file.
    r = run("check", "lib/books/ghost.md", cwd=broken.parent)
    assert r.stdout == "lib/books/ghost.md:2: fk-violation: author = 'nobody.md' not found in authors.path\n"
    assert run("check", "books/dune.md", "authors/ann.md", cwd=broken).returncode == 0
    # A changed schema file brings the findings of its whole table.
    r = run("check", "books/_vesk.md", cwd=broken)
    assert [line.split(":")[0] for line in r.stdout.splitlines()] == [
        "books/_vesk.md", "books/odd.md", "books/ghost.md"]


def test_pre_commit_hook_definition():
    text = (pathlib.Path(__file__).parents[2] / ".pre-commit-hooks.yaml").read_text()
    assert "id: vesk-check" in text and "entry: vesk check" in text


# --- the other commands ---------------------------------------------------------------------------------


def test_tables_schema_init(lib):
    (lib / "_vesk.md").write_text((lib / "_vesk.md").read_text().replace(
        "---\n", "---\nviews:\n  - name: old\n    query: SELECT path FROM books WHERE year < 1900\n", 1))
    assert run("tables", cwd=lib).stdout == "authors\nbooks\nold (view)\n"
    assert run("schema", "books", cwd=lib).stdout == (
        "table books  (primary key path, H1 required)\nfrontmatter:\n  author  string\n  year    int\n"
        "  tags    string[]\n  title   string\nsections:\n  Notes  markdown\n"
        "write: layout  (updates write the frontmatter anew)\n"
        "rules: reject_unknown_frontmatter, reject_unknown_sections, reject_duplicate_sections, "
        "require_frontmatter\n")
    assert json.loads(run("schema", "authors", "-f", "json", cwd=lib).stdout)["frontmatter"] == {
        "name": {"type": "string", "required": True}}
    r = run("init", "films", cwd=lib)
    assert r.returncode == 0 and (lib / "films/_vesk.md").is_file()
    assert "films" in run("tables", cwd=lib).stdout
    schema = vesk.load_schema(str(lib / "films"))
    assert schema["table"] == "films" and schema["frontmatter"]["status"]["enum"] == ["draft", "done"]
    (lib / "films/alien.md").write_text("---\nstatus: done\ntags: [sf]\n---\n# Alien\n\n## Notes\nx\n")
    assert run("check", cwd=lib).stdout == ""


def test_checksums_stamp_recover(lib):
    r = run("checksums", cwd=lib)
    assert r.returncode == 0 and r.stderr == "authors: 2 file(s) hashed\nbooks: 2 file(s) hashed\n"
    assert run("checksums", "--verify", cwd=lib).returncode == 0
    (lib / "books/emma.md").write_text("---\nauthor: bob.md\nyear: 1816\n---\n# Emma\n")
    r = run("checksums", "--verify", cwd=lib)
    assert (r.returncode, r.stdout) == (1, "books/emma.md\n")
    (lib / "books/plain.md").write_text("# No frontmatter\n")
    r = run("stamp", "books/dune.md", "books/plain.md", cwd=lib)
    assert r.returncode == 0 and "created:" in (lib / "books/dune.md").read_text()
    assert r.stderr.splitlines() == ["books/dune.md: created and modified set",
                                     "books/plain.md: no frontmatter block, left as it is"]
    r = run("recover", cwd=lib)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "nothing to recover\n")


def test_export(lib, tmp_path):
    out = tmp_path / "books.csv"
    r = run("export", "books", "-o", str(out), cwd=lib)
    assert r.returncode == 0 and out.read_text().splitlines()[0].startswith("path,")
    r = run("export", "--query", "SELECT path, year FROM books ORDER BY year", "-f", "jsonl", cwd=lib)
    assert r.stdout == '{"path":"emma.md","year":1815}\n{"path":"dune.md","year":1965}\n'
    assert run("export", cwd=lib).returncode == 2
    # Without pyarrow, Parquet is a one-line error that names the extra to install.
    code = ("import sys; sys.modules['pyarrow'] = None; from vesk.cli import main; "
            "sys.exit(main(['export', 'books', '-f', 'parquet', '-o', 'x.parquet']))")
    r = subprocess.run([sys.executable, "-c", code], cwd=lib, capture_output=True, text=True)
    assert (r.returncode, r.stderr) == (2, "vesk: error: Parquet export needs pyarrow: pip install 'vesk[arrow]'\n")


def test_export_parquet(lib, tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    out = tmp_path / "books.parquet"
    r = run("export", "--query", "SELECT path, year, tags FROM books ORDER BY year", "-f", "parquet", "-o",
            str(out), cwd=lib)
    assert r.returncode == 0, r.stderr
    table = pq.read_table(out)
    assert table.column("year").to_pylist() == [1815, 1965]
    assert table.column("tags").to_pylist() == [None, ["sf", "classic"]]


def test_shell_reads_statements(lib):
    script = ".tables\n.mode jsonl\nSELECT path\n  FROM authors\n  ORDER BY path;\n.mode nope\n" \
             "UPDATE authors SET name = 'Annie' WHERE path = 'ann.md';\nSELECT name FROM authors;\n.quit\n"
    r = run("shell", cwd=lib, stdin=script)
    assert r.stdout == ('authors\nbooks\n{"path":"ann.md"}\n{"path":"bob.md"}\nUPDATE 1\n'
                        '{"name":"Annie"}\n{"name":"Bob"}\n')
    assert r.stderr == "Error: unknown mode 'nope'; one of: table, csv, json, jsonl, markdown\n"
    assert r.returncode == 1


def test_python_dash_m(lib):
    r = subprocess.run([sys.executable, "-m", "vesk", "tables"], cwd=lib, capture_output=True, text=True)
    assert (r.returncode, r.stdout) == (0, "authors\nbooks\n")


# --- the examples of docs/cli.md ------------------------------------------------------------------------


def doc_examples():
    """Each `$ vesk ...` line of docs/cli.md's console blocks with the output printed under it."""
    text = (pathlib.Path(__file__).parents[2] / "docs/cli.md").read_text()
    examples, block = [], None
    for line in text.splitlines():
        if line.startswith("```console"):
            block = []
        elif line.startswith("```") and block is not None:
            examples += block
            block = None
        elif block is not None:
            if line.startswith("$ "):
                block.append([line[2:], []])
            elif block:
                block[-1][1].append(line)
    return examples


def test_docs_examples_run(tmp_path):
    kb = tmp_path / "kb"
    shutil.copytree(pathlib.Path(__file__).parents[2] / "examples/kb", kb)
    examples = doc_examples()
    assert len(examples) >= 10
    env = dict(os.environ, COLUMNS="100", PATH=os.path.dirname(VESK) + os.pathsep + os.environ["PATH"])
    for command, expected in examples:
        # In order, in the copy, with vesk as installed; stderr is folded in as a person sees it.
        r = subprocess.run(command, shell=True, cwd=kb, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, env=env)
        assert r.stdout.splitlines() == expected, command


# --- the command line as people type it -----------------------------------------------------------------


@pytest.mark.parametrize("args", [
    ("-f", "json", "--db", "books", "query", "SELECT path FROM books WHERE year > 1900"),
    ("query", "SELECT path FROM books WHERE year > 1900", "--db", "books", "-f", "json"),
    ("--db", "books", "-q", "query", "-f", "json", "SELECT path FROM books WHERE year > 1900"),
])
def test_options_before_or_after_the_command(lib, args):
    r = run(*args, cwd=lib)
    assert (r.returncode, r.stdout, r.stderr) == (0, '[\n  {\n    "path": "dune.md"\n  }\n]\n', "")


@pytest.mark.parametrize("args, message", [
    (("-f", "xml", "query", "SELECT 1"), "vesk: error: argument -f/--format: invalid choice: 'xml' for query "
                                          "(choose from table, csv, json, jsonl, markdown)"),
    (("-f", "json", "tables"), "vesk: error: tables takes no -f/--format"),
    (("-f", "parquet", "check"), "vesk: error: argument -f/--format: invalid choice: 'parquet' for check"),
])
def test_a_format_the_command_does_not_write(lib, args, message):
    r = run(*args, cwd=lib)
    assert r.returncode == 2 and r.stderr.startswith(message) and r.stderr.count("\n") == 1, r.stderr


def test_help_stands_on_its_own(lib):
    from vesk.cli import build_parser
    from vesk.manual import commands_of

    main_help = run("--help", cwd=lib).stdout
    assert "docs/cli.md" not in main_help and "before or after COMMAND" in main_help
    _, commands = commands_of(build_parser())
    for command in commands:
        text = run(command.name, "--help", cwd=lib).stdout
        examples = text.split("examples:\n", 1)[1].splitlines()
        assert len(examples) == 2 and all("vesk " in e for e in examples), command.name
        assert all(p.help for p in command.positionals), command.name


@pytest.mark.parametrize("sql, hint", [
    ("SELECT path FROM books WHERE title = \"Dune\"",
     "hint: text takes single quotes: 'Dune' (double quotes name a column)"),
    ("SELECT path FROM books WHERE year == 1965", "hint: SQL compares with a single '=', not '=='"),
])
def test_hints_for_classic_slips(lib, sql, hint):
    r = run("query", sql, cwd=lib)
    assert r.returncode == 2 and r.stderr.startswith("vesk: error: ")
    assert r.stderr.splitlines()[-1] == hint, r.stderr
    # A double-quoted name of a real column is no slip.
    assert run("query", 'SELECT "year" FROM books WHERE path = \'dune.md\'', cwd=lib).stdout == "year\n1965\n"


def test_schema_shows_every_setting(lib):
    (lib / "books/_vesk.md").write_text(
        "---\ntype: schema\ntable: books\nfrontmatter:\n  year:\n    type: int\nh1:\n  required: false\n"
        "  column: true\nintro: blurb\nwrite: preserve\nrecursive: true\nrules:\n  note_app_lists: true\n"
        "  require_frontmatter: false\n  reject_unknown_frontmatter: false\n---\n")
    r = run("schema", "books", cwd=lib)
    assert r.stdout == (
        "table books  (primary key path, H1 optional, shown as column h1)\nfrontmatter:\n  year  int\n"
        "intro: blurb  (the text between the title and the first section)\n"
        "recursive: true  (records in subfolders are read too)\n"
        "write: preserve  (updates edit only the lines they change)\n"
        "rules: reject_unknown_sections, reject_duplicate_sections, note_app_lists\n")
    data = json.loads(run("--db", "books", "schema", "-f", "json", cwd=lib).stdout)
    assert (data["h1_column"], data["intro"], data["write"], data["recursive"]) == (True, "blurb", "preserve", True)
    assert data["rules"]["require_frontmatter"] is False and data["rules"]["note_app_lists"] is True


AUTHORS_JSONL = '{"name":"Ann","path":"ann.md"}\n{"name":"Bob","path":"bob.md"}\n'


@pytest.mark.parametrize("args, code, out", [
    (("--db", "authors", "export", "-f", "jsonl"), 0, AUTHORS_JSONL),
    (("--db", "authors", "export", "authors", "-f", "jsonl"), 0, AUTHORS_JSONL),
    (("--db", "authors", "export", "books"), 2, ""),
])
def test_export_from_a_table_folder(lib, args, code, out):
    r = run(*args, cwd=lib)
    assert (r.returncode, r.stdout) == (code, out), r.stderr
    if code:
        assert r.stderr == "vesk: error: authors is the table 'authors', not 'books'\n"


def bash_complete(words, cwd):
    """What the bash completion script offers for the last of `words` (the command line typed so far)."""
    script = run("completion", "bash", cwd=cwd).stdout
    line = " ".join(f"'{w}'" for w in words)
    program = (f"{script}\nCOMP_WORDS=({line}); COMP_CWORD={len(words) - 1}; _vesk; "
               "printf '%s\\n' \"${COMPREPLY[@]}\"")
    env = dict(os.environ, PATH=os.path.dirname(VESK) + os.pathsep + os.environ["PATH"])
    r = subprocess.run(["bash", "-c", program], cwd=cwd, capture_output=True, text=True, env=env, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout.split()


@pytest.mark.parametrize("words, offered", [
    (["vesk", "sch"], ["schema"]),
    (["vesk", "query", "-f", ""], ["table", "csv", "json", "jsonl", "markdown"]),
    (["vesk", "-q", "export", "--form"], ["--format"]),
    (["vesk", "schema", "b"], ["books"]),
    (["vesk", "completion", ""], ["bash", "zsh", "fish"]),
    (["vesk", "--db", "aut"], ["authors"]),
])
def test_bash_completion(lib, words, offered):
    assert bash_complete(words, lib) == offered


def test_zsh_fish_completion_and_manual_name_every_command(lib):
    from vesk.cli import build_parser
    from vesk.manual import commands_of

    zsh = run("completion", "zsh", cwd=lib).stdout
    fish = run("completion", "fish", cwd=lib).stdout
    page = run("manpage", cwd=lib).stdout
    assert zsh.startswith("#compdef vesk\n") and page.startswith(".TH VESK 1 ")
    for command in commands_of(build_parser())[1]:
        assert f"        {command.name}) _arguments " in zsh
        assert f"__fish_use_subcommand -a {command.name} -d " in fish
        assert f'.SS "vesk {command.name} [OPTIONS]' in page
    if shutil.which("man"):
        shown = subprocess.run(["man", "-l", "-"], input=page, capture_output=True, text=True, timeout=60,
                               env=dict(os.environ, MANWIDTH="100", MANPAGER="cat", PAGER="cat"))
        assert "vesk shell [OPTIONS]" in shown.stdout and ".output [FILE]" in shown.stdout


@pytest.mark.parametrize("value, table", [
    ("Café ideas ☕", "v              path\n-------------  ----\nCafé ideas ☕  a.md\nx              b.md\n"),
    ("Cafe\u0301 ideas ☕", "v              path\n-------------  ----\nCafe\u0301 ideas ☕  a.md\n"
                           "x              b.md\n"),
    ("日本語", "v       path\n------  ----\n日本語  a.md\nx       b.md\n"),
    ("ＡＢ", "v     path\n----  ----\nＡＢ  a.md\nx     b.md\n"),
    ("😀 ok", "v      path\n-----  ----\n😀 ok  a.md\nx      b.md\n"),
    ("a\u200bb", "v   path\n--  ----\na\u200bb  a.md\nx   b.md\n"),
])
def test_table_output_lines_up_by_terminal_cells(write, tmp_path, value, table):
    write("t/_vesk.md", "---\ntype: schema\ntable: t\nfrontmatter:\n  v:\n    type: string\nh1:\n"
          "  required: false\n---\n")
    write("t/a.md", f"---\nv: {value}\n---\n")
    write("t/b.md", "---\nv: x\n---\n")
    r = run("--db", "t", "query", "SELECT v, path FROM t ORDER BY path", "-f", "table", cwd=tmp_path)
    assert (r.returncode, r.stdout) == (0, table), r.stdout


def test_schema_lines_up_wide_names(write, tmp_path):
    write("t/_vesk.md", "---\ntype: schema\ntable: t\nfrontmatter:\n  日付:\n    type: date\n  ab:\n    type: int\n"
          "sections:\n  Café:\n    required: false\n  メモ:\n    required: false\n---\n")
    lines = run("--db", "t", "schema", cwd=tmp_path).stdout.splitlines()
    assert lines[1:7] == ["frontmatter:", "  日付  date", "  ab    int", "sections:", "  Café  markdown",
                          "  メモ  markdown"]


def test_colour_at_a_terminal_only(lib, monkeypatch):
    from vesk.cli import Style

    class Tty:
        def isatty(self):
            return True

    monkeypatch.delenv("NO_COLOR", raising=False)
    monkeypatch.setenv("TERM", "xterm")
    assert Style(Tty()).on and not Style(io.StringIO()).on and Style(io.StringIO(), "always").on
    monkeypatch.setenv("NO_COLOR", "1")
    assert not Style(Tty()).on and not Style(Tty(), "never").on
    r = run("--color", "always", "query", "SELECT path FROM authors WHERE name = 'Ann'", "-f", "table", cwd=lib)
    assert r.stdout == "\033[1mpath  \033[0m\n\033[2m------\033[0m\nann.md\n"
    r = run("query", "SELEC 1", "--color", "always", cwd=lib)
    assert r.stderr.startswith("\033[1;31mvesk: error: \033[0mQuery parse error")
    assert "\n  \033[1;31m^\033[0m\n" in r.stderr
