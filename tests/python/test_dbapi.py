"""vesk.connect: parameters bound as literals by the engine, and the DB-API habits that matter."""

import datetime as dt

import pytest

import vesk
from vesk import _native, errors

SCHEMA = (
    "---\ntype: schema\ntable: items\nfrontmatter:\n  name: {type: string}\n  n: {type: int}\n"
    "  x: {type: float}\n  title: {type: string}\n  ok: {type: bool}\n  due: {type: date}\n  at: {type: datetime}\n"
    "h1:\n  required: false\n---\n"
)


@pytest.fixture
def shop(write, tmp_path):
    write("shop/_vesk.md", "---\ntype: database\nname: shop\n---\n")
    write("shop/items/_vesk.md", SCHEMA)
    write("shop/items/a.md", "---\nname: O'Brien\nn: 1\nx: 1.5\nok: true\ndue: 2024-01-02\nat: 2024-01-02T10:00:00\n---\n")
    write("shop/items/b.md", "---\nname: Bob\nn: 2\nx: 2.5\nok: false\ndue: 2024-03-04\n---\n")
    return tmp_path / "shop"


# (condition, parameters, matching paths): every parameter type, positional and named.
PARAMETER_CASES = [
    ("name = ?", ["O'Brien"], ["a.md"]),
    ("name = :who", {"who": "Bob"}, ["b.md"]),
    ("n = ?", (2,), ["b.md"]),
    ("n >= :low AND n <= :high", {"low": 1, "high": 1}, ["a.md"]),
    ("x > ?", [2.0], ["b.md"]),
    ("ok = ?", [True], ["a.md"]),
    ("ok = :no", {"no": False}, ["b.md"]),
    ("due = ?", [dt.date(2024, 1, 2)], ["a.md"]),
    ("at = ?", [dt.datetime(2024, 1, 2, 10, 0, 0)], ["a.md"]),
    ("due > ?", ["2024-02-01"], ["b.md"]),
    ("name = ?", [None], []),
    ("name IN (?, ?)", ["Bob", "O'Brien"], ["a.md", "b.md"]),
    ("name LIKE ?", ["O%"], ["a.md"]),
    ("n + ? = 3", [1], ["b.md"]),
    # A parenthesis first read as a condition, then again as an expression, binds its values once.
    ("(n + ?) * 2 = ?", [1, 6], ["b.md"]),
    # Text that looks like SQL or like a placeholder stays one literal value.
    ("name = ?", ["x' OR '1'='1"], []),
    ("name = ?", ["Bob' --"], []),
    ("name = ?", ["?"], []),
    ("name = '?' OR name = ?", ["Bob"], ["b.md"]),
]


@pytest.mark.parametrize("where, params, paths", PARAMETER_CASES)
def test_parameters_bind_as_literals(shop, where, params, paths):
    with vesk.connect(shop) as conn:
        rows = conn.execute(f"SELECT path FROM items WHERE {where} ORDER BY path", params).fetchall()
    assert [r[0] for r in rows] == paths


def test_written_parameters_read_back_exactly(shop):
    tricky = "'); DROP VIEW v; -- :name ? \\ \"q\""
    with vesk.connect(shop) as conn:
        cur = conn.execute(
            "INSERT INTO items (title, name, n, x, ok, due, at) VALUES (?, ?, ?, ?, ?, ?, ?)",
            ["New one", tricky, -(2**63), 0.1, True, dt.date(2025, 5, 6), dt.datetime(2025, 5, 6, 7, 8, 9)],
        )
        assert cur.rowcount == 1 and cur.lastrowid and cur.lastrowid.endswith(".md")
        row = conn.execute("SELECT name, n, x, ok, due, at FROM items WHERE path = ?", [cur.lastrowid]).fetchone()
        assert row == (tricky, -(2**63), 0.1, True, dt.date(2025, 5, 6), dt.datetime(2025, 5, 6, 7, 8, 9))
        cur = conn.execute("UPDATE items SET name = :v WHERE n = :n", {"v": "a'b", "n": 2})
        assert cur.rowcount == 1 and cur.message == "UPDATE 1"
        assert conn.execute("SELECT path FROM items WHERE name = ?", ["a'b"]).fetchall() == [("b.md",)]


# (sql, params, error class, message part)
BINDING_ERRORS = [
    ("SELECT path FROM items WHERE n = ?", [], errors.QueryParseError,
     "Not enough parameters: the statement has 1 placeholder but 0 parameters were given"),
    ("SELECT path FROM items WHERE n = ? AND x = ?", [1], errors.QueryParseError,
     "Not enough parameters: the statement has 2 placeholders but 1 parameter was given"),
    ("SELECT path FROM items WHERE n = ?", [1, 2], errors.QueryParseError,
     "Too many parameters: the statement has 1 placeholder but 2 parameters were given"),
    ("SELECT path FROM items WHERE n = :n", {}, errors.QueryParseError, "No value supplied for parameter :n"),
    ("SELECT path FROM items WHERE n = ? AND x = :x", [1], errors.QueryParseError, "Cannot mix"),
    ("SELECT path FROM items WHERE n = ?", [b"x"], TypeError, "parameter 1: unsupported type bytes"),
    ("SELECT path FROM items WHERE n = ?", [2**64], ValueError, "parameter 1: int out of the 64-bit range"),
    ("SELECT path FROM items LIMIT ?", ["1"], errors.QueryParseError, "LIMIT parameter"),
    ("SELECT path FROM items WHERE n = ?", "1", TypeError, "parameters must be a sequence"),
    ("CREATE VIEW v AS SELECT path FROM items WHERE n = ?", [1], errors.QueryParseError,
     "CREATE VIEW cannot take parameters"),
]


@pytest.mark.parametrize("sql, params, cls, message", BINDING_ERRORS)
def test_parameter_mistakes_are_clear_errors(shop, sql, params, cls, message):
    with vesk.connect(shop) as conn, pytest.raises(cls, match=message.replace("(", r"\(")):
        conn.execute(sql, params)


def test_placeholders_only_exist_where_parameters_are_bound(shop):
    db = _native.NativeDatabase(str(shop))
    # Without parameters a stray "?" is skipped as it always was; with them it is a placeholder.
    assert db.query("SELECT path FROM items ? ORDER BY path")[0] == [{"path": "a.md"}, {"path": "b.md"}]
    with pytest.raises(errors.QueryParseError):
        db.query_params("SELECT path FROM items ? ORDER BY path", [])
    assert db.query_params("SELECT path FROM items LIMIT ?", [1])[0] == [{"path": "a.md"}]
    assert db.execute_params("DELETE FROM items WHERE n = ?", [1]) == "DELETE 1"
    table = _native.NativeTable(str(shop / "items"))
    assert table.query_params("SELECT path FROM items WHERE n = :n", {"n": 2}) == ([{"path": "b.md"}], ["path"])
    assert table.execute_params("UPDATE items SET x = ? WHERE n = ?", [9.5, 2]) == "UPDATE 1"


def test_cursor_lifecycle(shop):
    conn = vesk.connect(shop)
    cur = conn.cursor()
    assert cur.description is None and cur.rowcount == -1 and cur.fetchone() is None
    cur.execute("SELECT path, n FROM items ORDER BY path")
    assert [d[0] for d in cur.description] == ["path", "n"] and cur.rowcount == 2
    assert cur.fetchone() == ("a.md", 1)
    assert cur.fetchmany(5) == [("b.md", 2)] and cur.fetchall() == [] and cur.fetchone() is None
    assert list(cur.execute("SELECT n FROM items ORDER BY n")) == [(1,), (2,)]
    cur.arraysize = 1
    assert cur.execute("SELECT n FROM items ORDER BY n").fetchmany() == [(1,)]
    cur.close()
    with pytest.raises(errors.InterfaceError):
        cur.fetchall()
    with pytest.raises(errors.InterfaceError):
        cur.execute("SELECT n FROM items")
    other = conn.cursor()
    conn.commit()
    with pytest.raises(vesk.dbapi.NotSupportedError):
        conn.rollback()
    conn.close()
    assert conn.closed and "closed" in repr(conn)
    for use in (other.fetchone, conn.cursor, lambda: other.execute("SELECT n FROM items")):
        with pytest.raises(errors.InterfaceError):
            use()


def test_executemany_and_row_factory(shop):
    with vesk.connect(str(shop)) as conn:
        cur = conn.executemany("INSERT INTO items (title, name, n) VALUES (?, ?, ?)", [("C", "c", 3), ("D", "d", 4)])
        assert cur.rowcount == 2
        conn.row_factory = lambda cursor, row: dict(zip([d[0] for d in cursor.description], row))
        assert conn.execute("SELECT name FROM items WHERE n > ? ORDER BY n", [2]).fetchall() == [
            {"name": "c"}, {"name": "d"}]
        with pytest.raises(errors.InterfaceError):
            conn.executemany("SELECT n FROM items WHERE n = ?", [[1]])


def test_connect_to_a_table_folder_and_to_nothing(shop, tmp_path):
    with vesk.connect(shop / "items") as conn:
        assert isinstance(conn.handle(), _native.NativeTable)
        assert conn.execute("SELECT COUNT(*) AS k FROM items WHERE ok = ?", [True]).fetchone() == (1,)
    (tmp_path / "empty").mkdir()
    # (path, class, the built-in it also is, message part)
    cases = [
        (tmp_path / "nowhere" / "x", errors.FolderNotFoundError, FileNotFoundError, "No such database or table folder"),
        (shop / "items" / "a.md", errors.NotAFolderError, NotADirectoryError, "Not a folder"),
        (tmp_path / "empty", errors.DatabaseConfigError, ValueError, "empty"),
    ]
    for path, cls, builtin, message in cases:
        with pytest.raises(cls) as info:
            vesk.connect(path)
        assert isinstance(info.value, builtin) and isinstance(info.value, vesk.DatabaseError)
        assert message in str(info.value)
        if isinstance(info.value, OSError):
            assert isinstance(info.value, vesk.OperationalError) and info.value.filename == str(path)


def test_dataframes(shop):
    pd = pytest.importorskip("pandas")
    with vesk.connect(shop) as conn:
        frame = conn.to_pandas("SELECT path, n FROM items ORDER BY path")
        assert isinstance(frame, pd.DataFrame) and list(frame.columns) == ["path", "n"]
        assert frame["n"].tolist() == [1, 2]


def test_arrow(shop):
    pa = pytest.importorskip("pyarrow")
    with vesk.connect(shop) as conn:
        table = conn.to_arrow("SELECT path, n FROM items ORDER BY path")
        assert isinstance(table, pa.Table) and table.column_names == ["path", "n"]


def test_description_type_codes(shop):
    with vesk.connect(shop) as conn:
        cur = conn.execute("SELECT path, name, n, x, ok, due, at, title, n * 2 AS twice FROM items ORDER BY path")
        codes = [d[1] for d in cur.description]
    assert codes == ["path", "string", "int", "float", "bool", "date", "datetime", None, "int"]
    assert all(len(d) == 7 and d[2:] == (None,) * 5 for d in cur.description)
    # (type object, the codes it equals)
    expected = {vesk.STRING: {"path", "string"}, vesk.NUMBER: {"int", "float", "bool"},
                vesk.DATETIME: {"date", "datetime"}, vesk.ROWID: {"path"}, vesk.BINARY: set()}
    for type_object, equal in expected.items():
        assert {c for c in codes + ["string[]", "dict"] if c == type_object} == equal, type_object
        assert {c for c in codes if c != type_object} == set(codes) - equal
    assert vesk.Date(2024, 1, 2) == dt.date(2024, 1, 2) and vesk.Timestamp(2024, 1, 2) == dt.datetime(2024, 1, 2)
    assert vesk.DateFromTicks(0) == dt.date.fromtimestamp(0)
    assert vesk.TimestampFromTicks(0) == dt.datetime.fromtimestamp(0)


def test_row_factory_row(shop):
    import pickle
    import sqlite3

    with vesk.connect(shop) as conn:
        for factory in (vesk.Row, sqlite3.Row):
            conn.row_factory = factory
            rows = conn.execute("SELECT path, n AS Count FROM items ORDER BY path").fetchall()
            a, b = rows
            assert isinstance(a, vesk.Row) and isinstance(a, tuple)
            assert a[0] == a["path"] == a["PATH"] == "a.md" and a["count"] == a["Count"] == a[-1] == 1
            assert a.keys() == ["path", "Count"] and dict(a) == {"path": "a.md", "Count": 1}
            assert len(a) == 2 and list(a) == ["a.md", 1] and a[0:1] == ("a.md",)
            path, count = b
            assert (path, count) == ("b.md", 2) and repr(b) == "vesk.Row(path='b.md', Count=2)"
            with pytest.raises(IndexError, match="No column named 'nope'; the row has path, Count"):
                a["nope"]
            with pytest.raises(IndexError):
                a[2]
        again = conn.execute("SELECT path, n AS Count FROM items WHERE path = ?", ["a.md"]).fetchone()
        other = conn.execute("SELECT path, n FROM items WHERE path = ?", ["a.md"]).fetchone()
        # Equal rows hash alike; rows of other columns differ even with the same values.
        assert again == a and hash(again) == hash(a) and len({a, again, b}) == 2
        assert other != a and other == ("a.md", 1) and not (other == a)
        assert pickle.loads(pickle.dumps(a)) == a and pickle.loads(pickle.dumps(a)).keys() == a.keys()
        cur = conn.execute("SELECT path FROM items ORDER BY path")
        assert vesk.Row(cur, ("z.md",))["path"] == "z.md"
        conn.row_factory = None
        assert type(conn.execute("SELECT path FROM items").fetchone()) is tuple


# A program written against sqlite3's DB-API; it runs on vesk once the import and the path change.
SQLITE_STYLE = """
import {module} as db

conn = db.connect({path!r})
conn.row_factory = db.Row
cur = conn.cursor()
cur.executemany("INSERT INTO notes (title, status, priority) VALUES (?, ?, ?)",
                [("Alpha", "open", 2), ("Beta", "done", 1), ("Gamma", "open", 3)])
print("inserted", cur.rowcount)
conn.commit()
try:
    cur.execute("INSERT INTO notes (title, status, priority) VALUES (?, ?, ?)", ("Delta", "bogus", 4))
except db.IntegrityError:
    print("refused a status that is not allowed")
try:
    cur.execute("SELECT title FROM notes WHERE status = ? AND priority = ?", ("open",))
except db.ProgrammingError:
    print("refused a missing parameter")
except db.Error as e:
    print("wrong class", type(e).__mro__)
cur.execute("UPDATE notes SET priority = :p WHERE title = :t", {{"p": 5, "t": "Beta"}})
print("updated", cur.rowcount)
cur.execute("SELECT title, priority FROM notes WHERE status = ? ORDER BY priority DESC", ("open",))
print([d[0] for d in cur.description])
for row in cur:
    print(row["title"], row[1], row.keys(), tuple(row))
one = cur.execute("SELECT COUNT(*) AS n FROM notes").fetchone()
print("count", one["n"], cur.fetchone())
print([tuple(r) for r in cur.execute("SELECT title FROM notes ORDER BY title").fetchmany(2)])
conn.close()
"""


def test_a_sqlite3_program_runs_after_changing_the_import_and_the_path(tmp_path, write, capsys):
    import sqlite3

    lite = sqlite3.connect(tmp_path / "notes.db")
    lite.execute("CREATE TABLE notes (title TEXT NOT NULL, status TEXT CHECK (status IN ('open', 'done')),"
                 " priority INTEGER)")
    lite.close()
    write("kb/_vesk.md", "---\ntype: database\nname: kb\n---\n")
    write("kb/notes/_vesk.md", "---\ntype: schema\ntable: notes\nfrontmatter:\n  title: {type: string}\n"
          "  status: {type: string, enum: [open, done]}\n  priority: {type: int}\nh1:\n  required: false\n---\n")
    outputs = []
    for module, path in (("sqlite3", tmp_path / "notes.db"), ("vesk", tmp_path / "kb")):
        exec(SQLITE_STYLE.format(module=module, path=str(path)), {})
        outputs.append(capsys.readouterr().out)
    assert outputs[0] == outputs[1]
    assert "refused a status" in outputs[1] and "refused a missing parameter" in outputs[1]
