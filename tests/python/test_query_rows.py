"""execute_query_rows: SQL over in-memory rows, with the conversions both ways."""

import datetime
import math

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from vesk import _native


def test_filters_and_projects():
    rows, columns = _native.execute_query_rows(
        "SELECT name FROM t WHERE n > 1", [{"name": "a", "n": 2}, {"name": "b", "n": 1}]
    )
    assert rows == [{"name": "a"}] and columns == ["name"]


def test_argument_errors():
    with pytest.raises(TypeError):
        _native.execute_query_rows("SELECT * FROM t", ({"a": 1},))
    with pytest.raises(ValueError, match="^Rows must be list of dicts$"):
        _native.execute_query_rows("SELECT * FROM t", [1, 2])
    with pytest.raises(ValueError, match="^Only SELECT queries supported$"):
        _native.execute_query_rows("DELETE FROM t", [])
    with pytest.raises(RuntimeError, match="^Query parse error: "):
        _native.execute_query_rows("SELEC nothing", [])
    with pytest.raises(RuntimeError, match="^Query execution error: duplicate output column 'a'"):
        _native.execute_query_rows("SELECT a, a FROM t", [])
    with pytest.raises(TypeError):
        _native.execute_query_rows("SELECT * FROM t", [{"tags": ["a", 1]}])
    with pytest.raises(TypeError):
        _native.execute_query_rows("SELECT * FROM t", [{1: "key"}])


READ_ROWS = [
    {"id": 1, "n": 2, "grp": "g", "meta": {"k": "x"}, "junk": "j"},
    {"id": 2, "n": 1, "grp": "g", "meta": {"k": "y"}, "junk": "j"},
    {"id": 3, "n": 3, "grp": "h", "meta": {"k": "x"}, "junk": "j"},
]


# Only the cells some part of a query can read are converted; every way of naming one finds it.
@pytest.mark.parametrize("sql, expected", [
    ("SELECT t.id FROM t WHERE t.n > 1", [(1,), (3,)]),
    ("SELECT x.id FROM t AS x WHERE x.meta.k = 'x'", [(1,), (3,)]),
    ("SELECT id FROM t ORDER BY meta.k DESC, n", [(2,), (1,), (3,)]),
    ("SELECT id FROM t WHERE n IN (SELECT n FROM t WHERE grp = 'h')", [(3,)]),
    ("SELECT id FROM t WHERE EXISTS (SELECT junk FROM t WHERE junk = 'j') AND id = 2", [(2,)]),
    ("WITH w AS (SELECT id, n FROM t) SELECT id FROM w WHERE n > 1", [(1,), (3,)]),
    ("SELECT id FROM t WHERE n > 2 UNION ALL SELECT n FROM t WHERE junk = 'j' AND id = 1", [(3,), (2,)]),
    ("SELECT id, ROW_NUMBER() OVER (PARTITION BY grp ORDER BY n) AS r FROM t", [(1, 2), (2, 1), (3, 1)]),
    ("SELECT grp, COUNT(*) AS c FROM t GROUP BY grp HAVING MAX(n) > 2", [("h", 1)]),
    ("SELECT id FROM (SELECT * FROM t) WHERE junk = 'j' AND n < 3", [(1,), (2,)]),
    ("SELECT COUNT(*) AS c FROM t", [(3,)]),
])
def test_reads_the_cells_a_query_names(sql, expected):
    got, columns = _native.execute_query_rows(sql, READ_ROWS)
    assert [tuple(r[c] for c in columns) for r in got] == expected


def test_cells_a_query_does_not_read_are_still_checked():
    for bad, error in [({"tags": ["a", 1]}, TypeError), ({"deep": {"x": ["a", 2]}}, TypeError),
                       ({"text": "\ud800"}, UnicodeEncodeError)]:
        with pytest.raises(error):
            _native.execute_query_rows("SELECT id FROM t", [{"id": 1, **bad}])
    with pytest.raises(TypeError):
        _native.execute_query_rows("SELECT id FROM t", [{"id": 1, 2: "key"}])


class Weird:
    def __str__(self):
        return "weird!"


def test_values_convert_both_ways():
    row = {
        "none": None,
        "flag": True,
        "n": 2**62,
        "huge": 2**70,
        "x": 1.5,
        "day": "2024-05-01",
        "at": "2024-01-15T10:30:00.250",
        "text": "hello",
        "tags": ["a", "b"],
        "meta": {"k": 1, "nested": {"z": None}},
        "obj": datetime.date(2024, 1, 2),
        "tup": (1, 2),
        "weird": Weird(),
    }
    (out,), _ = _native.execute_query_rows("SELECT * FROM t", [row])
    assert out["none"] is None and out["flag"] is True
    assert out["n"] == 2**62 and isinstance(out["huge"], float)
    assert out["day"] == datetime.date(2024, 5, 1)
    assert out["at"] == datetime.datetime(2024, 1, 15, 10, 30, 0, 250000)  # the fraction is passed on
    assert out["tags"] == ["a", "b"] and out["meta"] == {"k": 1, "nested": {"z": None}}
    assert out["obj"] == "2024-01-02" and out["tup"] == "(1, 2)" and out["weird"] == "weird!"


def test_a_date_string_compares_as_a_date():
    rows, _ = _native.execute_query_rows(
        "SELECT d FROM t WHERE d >= '2024-01-15' ORDER BY d", [{"d": "2024-01-20"}, {"d": "2024-01-01"}]
    )
    assert rows == [{"d": datetime.date(2024, 1, 20)}]


COLUMNS = ["a", "b", "c", "d"]
scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(min_value=-(2**63), max_value=2**63 - 1),
    st.floats(allow_nan=True, allow_infinity=True),
    st.text(max_size=5),
    st.sampled_from(["2024-01-15", "2024-01-15T10:00:00", "10", "abc"]),
    st.lists(st.text(max_size=3), max_size=3),
)
rows_strategy = st.lists(st.dictionaries(st.sampled_from(COLUMNS), scalars, max_size=4), max_size=8)

col = st.sampled_from(COLUMNS)
literal = st.one_of(
    st.integers(min_value=-5, max_value=5).map(str),
    st.sampled_from(["1.5", "'x'", "'2024-01-15'", "NULL", "'%a%'", "-0.0"]),
)
expr = st.one_of(
    col,
    literal,
    st.tuples(col, st.sampled_from(["+", "-", "*", "/", "%"]), st.one_of(col, literal)).map(" ".join),
    st.tuples(col, literal).map(lambda t: f"CASE WHEN {t[0]} > {t[1]} THEN {t[0]} ELSE {t[1]} END"),
    st.tuples(col, st.integers(-3, 3)).map(lambda t: f"{t[0]} + INTERVAL {t[1]} DAY"),
    st.tuples(col, col).map(lambda t: f"DATEDIFF({t[0]}, {t[1]})"),
)
condition = st.one_of(
    st.tuples(expr, st.sampled_from(["=", "!=", "<", ">", "<=", ">="]), expr).map(" ".join),
    st.tuples(col, literal).map(lambda t: f"{t[0]} LIKE {t[1]}"),
    st.tuples(col, st.lists(literal, min_size=1, max_size=3)).map(lambda t: f"{t[0]} IN ({', '.join(t[1])})"),
    col.map(lambda c: f"{c} IS NOT NULL"),
)
aggregate = st.tuples(st.sampled_from(["COUNT", "SUM", "AVG", "MIN", "MAX"]), col).map(lambda t: f"{t[0]}({t[1]})")
window = st.tuples(
    st.sampled_from(["ROW_NUMBER()", "RANK()", "DENSE_RANK()", "LAG(a)", "LEAD(b, 2)", "SUM(c)"]), col, col
).map(lambda t: f"{t[0]} OVER (PARTITION BY {t[1]} ORDER BY {t[2]} DESC)")


@st.composite
def select_statements(draw):
    grouped = draw(st.booleans())
    if grouped:
        key = draw(col)
        items = [key] + [f"{a} AS g{i}" for i, a in enumerate(draw(st.lists(aggregate, min_size=1, max_size=3)))]
    else:
        pool = st.one_of(expr, window)
        items = [f"{e} AS e{i}" for i, e in enumerate(draw(st.lists(pool, min_size=1, max_size=4)))]
    sql = f"SELECT {', '.join(items)} FROM t"
    if draw(st.booleans()):
        sql += f" WHERE {draw(condition)}"
        if draw(st.booleans()):
            sql += f" {draw(st.sampled_from(['AND', 'OR']))} {draw(condition)}"
    if grouped:
        sql += f" GROUP BY {key}"
        if draw(st.booleans()):
            sql += f" HAVING {key} IS NOT NULL"
    if draw(st.booleans()):
        sql += f" ORDER BY {draw(col)} {draw(st.sampled_from(['ASC', 'DESC']))}"
    if draw(st.booleans()):
        sql += f" LIMIT {draw(st.integers(0, 5))}"
    return sql


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(select_statements(), rows_strategy)
def test_random_selects_never_fail_unexpectedly(sql, rows):
    try:
        out, columns = _native.execute_query_rows(sql, rows)
    except RuntimeError as e:
        assert str(e).startswith(("Query parse error: ", "Query execution error: ")), sql
        return
    assert all(set(r) == set(columns) for r in out)
    assert len(out) <= max(len(rows), 1)
