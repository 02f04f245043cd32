"""The added constructs against Python's sqlite3 on random small tables, inside the region where the two
dialects agree; then a table of the rules where this dialect means something else on purpose.

The region of agreement, as these tests generate it:
- columns hold one kind each: small integers (-3..3) or short lower-case ASCII texts (letters and spaces),
  either of them possibly NULL; no floats (SUM and AVG are floats here), no dates, lists or dicts;
- every ordered result is ordered by a unique id as well, and by columns without NULL (NULL sorts last
  here, first in SQLite); unordered results compare as multisets;
- texts are never empty (GROUP BY puts NULL and '' in one group); IN lists hold no negative numbers (a
  list takes plain literals);
- LIKE runs over ASCII texts only; SUM, AVG, ROUND and window frames are left out (their differences are
  in the table below).
"""

import pathlib
import sqlite3
import tempfile

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from vesk import _native

ints = st.one_of(st.none(), st.integers(-3, 3))
texts = st.one_of(st.none(), st.text(alphabet="ab c", min_size=1, max_size=4))
tables = st.lists(st.tuples(ints, ints, texts), max_size=8)

# {v} is a small integer literal, {w} another one, {p} a non-negative one, {t} a short text literal.
QUERIES = [
    ("SELECT DISTINCT a FROM t", False),
    ("SELECT DISTINCT a, s FROM t", False),
    ("SELECT id FROM t WHERE a <> {v}", False),
    ("SELECT id FROM t WHERE NOT (a > {v})", False),
    ("SELECT id FROM t WHERE NOT (a > {v} AND s = {t})", False),
    ("SELECT id FROM t WHERE NOT (a > {v} OR b < {w})", False),
    ("SELECT id FROM t WHERE NOT a IS NULL AND NOT b = {w}", False),
    ("SELECT id FROM t WHERE a NOT IN ({p}, 1)", False),
    ("SELECT id FROM t WHERE a NOT IN ({p}, NULL)", False),
    ("SELECT id FROM t WHERE s NOT IN ({t}, 'a')", False),
    ("SELECT id FROM t WHERE a BETWEEN {v} AND {w}", False),
    ("SELECT id FROM t WHERE a NOT BETWEEN {v} AND {w}", False),
    ("SELECT id FROM t WHERE a BETWEEN b AND {w}", False),
    ("SELECT id FROM t WHERE a IS NOT NULL ORDER BY a, id LIMIT 3 OFFSET 2", True),
    ("SELECT id FROM t WHERE b IS NOT NULL ORDER BY b DESC, id LIMIT 2 OFFSET {n}", True),
    ("SELECT DISTINCT a FROM t WHERE a IS NOT NULL ORDER BY a DESC LIMIT 2 OFFSET 1", True),
    ("SELECT COUNT(DISTINCT a), COUNT(DISTINCT s), COUNT(a), MIN(DISTINCT b), MAX(DISTINCT b) FROM t", False),
    ("SELECT s, COUNT(DISTINCT a) FROM t GROUP BY s", False),
    ("SELECT a FROM t UNION SELECT b FROM t", False),
    ("SELECT a, s FROM t WHERE a > {v} UNION ALL SELECT b, s FROM t WHERE b < {w}", False),
    ("SELECT a FROM t WHERE a IS NOT NULL UNION SELECT b FROM t WHERE b IS NOT NULL ORDER BY a LIMIT 3", True),
    ("SELECT id, COALESCE(a, b, {v}), IFNULL(s, {t}), NULLIF(a, {w}) FROM t", False),
    ("SELECT id, LOWER(s), UPPER(s), LENGTH(s), TRIM(s), LTRIM(s), RTRIM(s) FROM t", False),
    ("SELECT id, SUBSTR(s, {v}), SUBSTR(s, {v}, {w}), REPLACE(s, 'a', {t}) FROM t", False),
    ("SELECT id, ABS(a), ABS(a - b) FROM t", False),
    # An item reads the row's own columns, not another item's value under the same name.
    ("SELECT id, a + 1 AS a, a * 2 AS m, UPPER(s) AS s, s AS r FROM t", False),
    ("SELECT COUNT(a) * 5, COUNT(*) + {v} FROM t WHERE a > 100", False),
    ("SELECT id, NTILE(3) OVER (ORDER BY id), FIRST_VALUE(a) OVER (PARTITION BY s ORDER BY id) FROM t", False),
    # Expressions in every predicate position, and the three-valued NOT over them.
    ("SELECT id FROM t WHERE LOWER(s) IS NULL", False),
    ("SELECT id FROM t WHERE a + b IS NOT NULL", False),
    ("SELECT id FROM t WHERE a + 0 IN ({p}, 1)", False),
    ("SELECT id FROM t WHERE NOT (a IN ({p}, NULL))", False),
    ("SELECT id FROM t WHERE NOT (a + b IN ({p}, NULL))", False),
    ("SELECT id FROM t WHERE a - b NOT IN ({p}, 2)", False),
    ("SELECT id FROM t WHERE UPPER(s) LIKE 'A%'", False),
    ("SELECT id FROM t WHERE TRIM(s) NOT LIKE '%b%'", False),
    ("SELECT id, CASE WHEN a IN (1, 2) THEN 'x' WHEN LOWER(s) IS NULL THEN 'y' ELSE 'z' END FROM t", False),
    ("SELECT id FROM t WHERE a BETWEEN b - 1 AND {w}", False),
    # Aggregates inside CASE and HAVING, windows inside expressions.
    ("SELECT s, CASE WHEN COUNT(*) > 1 THEN 'many' ELSE 'one' END FROM t WHERE s IS NOT NULL GROUP BY s", False),
    ("SELECT s, COUNT(*) AS n FROM t WHERE s IS NOT NULL GROUP BY s HAVING n > 1", False),
    ("SELECT s FROM t WHERE s IS NOT NULL GROUP BY s HAVING COUNT(*) > 1 AND MAX(a) IS NOT NULL", False),
    ("SELECT s, MAX(a) - MIN(a) FROM t WHERE s IS NOT NULL GROUP BY s ORDER BY COUNT(*) DESC, s", True),
    # GROUP BY an alias of the list, where no column has the name; a column of the name wins.
    ("SELECT LENGTH(s) AS q, COUNT(*) FROM t GROUP BY q", False),
    ("SELECT a + b AS q, s, MAX(id) FROM t GROUP BY q, s", False),
    ("SELECT -a AS a, COUNT(*) FROM t GROUP BY a", False),
    ("SELECT id, ROW_NUMBER() OVER (ORDER BY id) * 2 + {v} FROM t", False),
    # Qualified names, and subqueries over the same rows.
    ("SELECT t.id FROM t WHERE t.a > {v}", False),
    ("SELECT x.id, x.s FROM t AS x WHERE x.a IS NOT NULL", False),
    ("SELECT id FROM t WHERE a IN (SELECT b FROM t WHERE b IS NOT NULL)", False),
    ("SELECT id FROM t WHERE a NOT IN (SELECT b FROM t WHERE b > {v})", False),
    ("SELECT id FROM t WHERE EXISTS (SELECT 1 FROM t WHERE a > {v})", False),
    ("SELECT id FROM t WHERE NOT EXISTS (SELECT a FROM t WHERE a > {v} ORDER BY a LIMIT 2 OFFSET {n})", False),
    ("SELECT id FROM t WHERE EXISTS (SELECT a FROM t WHERE a > {v} LIMIT 0)", False),
    ("SELECT id FROM t WHERE EXISTS (SELECT s, COUNT(*) FROM t WHERE a > {v} GROUP BY s)", False),
    # LIKE patterns of letters of either case, spaces, '%' and '_', the empty one among them.
    ("SELECT id FROM t WHERE s LIKE {l}", False),
    ("SELECT id FROM t WHERE s NOT LIKE {l}", False),
    ("SELECT id FROM t WHERE UPPER(s) LIKE {l}", False),
]

# Over tables long enough for the hash sets of IN (SELECT ...) and for a top-k that keeps fewer rows than
# it sorts; {tie} is empty here and ", id" for SQLite, whose order of ties is unspecified: a sort here keeps
# rows that tie in their order.
LONG_QUERIES = [
    "SELECT id FROM t WHERE a IN (SELECT b FROM t)",
    "SELECT id FROM t WHERE a NOT IN (SELECT b FROM t)",
    "SELECT id FROM t WHERE a NOT IN (SELECT b FROM t WHERE b IS NOT NULL)",
    "SELECT id FROM t WHERE NOT (a IN (SELECT b FROM t WHERE b > {v}))",
    "SELECT id FROM t WHERE s IN (SELECT s FROM t WHERE a > {v})",
    "SELECT id FROM t WHERE s NOT IN (SELECT s FROM t WHERE a > {v} AND s IS NOT NULL)",
    "SELECT id, a FROM t WHERE a IS NOT NULL ORDER BY a{tie} LIMIT {n}",
    "SELECT id, s FROM t WHERE s IS NOT NULL ORDER BY s DESC{tie} LIMIT {n} OFFSET {v2}",
    "SELECT id FROM t WHERE a IS NOT NULL AND b IS NOT NULL ORDER BY a DESC, b{tie} LIMIT 3 OFFSET {n}",
    "SELECT id FROM t WHERE a IS NOT NULL AND b IS NOT NULL ORDER BY a - b{tie} LIMIT {n}",
    "SELECT a, s FROM t WHERE a > {v} UNION ALL SELECT b, s FROM t WHERE s IS NOT NULL",
    "SELECT x FROM (SELECT a AS x FROM t UNION ALL SELECT b FROM t) WHERE x IS NOT NULL ORDER BY x LIMIT {n}",
]


# Nested queries compute only the columns their reader reads; what the reader gets must not change. The
# traps: rows compared whole (DISTINCT, UNION), aggregates that make one row, ORDER BY and LIMIT inside,
# windows, and columns read only by the outer WHERE, ORDER BY, GROUP BY or HAVING or by the query's own.
NESTED = [
    ("SELECT COUNT(*) FROM (SELECT id, a FROM t UNION ALL SELECT id, b FROM t)", False),
    ("SELECT COUNT(*) FROM (SELECT a FROM t UNION SELECT b FROM t)", False),
    ("SELECT COUNT(*) FROM (SELECT a, s FROM t UNION ALL SELECT b, s FROM t UNION SELECT a, s FROM t)", False),
    ("SELECT COUNT(*) FROM (SELECT DISTINCT a, s FROM t UNION ALL SELECT b, s FROM t)", False),
    ("SELECT COUNT(*) FROM (SELECT DISTINCT a, s FROM t)", False),
    ("SELECT COUNT(*), COUNT(x) FROM (SELECT id, a AS x FROM t UNION ALL SELECT b, id FROM t)", False),
    ("SELECT COUNT(*) FROM (SELECT COUNT(*) AS n, MAX(a) FROM t WHERE a > {v})", False),
    ("SELECT COUNT(*) FROM (SELECT s, COUNT(*) FROM t GROUP BY s)", False),
    ("SELECT s FROM (SELECT s, COUNT(*) AS n FROM t WHERE s IS NOT NULL GROUP BY s HAVING n > 1)", False),
    ("SELECT s FROM (SELECT s, MAX(a) AS m FROM t WHERE a + LENGTH(s) IS NOT NULL GROUP BY s "
     "ORDER BY m DESC, s LIMIT 2)",
     False),
    ("SELECT id FROM (SELECT id, -a AS x FROM t WHERE a IS NOT NULL ORDER BY x, id LIMIT {n})", False),
    ("SELECT x FROM (SELECT id, a AS x FROM t ORDER BY id DESC LIMIT {n} OFFSET 1)", False),
    ("SELECT id FROM (SELECT id, a FROM t WHERE a IS NOT NULL UNION ALL SELECT id, b FROM t WHERE b IS NOT NULL "
     "ORDER BY a, id LIMIT {n})", False),
    ("SELECT r FROM (SELECT id, s, ROW_NUMBER() OVER (ORDER BY id) AS r FROM t) WHERE s IS NOT NULL", False),
    ("SELECT COUNT(*) FROM (SELECT id, RANK() OVER (PARTITION BY s ORDER BY id) AS r FROM t)", False),
    ("SELECT id FROM (SELECT id, a, s FROM t) WHERE a > {v}", False),
    ("SELECT id FROM (SELECT id, a, b FROM t WHERE b IS NOT NULL) ORDER BY b, id", True),
    ("SELECT s, COUNT(*) FROM (SELECT id, s, a FROM t) GROUP BY s", False),
    ("SELECT s FROM (SELECT s, a FROM t) WHERE s IS NOT NULL GROUP BY s HAVING MAX(a) > {v}", False),
    ("SELECT q.id FROM (SELECT id, a, b FROM t) AS q WHERE q.a IS NOT NULL AND q.b < {w}", False),
    ("SELECT COUNT(*) FROM (SELECT x FROM (SELECT id, a AS x, s FROM t) WHERE s IS NOT NULL)", False),
    ("SELECT * FROM (SELECT id, a + b AS x, s FROM t UNION ALL SELECT b, a, s FROM t)", False),
    ("SELECT id FROM t WHERE a IN (SELECT x FROM (SELECT a AS x, s FROM t UNION ALL SELECT b, s FROM t))", False),
    ("WITH c AS (SELECT id, a, s FROM t) SELECT COUNT(*) FROM c WHERE s IS NOT NULL", False),
    ("WITH c AS (SELECT id, a FROM t UNION ALL SELECT id, b FROM t) SELECT COUNT(*), COUNT(a) FROM c", False),
    ("WITH c AS (SELECT DISTINCT a, b FROM t) SELECT COUNT(*) FROM c", False),
    ("WITH c AS (SELECT id, a, s FROM t), d AS (SELECT id FROM c WHERE a > {v}) SELECT COUNT(*), MAX(id) FROM d",
     False),
]


def assert_same_rows(got, columns, want, ordered, sql):
    """vesk's result dicts against sqlite3's tuples: in order, or as multisets."""
    got = [tuple(r[c] for c in columns) for r in got]
    want = [tuple(r) for r in want]
    key = lambda row: tuple((x is None, str(type(x)), x) for x in row)  # noqa: E731
    if ordered:
        assert got == want, sql
    else:
        assert sorted(got, key=key) == sorted(want, key=key), sql


def literal(text):
    return "NULL" if text is None else "'" + text + "'"


@pytest.mark.parametrize("template, ordered", QUERIES)
@settings(max_examples=20, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    rows=tables,
    v=st.integers(-3, 3),
    w=st.integers(-3, 3),
    t=st.text(alphabet="ab c", max_size=3),
    n=st.integers(0, 4),
    like=st.text(alphabet="aB c%_", max_size=5),
)
def test_agrees_with_sqlite(template, ordered, rows, v, w, t, n, like):
    agrees_on_t(template.format(v=v, w=w, p=abs(v), t=literal(t), n=n, l=literal(like)), rows, ordered)


def agrees_on_t(sql, rows, ordered):
    """The query over the rows as the table t, here and in sqlite3."""
    dicts = [{"id": i, "a": a, "b": b, "s": s} for i, (a, b, s) in enumerate(rows)]
    got, columns = _native.execute_query_rows(sql, dicts)

    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE t (id INTEGER, a INTEGER, b INTEGER, s TEXT)")
    con.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", [(d["id"], d["a"], d["b"], d["s"]) for d in dicts])
    assert_same_rows(got, columns, list(con.execute(sql)), ordered, sql)


@pytest.mark.parametrize("template, ordered", NESTED)
@settings(max_examples=15, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(rows=tables, v=st.integers(-3, 3), w=st.integers(-3, 3), n=st.integers(0, 4))
def test_nested_queries_agree_with_sqlite(template, ordered, rows, v, w, n):
    agrees_on_t(template.format(v=v, w=w, n=n), rows, ordered)


@pytest.mark.parametrize("template", LONG_QUERIES)
@settings(max_examples=15, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(rows=st.lists(st.tuples(ints, ints, texts), min_size=17, max_size=40), v=st.integers(-3, 3),
       n=st.integers(0, 20))
def test_long_tables_agree_with_sqlite(template, rows, v, n):
    dicts = [{"id": i, "a": a, "b": b, "s": s} for i, (a, b, s) in enumerate(rows)]
    got, columns = _native.execute_query_rows(template.format(v=v, v2=abs(v), n=n, tie=""), dicts)
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE t (id INTEGER, a INTEGER, b INTEGER, s TEXT)")
    con.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", [(d["id"], d["a"], d["b"], d["s"]) for d in dicts])
    sql = template.format(v=v, v2=abs(v), n=n, tie=", id")
    assert_same_rows(got, columns, list(con.execute(sql)), "ORDER BY" in template, sql)


# Joins over a database folder: the hash join, the nested loop, LEFT JOIN padding, a table joined with
# itself, and clauses that read cells the SELECT list does not name (a join copies only what is read).
JOINS = [
    ("SELECT l.id, r.id FROM l JOIN r ON l.k = r.k", False),
    # Aliases, qualified names, unqualified names found in the one table that has them, expressions in
    # ON and WHERE.
    ("SELECT s, u FROM l JOIN r ON l.k = r.k", False),
    ("SELECT x.id, y.u FROM l AS x JOIN r AS y ON x.k = y.k WHERE LOWER(y.u) IS NOT NULL", False),
    ("SELECT l.id, u FROM l LEFT JOIN r ON r.k = l.k WHERE u IS NULL", False),
    ("SELECT x.id, y.id FROM l x JOIN r y ON UPPER(x.s) = UPPER(y.u) AND x.k + 0 IN ({p}, 1)", False),
    ("SELECT s, COUNT(u) FROM l LEFT JOIN r ON r.k = l.k WHERE s IS NOT NULL GROUP BY s HAVING COUNT(*) > 0", False),
    ("SELECT l.id, r.id FROM l JOIN r ON r.k = l.k AND l.s = r.u", False),
    ("SELECT l.id, r.u FROM l LEFT JOIN r ON r.k = l.k AND r.id > {v}", False),
    ("SELECT l.id FROM l JOIN r ON l.k = r.k WHERE r.u = {t} ORDER BY l.id, r.id", True),
    ("SELECT l.s, COUNT(*) FROM l JOIN r ON l.k = r.k WHERE l.s IS NOT NULL GROUP BY l.s", False),
    ("SELECT COUNT(*) FROM l a JOIN l b ON a.k = b.k", False),
    ("SELECT a.id, b.id FROM l a JOIN l b ON a.id < b.id WHERE a.s = b.s", False),
    ("SELECT a.id, b.k FROM l a LEFT JOIN l b ON a.k > b.k AND b.id <> a.id", False),
]


def _write_table(folder, name, rows, text_column):
    (folder / name).mkdir()
    (folder / name / "_vesk.md").write_text(
        f"---\ntype: schema\ntable: {name}\nfrontmatter:\n  id: {{type: int}}\n  k: {{type: int}}\n"
        f"  {text_column}: {{type: string}}\nh1:\n  required: false\n---\n"
    )
    for row in rows:
        lines = [f"{key}: {value!r}" if isinstance(value, int) else f'{key}: "{value}"'
                 for key, value in row.items() if value is not None]
        (folder / name / f"{name}{row['id']}.md").write_text("---\n" + "\n".join(lines) + "\n---\n")


@pytest.mark.parametrize("template, ordered", JOINS)
@settings(max_examples=15, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(left=tables, right=tables, v=st.integers(-3, 3), t=st.text(alphabet="ab c", min_size=1, max_size=3))
def test_joins_agree_with_sqlite(template, ordered, left, right, v, t):
    sql = template.format(v=v, p=abs(v), t=literal(t))
    ls = [{"id": i, "k": k, "s": s} for i, (k, _, s) in enumerate(left)]
    rs = [{"id": i, "k": k, "u": u} for i, (k, _, u) in enumerate(right)]
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        (folder / "_vesk.md").write_text("---\ntype: database\nname: d\n---\n")
        _write_table(folder, "l", ls, "s")
        _write_table(folder, "r", rs, "u")
        got, columns = _native.NativeDatabase(str(folder)).query(sql)

    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE l (id INTEGER, k INTEGER, s TEXT)")
    con.execute("CREATE TABLE r (id INTEGER, k INTEGER, u TEXT)")
    con.executemany("INSERT INTO l VALUES (?, ?, ?)", [(d["id"], d["k"], d["s"]) for d in ls])
    con.executemany("INSERT INTO r VALUES (?, ?, ?)", [(d["id"], d["k"], d["u"]) for d in rs])
    assert_same_rows(got, columns, list(con.execute(sql)), ordered, sql)


# The same questions through every route into a query on one table folder: the native handle, the DB-API
# and the `vesk` command, each against sqlite3 on the same rows.
ROUTED = [
    "SELECT id, a FROM t WHERE LOWER(s) IS NULL",
    "SELECT t.id, s FROM t WHERE a + 0 IN (0, 1) AND NOT (b IN (2, NULL))",
    "SELECT x.id FROM t AS x WHERE UPPER(x.s) LIKE 'A%'",
    "SELECT s, COUNT(*) AS n FROM t WHERE s IS NOT NULL GROUP BY s HAVING n > 1",
    "SELECT id FROM t WHERE a IN (SELECT b FROM t WHERE b IS NOT NULL)",
]


def _routes(folder, sql):
    import subprocess
    import sys

    import vesk

    rows, columns = _native.NativeTable(folder).query(sql)
    yield "native", [tuple(r[c] for c in columns) for r in rows]
    with vesk.connect(folder) as conn:
        yield "dbapi", [tuple(r) for r in conn.execute(sql).fetchall()]
    out = subprocess.run([sys.executable, "-m", "vesk", "--db", folder, "query", "--format", "csv", sql],
                         capture_output=True, text=True, check=True).stdout
    yield "cli", [tuple(line.split(",")) for line in out.splitlines()[1:]]


@pytest.mark.parametrize("sql", ROUTED)
def test_every_route_agrees_with_sqlite(tmp_path, sql):
    import random

    rng = random.Random(sql)
    rows = [(rng.choice([None, *range(-3, 4)]), rng.choice([None, *range(-3, 4)]),
             rng.choice([None, "a", "ab", "b", "a c"])) for _ in range(12)]
    dicts = [{"id": i, "a": a, "b": b, "s": s} for i, (a, b, s) in enumerate(rows)]
    table = tmp_path / "t"
    table.mkdir()
    (table / "_vesk.md").write_text("---\ntype: schema\ntable: t\nfrontmatter:\n  id: {type: int}\n"
                                    "  a: {type: int}\n  b: {type: int}\n  s: {type: string}\nh1:\n"
                                    "  required: false\n---\n")
    for d in dicts:
        lines = [f"{k}: {v!r}" if isinstance(v, int) else f'{k}: "{v}"' for k, v in d.items() if v is not None]
        (table / f"r{d['id']}.md").write_text("---\n" + "\n".join(lines) + "\n---\n")
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE t (id INTEGER, a INTEGER, b INTEGER, s TEXT)")
    con.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", rows and [(d["id"], d["a"], d["b"], d["s"]) for d in dicts])
    want = sorted(tuple(r) for r in con.execute(sql))
    for route, got in _routes(str(table), sql):
        if route == "cli":  # text: NULL is empty
            want_text = sorted(tuple("" if x is None else str(x) for x in r) for r in want)
            assert sorted(got) == want_text, (route, sql)
        else:
            key = lambda row: tuple((x is None, x if x is not None else 0) for x in row)  # noqa: E731
            assert sorted(got, key=key) == sorted(want, key=key), (route, sql)


# Where this dialect differs from SQLite on purpose: statement, rows, the result here.
OWN_RULES = [
    # A literal meeting a cell is read as the cell's kind.
    ("SELECT id FROM t WHERE n = '5'", [{"id": 1, "n": 5}], [(1,)]),
    # SUM and AVG are floats.
    ("SELECT SUM(n) FROM t", [{"n": 2}, {"n": 3}], [(5.0,)]),
    # LIKE is case-insensitive beyond ASCII.
    ("SELECT id FROM t WHERE s LIKE 'ÉTÉ'", [{"id": 1, "s": "été"}], [(1,)]),
    # The window frame is the whole partition: an ordered SUM is the partition total.
    ("SELECT SUM(n) OVER (ORDER BY n) FROM t", [{"n": 1}, {"n": 2}], [(3.0,), (3.0,)]),
    ("SELECT LAST_VALUE(n) OVER (ORDER BY n) FROM t", [{"n": 1}, {"n": 2}], [(2,), (2,)]),
    # DISTINCT and UNION tell 1 from 1.0.
    ("SELECT DISTINCT n FROM t", [{"n": 1}, {"n": 1.0}], [(1,), (1.0,)]),
    # Halves round away from zero.
    ("SELECT ROUND(n) FROM t", [{"n": 2.5}, {"n": -2.5}], [(3.0,), (-3.0,)]),
    # A list field: membership, length, one row per item.
    ("SELECT LENGTH(tags) FROM t WHERE 'x' IN tags", [{"tags": ["x", "y"]}, {"tags": ["y"]}], [(2,)]),
    ("SELECT tag FROM t CROSS JOIN UNNEST(tags) AS tag", [{"tags": ["x", "y"]}, {"tags": []}], [("x",), ("y",)]),
    # LIKE on a list holds when one item matches.
    ("SELECT id FROM t WHERE tags LIKE 'Y'", [{"id": 1, "tags": ["x", "y"]}, {"id": 2, "tags": ["x"]}], [(1,)]),
    # NULL sorts after every value ascending, before every value descending.
    ("SELECT n FROM t ORDER BY n", [{"n": None}, {"n": 1}], [(1,), (None,)]),
    ("SELECT n FROM t ORDER BY n DESC LIMIT 2", [{"n": 1}, {"n": None}, {"n": 2}], [(None,), (2,)]),
    ("SELECT n FROM t ORDER BY n LIMIT 1 OFFSET 1", [{"n": None}, {"n": 2}, {"n": 1}], [(2,)]),
    # ABS of the smallest integer is NULL, not an error.
    ("SELECT ABS(n) FROM t", [{"n": -(2**63)}], [(None,)]),
]


@pytest.mark.parametrize("sql, rows, expected", OWN_RULES)
def test_own_rules(sql, rows, expected):
    got, columns = _native.execute_query_rows(sql, rows)
    assert [tuple(r[c] for c in columns) for r in got] == expected
