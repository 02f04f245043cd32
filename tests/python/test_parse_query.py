import inspect

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

try:
    from vesk import _native
except ImportError:  # run against a build folder on PYTHONPATH
    import _native

parse_query = _native.parse_query

QUERY_CLASSES = [
    "Query", "Comparison", "BoolOp", "OrderSpec", "JoinInfo", "InsertQuery", "UpdateQuery", "DeleteQuery",
    "AlterRenameFieldQuery", "AlterDropFieldQuery", "AlterMergeFieldsQuery", "CreateViewQuery", "DropViewQuery",
]


def test_introspection_and_registration_order():
    assert str(inspect.signature(parse_query)) == "(sql)"
    assert parse_query.__doc__ == "Parse a SQL query string into an AST object."
    assert str(inspect.signature(_native.OrderSpec)) == "(column, descending=False)"
    names = [n for n in vars(_native) if not n.startswith("_")]
    assert [n for n in names if n in QUERY_CLASSES] == QUERY_CLASSES
    assert names.index("DropViewQuery") < names.index("parse_file")
    assert names.index("validate_file") < names.index("parse_query") < names.index("atomic_write")


def test_select_star_defaults():
    q = parse_query("SELECT * FROM notes")
    assert type(q) is _native.Query
    assert (q.table, q.table_alias, q.columns, q.where_clause, q.joins, q.order_by, q.limit) == (
        "notes", None, "*", None, [], None, None)
    assert repr(q) == "Query(table=notes)"
    assert parse_query("SELECT * FROM (SELECT a FROM t) s").table == "_subquery"


def test_select_with_join_order_and_limit():
    q = parse_query("SELECT title, count(*) AS n, sum(a * 2) FROM notes nt LEFT JOIN tags t ON nt.id = t.note_id "
                    "JOIN x ON a = 'b' AND c IS NULL ORDER BY n DESC, a + 1 LIMIT 3")
    assert q.columns == ["title", "n", "SUM(a * 2)"]
    assert q.table_alias == "nt"
    assert [(j.join_type, j.table, j.alias, j.condition_sql) for j in q.joins] == [
        ("LEFT JOIN", "tags", "t", "nt.id = t.note_id"), ("JOIN", "x", None, "a = 'b' AND c IS NULL")]
    assert q.order_by == [_native.OrderSpec("n", True), _native.OrderSpec("", False)]
    assert [repr(o) for o in q.order_by] == ["OrderSpec(n, true)", "OrderSpec(, false)"]
    assert q.limit == 3
    # Lists are new on every access.
    assert q.columns is not q.columns and q.joins is not q.joins


def test_conditions():
    w = parse_query("SELECT * FROM t WHERE a = 1 AND (b = 'x' OR c IS NULL)").where_clause
    assert (type(w), w.op, repr(w)) == (_native.BoolOp, "AND", "BoolOp(AND)")
    assert (w.left.column, w.left.op, w.left.value) == ("a", "=", 1)
    assert (w.right.op, w.right.left.value, w.right.right.op) == ("OR", "x", "IS NULL")
    assert repr(w.right.left) == 'Comparison(b, =, Some(String("x")))'
    assert repr(w.right.right) == "Comparison(c, IS NULL, None)"

    cases = [
        ("a + 1 > 2", "", ">", 2, "Comparison(, >, Some(Int(2)))"),
        ("tag IN ('a', 'b')", "tag", "IN", ["a", "b"], 'Comparison(tag, IN, Some(List([String("a"), String("b")])))'),
        ("id IN (SELECT id FROM u)", "id", "IN", None, "Comparison(id, IN, None)"),
        ("x != 2.0", "x", "!=", 2.0, "Comparison(x, !=, Some(Float(2.0)))"),
        ("x <= -0.5", "x", "<=", -0.5, "Comparison(x, <=, Some(Float(-0.5)))"),
        ("x >= y", "x", ">=", None, "Comparison(x, >=, None)"),
        ("x < NULL", "x", "<", None, "Comparison(x, <, Some(Null))"),
        ("x NOT LIKE 'a\\'%\"'", "x", "NOT LIKE", "a\\'%\"", 'Comparison(x, NOT LIKE, Some(String("a\\\\\'%\\"")))'),
        ("x IS NOT NULL", "x", "IS NOT NULL", None, "Comparison(x, IS NOT NULL, None)"),
        ("x IN (1, 2.5, NULL)", "x", "IN", [1, 2.5, None], "Comparison(x, IN, Some(List([Int(1), Float(2.5), Null])))"),
    ]
    for where, column, op, value, text in cases:
        c = parse_query("SELECT * FROM t WHERE " + where).where_clause
        assert (type(c), c.column, c.op, c.value, repr(c)) == (_native.Comparison, column, op, value, text), where


def test_write_and_schema_statements():
    i = parse_query("INSERT INTO notes (title, n, x, y) VALUES ('a', 1, 2.5, NULL)")
    assert (type(i), i.table, i.columns, i.values) == (_native.InsertQuery, "notes", ["title", "n", "x", "y"],
                                                       ["a", 1, 2.5, None])
    u = parse_query("UPDATE t SET a = 1, b = NULL")
    assert (type(u), u.table, u.assignments, u.where_clause) == (_native.UpdateQuery, "t", [("a", 1), ("b", None)], None)
    assert parse_query("UPDATE t SET a = 'x' WHERE id = 3").where_clause.value == 3
    for sql, mode, where in [("DELETE FROM t WHERE id = 1 RESTRICT", "RESTRICT", "id"),
                             ("DELETE FROM t CASCADE", "CASCADE", None), ("DELETE FROM t WHERE x = 1", "DEFAULT", "x")]:
        d = parse_query(sql)
        assert (type(d), d.table, d.mode) == (_native.DeleteQuery, "t", mode)
        assert (d.where_clause and d.where_clause.column) == where
    r = parse_query("ALTER TABLE notes RENAME FIELD 'Old Notes' TO status")
    assert (type(r), r.table, r.old_name, r.new_name) == (_native.AlterRenameFieldQuery, "notes", "Old Notes", "status")
    d = parse_query("ALTER TABLE notes DROP FIELD order")
    assert (type(d), d.table, d.field_name) == (_native.AlterDropFieldQuery, "notes", "ORDER")
    m = parse_query("ALTER TABLE notes MERGE FIELDS a, 'b c' INTO d")
    assert (type(m), m.table, m.sources, m.into) == (_native.AlterMergeFieldsQuery, "notes", ["a", "b c"], "d")
    v = parse_query("DROP VIEW v")
    assert (type(v), v.view_name) == (_native.DropViewQuery, "v")
    assert parse_query("WITH x AS (SELECT * FROM t) SELECT a FROM x").columns == ["a"]


@pytest.mark.parametrize("sql, columns, query", [
    ("CREATE VIEW v AS SELECT * FROM t", None, "SELECT * FROM t"),
    ("create view v as select a from t", None, "select a from t"),
    ("CREATE VIEW v (a, b) AS SELECT a, b FROM t", ["a", "b"], "(a, b) AS SELECT a, b FROM t"),
    ("Create View v As SELECT * FROM t", None, "Create View v As SELECT * FROM t"),
    ("CREATE VIEW vv AS SELECT * FROM t WHERE x = 'as'  ", None, "SELECT * FROM t WHERE x = 'as'"),
    ("CREATE VIEW order AS SELECT 1 FROM t", None, "order AS SELECT 1 FROM t"),
    ("  CREATE VIEW v AS SELECT * FROM t", None, "CREATE VIEW v AS SELECT * FROM t"),
])
def test_create_view_query_text(sql, columns, query):
    v = parse_query(sql)
    assert type(v) is _native.CreateViewQuery
    assert (v.columns, v.query) == (columns, query)


def test_order_spec():
    OrderSpec = _native.OrderSpec
    assert OrderSpec("a") == OrderSpec("a", False)
    assert OrderSpec("a") != OrderSpec("a", True)
    assert OrderSpec(column="a", descending=True) == OrderSpec("a", True)
    assert not (OrderSpec("a") != OrderSpec("a"))
    assert OrderSpec("a") != "a" and not (OrderSpec("a") == "a")
    assert (OrderSpec("x", True).column, OrderSpec("x", True).descending) == ("x", True)
    with pytest.raises(TypeError):
        OrderSpec("a") < OrderSpec("b")
    with pytest.raises(TypeError, match="column"):
        OrderSpec(1)
    with pytest.raises(TypeError, match="descending"):
        OrderSpec("a", 1)


def test_objects_are_read_only_and_built_only_by_parse_query():
    q = parse_query("SELECT * FROM t")
    with pytest.raises(AttributeError):
        q.table = "x"
    with pytest.raises(AttributeError):
        _native.OrderSpec("a").column = "b"
    for name in QUERY_CLASSES:
        if name != "OrderSpec":
            with pytest.raises(TypeError):
                getattr(_native, name)()


@pytest.mark.parametrize("sql, message", [
    ("DROP TABLE t", "Query parse error: Expected VIEW, got 'TABLE' at position 1"),
    ("", "Query parse error: Empty query"),
    ("SELECT " + "(" * 5000 + "a" + ")" * 5000 + " FROM t", "Query parse error: Query nested too deeply (more than 200 levels)"),
])
def test_parse_errors(sql, message):
    with pytest.raises(RuntimeError) as e:
        parse_query(sql)
    assert str(e.value) == message


def test_non_str_argument():
    with pytest.raises(TypeError, match="sql"):
        parse_query(b"SELECT * FROM t")


SQL_WORDS = ["SELECT", "*", "FROM", "t", "WHERE", "a", "=", "1", "(", ")", ",", "AND", "OR", "IN", "NOT", "LIKE",
             "'x'", "2.5", "-", "+", "CASE", "WHEN", "THEN", "END", "count", "OVER", "INSERT", "INTO", "VALUES",
             "UPDATE", "SET", "DELETE", "ALTER", "TABLE", "CREATE", "VIEW", "AS", "DROP", "WITH", "JOIN", "ON",
             "LIMIT", "ORDER", "BY", "IS", "NULL", "INTERVAL", "DAY", "`q`", "DATEDIFF", "RANK", "PARTITION"]

STATEMENT_CLASSES = tuple(getattr(_native, n) for n in QUERY_CLASSES if n not in ("Comparison", "BoolOp", "OrderSpec", "JoinInfo"))


def check_parse(sql):
    try:
        result = parse_query(sql)
    except RuntimeError as e:
        assert str(e).startswith("Query parse error: ")
    else:
        assert isinstance(result, STATEMENT_CLASSES)
        repr(result)


@settings(max_examples=500, deadline=None)
@given(st.text())
def test_any_text_parses_or_fails_cleanly(sql):
    check_parse(sql)


@settings(max_examples=1000, deadline=None)
@given(st.lists(st.sampled_from(SQL_WORDS), max_size=30))
def test_any_word_sequence_parses_or_fails_cleanly(words):
    check_parse(" ".join(words))
