"""The SQL constructs beyond the first dialect: what each returns, over rows and over a database."""

import pytest

from vesk import _native

BOOKS = [
    {"path": "a.md", "title": "Dune", "status": "read", "rating": 5, "genres": ["sf", "classic"]},
    {"path": "b.md", "title": "Emma", "status": "read", "rating": 4, "genres": ["classic"]},
    {"path": "c.md", "title": "  Solaris ", "status": "todo", "rating": None, "genres": ["sf"]},
    {"path": "d.md", "title": "Ulysses", "status": "todo", "rating": 2, "genres": []},
]


def run(sql, rows=BOOKS):
    out, columns = _native.execute_query_rows(sql, rows)
    return [tuple(r[c] for c in columns) for r in out]


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("SELECT DISTINCT status FROM t", [("read",), ("todo",)]),
        ("SELECT DISTINCT status FROM t ORDER BY status DESC LIMIT 1", [("todo",)]),
        ("SELECT COUNT(DISTINCT status), COUNT(status), SUM(DISTINCT rating) FROM t", [(2, 4, 11.0)]),
        ("SELECT path FROM t WHERE rating <> 5", [("b.md",), ("d.md",)]),
        ("SELECT path FROM t WHERE NOT (rating > 3)", [("d.md",)]),  # NULL rating: unknown, left out
        ("SELECT path FROM t WHERE NOT (rating > 3 AND status = 'read')", [("c.md",), ("d.md",)]),
        ("SELECT path FROM t WHERE NOT rating IS NULL AND NOT status = 'read'", [("d.md",)]),
        ("SELECT path FROM t WHERE rating NOT IN (5, 4)", [("d.md",)]),
        ("SELECT path FROM t WHERE rating NOT IN (5, NULL)", []),
        ("SELECT path FROM t WHERE rating BETWEEN 2 AND 4", [("b.md",), ("d.md",)]),
        ("SELECT path FROM t WHERE rating NOT BETWEEN 3 AND 4", [("a.md",), ("d.md",)]),
        ("SELECT path FROM t WHERE 'sf' IN genres", [("a.md",), ("c.md",)]),
        ("SELECT path FROM t WHERE 'sf' NOT IN genres", [("b.md",), ("d.md",)]),
        ("SELECT path FROM t ORDER BY path LIMIT 2 OFFSET 1", [("b.md",), ("c.md",)]),
        ("SELECT path FROM t ORDER BY path OFFSET 3", [("d.md",)]),
        ("SELECT COALESCE(rating, 0), IFNULL(rating, -1), NULLIF(rating, 5) FROM t",
         [(5, 5, None), (4, 4, 4), (0, -1, None), (2, 2, 2)]),
        ("SELECT LOWER(title), UPPER(status), LENGTH(title), LENGTH(genres) FROM t WHERE path = 'a.md'",
         [("dune", "READ", 4, 2)]),
        ("SELECT TRIM(title), LTRIM(title), SUBSTR(title, 3), SUBSTR(title, -4, 2) FROM t WHERE path = 'c.md'",
         [("Solaris", "Solaris ", "Solaris ", "ri")]),
        ("SELECT REPLACE(title, 'u', 'U'), ABS(0 - rating), ROUND(rating / 3.0, 2) FROM t WHERE path = 'a.md'",
         [("DUne", 5, 1.67)]),
        ("SELECT COUNT(rating) * 5, COUNT(*) + 1 FROM t WHERE rating > 100", [(0, 1)]),
        ("SELECT COALESCE(MAX(rating), 0) FROM t WHERE rating > 100", [(0,)]),
        ("SELECT path, FIRST_VALUE(path) OVER (PARTITION BY status ORDER BY path DESC), "
         "LAST_VALUE(path) OVER (PARTITION BY status ORDER BY path DESC), NTILE(3) OVER (ORDER BY path) FROM t",
         [("a.md", "b.md", "a.md", 1), ("b.md", "b.md", "a.md", 1), ("c.md", "d.md", "c.md", 2),
          ("d.md", "d.md", "c.md", 3)]),
        ("SELECT path FROM t WHERE status = 'read' UNION SELECT path FROM t WHERE rating > 3 ORDER BY path DESC",
         [("b.md",), ("a.md",)]),
        ("SELECT status FROM t WHERE rating > 3 UNION ALL SELECT status FROM t WHERE rating < 3",
         [("read",), ("read",), ("todo",)]),
        ("SELECT path, g FROM t CROSS JOIN UNNEST(genres) AS g WHERE g != 'classic'", [("a.md", "sf"), ("c.md", "sf")]),
        ("SELECT g, COUNT(*) AS n FROM t CROSS JOIN UNNEST(genres) g GROUP BY g ORDER BY g", [("classic", 2), ("sf", 2)]),
        ("SELECT path FROM t /* comment */ WHERE status = 'todo' -- the rest\n ORDER BY path", [("c.md",), ("d.md",)]),
    ],
)
def test_constructs(sql, expected):
    assert run(sql) == expected


def test_union_parts_must_agree_in_width():
    with pytest.raises(RuntimeError, match="UNION parts have different numbers of columns \\(1 and 2\\)"):
        run("SELECT path FROM t UNION SELECT path, title FROM t")


def test_database_constructs(blog):
    db = _native.NativeDatabase(str(blog))

    def q(sql):
        rows, columns = db.query(sql)
        return [tuple(r[c] for c in columns) for r in rows]

    assert q("SELECT DISTINCT author FROM posts ORDER BY author") == [("ann.md",), ("bob.md",)]
    assert q("SELECT p.path, a.name FROM posts AS p INNER JOIN authors AS a ON a.path = p.author "
             "WHERE a.name <> 'Ann'") == [("p3.md", "Bob")]
    assert len(q("SELECT a.path, t.path FROM authors a CROSS JOIN tags t")) == 4
    assert q("SELECT p.path, tag FROM posts p CROSS JOIN UNNEST(p.tags) AS tag JOIN tags t ON t.path = tag "
             "WHERE t.label = 'Y' ORDER BY p.path") == [("p1.md", "y.md"), ("p3.md", "y.md")]
    assert q("SELECT name FROM authors UNION SELECT label FROM tags ORDER BY name") == [
        ("Ann",), ("Bob",), ("X",), ("Y",)]
    assert q("SELECT path FROM authors WHERE EXISTS (SELECT 1 FROM posts WHERE author = 'bob.md') "
             "AND NOT EXISTS (SELECT 1 FROM tags WHERE label = 'Z')") == [("ann.md",), ("bob.md",)]
    assert q("SELECT path FROM posts WHERE 'y.md' IN tags ORDER BY path") == [("p1.md",), ("p3.md",)]
    db.execute("CREATE VIEW tagged AS SELECT path, tag FROM posts CROSS JOIN UNNEST(tags) AS tag")
    assert q("SELECT tag, COUNT(*) AS n FROM tagged GROUP BY tag ORDER BY tag") == [("x.md", 1), ("y.md", 2)]


def test_unknown_columns_are_named_with_a_suggestion(blog):
    db = _native.NativeDatabase(str(blog))
    for sql, name, hint in [
        ("SELECT nam FROM authors", "nam", "name"),
        ("SELECT path FROM authors WHERE nme = 'Ann'", "nme", "name"),
        ("SELECT path FROM posts ORDER BY athor", "athor", "author"),
        ("SELECT COUNT(DISTINCT autor) FROM posts", "autor", "author"),
    ]:
        with pytest.raises(RuntimeError, match=f"^Query execution error: Unknown column '{name}' \\(did you mean '{hint}'\\?\\)$"):
            db.query(sql)
    # Names the query gives, keys of rows, dict prefixes and the table's own label are known; an aggregate
    # anywhere in an item is computed.
    assert db.query("SELECT name AS n FROM authors ORDER BY n")[0][0] == {"n": "Ann"}
    assert db.query("SELECT a.name FROM authors a") == ([{"a.name": "Ann"}, {"a.name": "Bob"}], ["a.name"])
    rows, _ = db.query("SELECT author, CASE WHEN 1 = 1 THEN COUNT(path) END AS c FROM posts GROUP BY author")
    assert [r["c"] for r in rows] == [2, 1]
    for sql, message in [
        ("SELECT x.name FROM authors a", "Unknown column 'x.name'"),
        ("SELECT a.nme FROM authors a", "Unknown column 'a.nme' \\(did you mean 'a.name'\\?\\)"),
        ("SELECT name FROM authors a JOIN posts p ON p.author = a.path WHERE p.athor = 'x'",
         "Unknown column 'p.athor' \\(did you mean 'p.author'\\?\\)"),
        ("SELECT path FROM authors a JOIN posts p ON p.author = a.path", "Ambiguous column 'path': qualify it as a.path or p.path"),
        ("SELECT name AS n FROM authors WHERE n = 'Ann'", "'n' names a result column"),
    ]:
        with pytest.raises(RuntimeError, match=message):
            db.query(sql)
    # In a join an unqualified name reads the one table that has it.
    assert db.query("SELECT name, p.path FROM authors a JOIN posts p ON p.author = a.path ORDER BY p.path")[0] == [
        {"name": "Ann", "p.path": "p1.md"}, {"name": "Ann", "p.path": "p2.md"}, {"name": "Bob", "p.path": "p3.md"}]
    # Rows from Python have no schema: unknown names stay NULL.
    assert run("SELECT ratin FROM t") == [(None,)] * 4


def test_unknown_columns_in_a_table_folder(notes_table):
    table = _native.NativeTable(str(notes_table))
    with pytest.raises(RuntimeError, match="^Query execution error: Unknown column 'statu' \\(did you mean 'status'\\?\\)$"):
        table.query("SELECT path FROM notes WHERE statu = 'open'")
    # Schema fields and sections are known, whether or not a row holds them.
    assert table.query("SELECT tags, Summary FROM notes ORDER BY path")[1] == ["tags", "Summary"]
