/*
 * Checks the SQL parser against tables of expected results. Each statement is parsed, then printed
 * by overloaded show functions into a compact text that shows every field the parser fills, and
 * that text is compared with the expected shape. show recurses from statements to queries, select
 * items, conditions, expressions and literal values, and the query, condition and expression
 * printers call one another. error_of lets one table hold both successes and failures: it returns
 * either "parsed: " plus the shape or the error message. Further tests pin error offsets, nesting
 * limits and the binding of ? and :name placeholders.
 */
#include <gtest/gtest.h>

#include "vesk/sql/parser.hpp"
#include "vesk/util/error.hpp"
#include "vesk/util/number.hpp"

using namespace vesk;
using namespace vesk::sql;

namespace {

// A compact text of a parsed statement that shows every field the parser fills, so that a table of
// expected texts pins the shapes down. Absent optionals print as "-".

std::string show(const Expr& e);
// Declared ahead because expressions hold subqueries and conditions hold expressions, so these
// printers call each other.
std::string show(const WhereClause& w);
std::string show(const SelectQuery& q);

// Applies f to each item and puts sep between the results, never before the first: {"a","b"} gives
// "a, b", and an empty vector gives "".
template <class T, class F>
std::string join_all(const std::vector<T>& items, F f, const char* sep = ", ") {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + f(items[i]);
  return out;
}

// A bracketed list of names, such as [a, b], or [] when empty.
std::string names(const std::vector<std::string>& v) {
  return "[" + join_all(v, [](const std::string& s) { return s; }) + "]";
}

// Each literal kind gets a mark, so values of different types that look alike still differ in the
// shape. Text prints as 'x' with inner quotes not escaped, an int as i7, a float as f2.5 via
// format_float (3.0 prints as f3), then null, TRUE or FALSE.
std::string show(const SqlValue& v) {
  if (auto s = v.get_if<std::string>()) return "'" + *s + "'";
  if (auto i = v.get_if<int64_t>()) return "i" + std::to_string(*i);
  if (auto d = v.get_if<double>()) return "f" + format_float(*d);
  if (v.is_null()) return "null";
  if (auto b = v.get_if<bool>()) return *b ? "TRUE" : "FALSE";
  // The remaining kind is a list, printed recursively, as in ['a', i2, f2.5, null].
  return "[" + join_all(*v.get_if<SqlValue::List>(), [](const SqlValue& x) { return show(x); }) + "]";
}

// Shows the column text, the expression if any, and DESC. ORDER BY c DESC gives {c|c DESC}, while
// an expression key has an empty column, as in {|(d + i1)}.
std::string show(const OrderSpec& o) {
  return "{" + o.column + "|" + (o.expr ? show(*o.expr) : "-") + (o.descending ? " DESC}" : "}");
}

// Every binary operator is wrapped in parentheses, so precedence is visible: 1 + 2 * 3 prints as
// (i1 + (i2 * i3)).
std::string show(const Expr& e) {
  if (auto l = e.get_if<Expr::Literal>()) return show(l->value);
  if (auto c = e.get_if<Expr::Column>()) return c->name;
  if (auto b = e.get_if<Expr::BinaryOp>())
    return "(" + show(*b->left) + " " + std::string(arith_op_text(b->op)) + " " + show(*b->right) + ")";
  if (auto u = e.get_if<Expr::UnaryMinus>()) return "neg(" + show(*u->operand) + ")";
  // Every WHEN is followed by "; ", and a missing ELSE prints "else -".
  if (auto c = e.get_if<Expr::Case>()) {
    std::string out = "case(";
    for (const auto& w : c->whens) out += "when " + show(*w.condition) + " then " + show(*w.result) + "; ";
    return out + "else " + (c->else_expr ? show(**c->else_expr) : "-") + ")";
  }
  if (auto d = e.get_if<Expr::DateAdd>()) return "date_add(" + show(*d->date) + ", " + show(*d->days) + ")";
  if (auto d = e.get_if<Expr::DateDiff>()) return "datediff(" + show(*d->left) + ", " + show(*d->right) + ")";
  if (e.get_if<Expr::CurrentDate>()) return "current_date";
  if (e.get_if<Expr::CurrentTimestamp>()) return "current_timestamp";
  // Shows the aggregate's function, its argument text, and its parsed argument expression or "-".
  if (auto a = e.get_if<Expr::Aggregate>())
    return "agg(" + std::string(agg_func_name(a->func)) + ", " + a->arg + ", " +
           (a->arg_expr ? show(**a->arg_expr) : "-") + ")";
  if (auto s = e.get_if<Expr::Subquery>()) return "sub(" + show(*s->query) + ")";
  if (auto f = e.get_if<Expr::Function>())
    return "fn:" + f->name + "(" + join_all(f->args, [](const Expr& x) { return show(x); }) + ")";
  // Window functions are the last kind handled; they print with their arguments, their PARTITION
  // BY names and their ORDER BY keys.
  auto w = e.get_if<Expr::WindowFunction>();
  return "win(" + std::string(window_func_name(w->func)) + ", [" +
         join_all(w->args, [](const Expr& x) { return show(x); }) + "], " + names(w->window.partition_by) +
         ", [" + join_all(w->window.order_by, [](const OrderSpec& o) { return show(o); }) + "])";
}

// A comparison prints as {column op value | left | right}, so a = 1 gives {a = i1 | a | i1}. When
// the left side is an expression the column is empty. When the right side is a column or a
// subquery the value is "-".
std::string show(const WhereClause& w) {
  if (auto b = w.get_if<BoolOp>())
    return "(" + show(*b->left) + " " + std::string(logical_op_text(b->op)) + " " + show(*b->right) + ")";
  const Comparison& c = *w.get_if<Comparison>();
  // A negated clause holds the inner clause and prints nothing else.
  if (c.negated) return "NOT " + show(**c.negated);
  return "{" + c.column + " " + std::string(compare_op_text(c.op)) + " " + (c.value ? show(*c.value) : "-") +
         " | " + (c.left_expr ? show(*c.left_expr) : "-") + " | " +
         (c.right_expr ? show(*c.right_expr) : "-") + "}";
}

// Plain columns print as col:, aggregates as agg: with their argument, and other expressions as
// expr:. Each adds " as alias" when an alias was given.
std::string show(const SelectExpr& item) {
  auto alias = [](const std::optional<std::string>& a) { return a ? " as " + *a : std::string(); };
  if (auto c = item.get_if<SelectExpr::Column>()) return "col:" + c->name;
  if (auto a = item.get_if<SelectExpr::Aggregate>())
    return "agg:" + std::string(agg_func_name(a->func)) + "(" + a->arg + ")" +
           (a->arg_expr ? "{" + show(*a->arg_expr) + "}" : "") + alias(a->alias);
  auto x = item.get_if<SelectExpr::Expr>();
  return "expr:" + show(x->expr) + alias(x->alias);
}

// Fields print in a fixed order: CTEs, DISTINCT, columns, FROM, joins, WHERE, GROUP, HAVING,
// ORDER, UNIONs, LIMIT, OFFSET. Because ORDER comes before the unions, an ORDER BY written after
// the last SELECT of a UNION appears beside the first SELECT in the shape.
std::string show(const SelectQuery& q) {
  std::string out;
  for (const auto& c : q.ctes) out += "WITH " + c.name + " (" + show(*c.query) + ") ";
  out += "SELECT ";
  if (q.distinct) out += "DISTINCT ";
  out += q.columns.is_all() ? "*" : join_all(q.columns.items(), [](const SelectExpr& s) { return show(s); });
  out += " FROM " + q.table;
  // A FROM subquery prints in parentheses straight after the table name the parser gives it.
  if (q.from_subquery) out += "(" + show(**q.from_subquery) + ")";
  if (q.table_alias) out += " " + *q.table_alias;
  // An inner join prints as plain JOIN, and an UNNEST join shows its list expression instead of a
  // table.
  for (const auto& j : q.joins)
    out += std::string(j.join_type == JoinType::Left    ? " LEFT"
                       : j.join_type == JoinType::Cross ? " CROSS"
                                                        : "") +
           " JOIN " + (j.unnest ? "UNNEST(" + show(*j.unnest) + ")" : j.table) +
           (j.alias ? " " + *j.alias : "") + (j.has_on ? " ON " + show(j.on) : "");
  if (q.where_clause) out += " WHERE " + show(*q.where_clause);
  if (q.group_by) out += " GROUP " + names(*q.group_by);
  if (q.having) out += " HAVING " + show(*q.having);
  if (q.order_by) out += " ORDER " + join_all(*q.order_by, [](const OrderSpec& o) { return show(o); });
  for (const auto& u : q.unions)
    out += std::string(" UNION") + (u.all ? " ALL" : "") + " (" + show(*u.query) + ")";
  if (q.limit) out += " LIMIT " + std::to_string(*q.limit);
  if (q.offset) out += " OFFSET " + std::to_string(*q.offset);
  return out;
}

std::string show(const Statement& s) {
  if (auto q = s.get_if<SelectQuery>()) return show(*q);
  if (auto i = s.get_if<InsertQuery>())
    return "INSERT " + i->table + " " + names(i->columns) + " " +
           join_all(i->values, [](const SqlValue& v) { return show(v); });
  if (auto u = s.get_if<UpdateQuery>())
    return "UPDATE " + u->table + " " +
           join_all(u->assignments, [](const auto& a) { return a.first + "=" + show(a.second); }) +
           (u->where_clause ? " WHERE " + show(*u->where_clause) : "");
  if (auto d = s.get_if<DeleteQuery>()) {
    // Indexed by the mode's integer value, so this relies on the enum holding DEFAULT, CASCADE and
    // RESTRICT as 0, 1 and 2.
    const char* modes[] = {"DEFAULT", "CASCADE", "RESTRICT"};
    return "DELETE " + d->table + (d->where_clause ? " WHERE " + show(*d->where_clause) : "") + " " +
           modes[static_cast<int>(d->mode)];
  }
  if (auto r = s.get_if<AlterRenameFieldQuery>())
    return "RENAME " + r->table + " " + r->old_name + "->" + r->new_name;
  if (auto d = s.get_if<AlterDropFieldQuery>()) return "DROP FIELD " + d->table + " " + d->field_name;
  if (auto m = s.get_if<AlterMergeFieldsQuery>())
    return "MERGE " + m->table + " " + names(m->sources) + "->" + m->into;
  if (auto v = s.get_if<Statement::CreateView>())
    return "CREATE VIEW " + v->view_name + " " + (v->columns ? names(*v->columns) : "-") + " AS " +
           show(*v->query);
  // The only kind left is DROP VIEW.
  return "DROP VIEW " + s.get_if<Statement::DropView>()->view_name;
}

// Parses without parameters and prints the shape.
std::string parsed(const std::string& sql) {
  return show(parse_query(sql));
}

// The message of the QueryParse error the text raises, or "parsed: ..." when it parses.
std::string error_of(const std::string& sql) {
  try {
    // The "parsed: " prefix keeps a successful parse from matching an expected error message.
    return "parsed: " + parsed(sql);
  } catch (const Error& e) {
    // Every failure in these tables must be a QueryParse error whose what() is the message with
    // "Query parse error: " in front.
    EXPECT_EQ(e.kind(), ErrorKind::QueryParse);
    EXPECT_EQ(std::string(e.what()), "Query parse error: " + e.message());
    return e.message();
  }
}

// n copies of s; zero or fewer gives "".
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// An alias without AS turns a column into an expression (a b gives expr:a as b). Unquoted keywords
// used as names are upper-cased (left gives LEFT, FROM order gives ORDER), while backquoted names
// keep their text. A FROM subquery gets the table name _subquery, and COUNT(*) keeps * as its
// argument text.
TEST(ParserSelect, Shapes) {
  struct Case {
    std::string sql;
    std::string shape;
  } cases[] = {
      {"select * from Notes", "SELECT * FROM Notes"},
      {"select * from t;", "SELECT * FROM t"},
      {"select count(*) c, sum(price) from Orders o left join Items i on o.id = i.order_id where o.total > "
       "10 "
       "group by o.customer having count(*) > 2 order by c desc limit 5",
       "SELECT agg:COUNT(*) as c, agg:SUM(price) FROM Orders o LEFT JOIN Items i ON {o.id = - | o.id | "
       "i.order_id} "
       "WHERE {o.total > i10 | o.total | i10} GROUP [o.customer] HAVING { > i2 | agg(COUNT, *, -) | i2} "
       "ORDER {c|c DESC} LIMIT 5"},
      {"SELECT a, a AS b, a b, a + 1, t.x FROM t",
       "SELECT col:a, expr:a as b, expr:a as b, expr:(a + i1), col:t.x FROM t"},
      {"SELECT sum(price * qty) AS total, MIN(x) m FROM t",
       "SELECT agg:SUM(price * qty){(price * qty)} as total, agg:MIN(x) as m FROM t"},
      {"SELECT `order`, left, `select` AS `from` FROM `my table` JOIN u ON a = b JOIN v x ON c = d",
       "SELECT col:order, col:LEFT, expr:select as from FROM my table JOIN u ON {a = - | a | b} "
       "JOIN v x ON {c = - | c | d}"},
      {"SELECT * FROM (SELECT a FROM t) s WHERE a = 1",
       "SELECT * FROM _subquery(SELECT col:a FROM t) s WHERE {a = i1 | a | i1}"},
      {"SELECT * FROM order", "SELECT * FROM ORDER"},
      {"SELECT 1 + 2 * 3 - 4 / 5 % 6 FROM t", "SELECT expr:((i1 + (i2 * i3)) - ((i4 / i5) % i6)) FROM t"},
      {"SELECT -price, -2, -2.5, - 'x', -(3), -(a), -(-4) FROM t",
       "SELECT expr:neg(price), expr:i-2, expr:f-2.5, expr:neg('x'), expr:i-3, expr:neg(a), expr:i4 FROM t"},
      {"SELECT 3.0, 007, 'it', NULL, 1.5 x, 1"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000"
       "0000000000000000000000000000000000000000000000000000000.5 FROM t",
       "SELECT expr:f3, expr:i7, expr:'it', expr:null, expr:f1.5 as x, expr:finf FROM t"},
      {"SELECT d + INTERVAL 1 DAY, d - INTERVAL n * 2 DAYS, d + INTERVAL 1 DAY + 1 FROM t",
       "SELECT expr:date_add(d, i1), expr:date_add(d, neg((n * i2))), expr:(date_add(d, i1) + i1) FROM t"},
      {"SELECT DATEDIFF(a, b + 1), CURRENT_DATE, current_timestamp FROM t",
       "SELECT expr:datediff(a, (b + i1)), expr:current_date, expr:current_timestamp FROM t"},
      {"SELECT CASE WHEN a = 1 OR b IS NULL THEN 'x' WHEN c > 2 THEN 2 ELSE 0 END AS k FROM t",
       "SELECT expr:case(when ({a = i1 | a | i1} OR {b IS NULL - | b | -}) then 'x'; when {c > i2 | c | i2} "
       "then i2; "
       "else i0) as k FROM t"},
      {"SELECT CASE WHEN a = 1 THEN 1 END FROM t",
       "SELECT expr:case(when {a = i1 | a | i1} then i1; else -) FROM t"},
      {"SELECT ROW_NUMBER() OVER (PARTITION BY a, b ORDER BY c DESC, d + 1), lag(price, 1) OVER () FROM t",
       "SELECT expr:win(ROW_NUMBER, [], [a, b], [{c|c DESC}, {|(d + i1)}]), expr:win(LAG, [price, i1], [], "
       "[]) FROM t"},
      {"SELECT count(*) OVER (PARTITION BY a), Sum(x * 2) OVER (ORDER BY x), max(y) OVER () r FROM t",
       "SELECT expr:win(COUNT, [], [a], []), expr:win(SUM, [(x * i2)], [], [{x|x}]), expr:win(MAX, [y], [], "
       "[]) as r "
       "FROM t"},
      {"SELECT rank() over (order by a) FROM t", "SELECT expr:win(RANK, [], [], [{a|a}]) FROM t"},
      // Function names are recognised by their upper-cased value, whatever the token kind.
      {"SELECT `count`(x), 'max'(y), `\u017fum`(z), `m\u0131n`(w) FROM t",
       "SELECT agg:COUNT(x), agg:MAX(y), agg:SUM(z), agg:MIN(w) FROM t"},
      {"SELECT count, max + 1 FROM t", "SELECT col:count, expr:(max + i1) FROM t"},
      {"SELECT (SELECT max(a) FROM u) AS m FROM t", "SELECT expr:sub(SELECT agg:MAX(a) FROM u) as m FROM t"},
      {"SELECT * FROM t ORDER BY a, b ASC, c DESC, a + 1",
       "SELECT * FROM t ORDER {a|a}, {b|b}, {c|c DESC}, {|(a + i1)}"},
      {"WITH x AS (SELECT * FROM t), y AS (SELECT a FROM x) SELECT * FROM y",
       "WITH x (SELECT * FROM t) WITH y (SELECT col:a FROM x) SELECT * FROM y"},
      {"SELECT * FROM t LIMIT 0", "SELECT * FROM t LIMIT 0"},
  };
  // A minus before a number folds into the literal (-2 gives i-2, -(-4) gives i4), but it stays
  // neg before names and text. 007 reads as i7, and a decimal too large for a double reads as
  // finf. d - INTERVAL n * 2 DAYS becomes date_add with a negated day count.
  for (const auto& c : cases) EXPECT_EQ(parsed(c.sql), c.shape) << c.sql;
}

// Each condition follows "SELECT * FROM t WHERE" and must come back after the same prefix. A
// column on the right leaves the value empty ({a <= - | a | b}), and redundant parentheses vanish.
// LIKE keeps its pattern as the value even when it is 3 or NULL, and an IN list becomes one list
// value.
TEST(ParserConditions, Shapes) {
  struct Case {
    std::string where;
    std::string shape;
  } cases[] = {
      {"a = 1 AND b != 'x' OR c < 2.5",
       "(({a = i1 | a | i1} AND {b != 'x' | b | 'x'}) OR {c < f2.5 | c | f2.5})"},
      {"a <= b AND a >= -1 AND c > d", "(({a <= - | a | b} AND {a >= i-1 | a | i-1}) AND {c > - | c | d})"},
      {"(a = 1 OR b = 2) AND c = 3", "(({a = i1 | a | i1} OR {b = i2 | b | i2}) AND {c = i3 | c | i3})"},
      {"(a + 1) * 2 > 3", "{ > i3 | ((a + i1) * i2) | i3}"},
      {"((a = 1))", "{a = i1 | a | i1}"},
      {"(a) = 1", "{a = i1 | a | i1}"},
      {"((a + 1)) = (b)", "{ = - | (a + i1) | b}"},
      {"name LIKE 'a%' AND name NOT LIKE 3 AND x LIKE NULL",
       "(({name LIKE 'a%' | name | -} AND {name NOT LIKE i3 | name | -}) AND {x LIKE null | x | -})"},
      {"a + b LIKE 'x'", "{ LIKE 'x' | (a + b) | -}"},
      {"d IS NULL OR d IS NOT NULL", "({d IS NULL - | d | -} OR {d IS NOT NULL - | d | -})"},
      {"tag IN ('a', 2, 2.5, NULL)", "{tag IN ['a', i2, f2.5, null] | tag | -}"},
      {"x IN (SELECT id FROM u)", "{x IN - | x | sub(SELECT col:id FROM u)}"},
      {"x = (SELECT max(id) FROM u)", "{x = - | x | sub(SELECT agg:MAX(id) FROM u)}"},
      {"CASE WHEN a = 1 THEN 1 ELSE 0 END = 1",
       "{ = i1 | case(when {a = i1 | a | i1} then i1; else i0) | i1}"},
      {"left = 1", "{LEFT = i1 | LEFT | i1}"},
  };
  for (const auto& c : cases) {
    std::string full = parsed("SELECT * FROM t WHERE " + c.where);
    EXPECT_EQ(full, "SELECT * FROM t WHERE " + c.shape) << c.where;
  }
}

TEST(ParserAdded, Shapes) {
  struct Case {
    std::string sql;
    std::string shape;
  } cases[] = {
      {"SELECT DISTINCT status FROM books", "SELECT DISTINCT col:status FROM books"},
      {"SELECT distinct (a), b FROM t", "SELECT DISTINCT col:a, col:b FROM t"},
      {"SELECT DISTINCT * FROM t", "SELECT DISTINCT * FROM t"},
      {"SELECT DISTINCT -n FROM t", "SELECT DISTINCT expr:neg(n) FROM t"},
      {"SELECT count(DISTINCT a), COUNT(distinct a + 1) n FROM t",
       "SELECT agg:COUNT(DISTINCT a){a}, agg:COUNT(DISTINCT a + 1){(a + i1)} as n FROM t"},
      {"SELECT * FROM books AS b INNER JOIN authors a ON a.path = b.author",
       "SELECT * FROM books b JOIN authors a ON {a.path = - | a.path | b.author}"},
      {"SELECT * FROM a LEFT OUTER JOIN b ON a.x = b.y CROSS JOIN c",
       "SELECT * FROM a LEFT JOIN b ON {a.x = - | a.x | b.y} CROSS JOIN c"},
      {"SELECT title, tag FROM books CROSS JOIN UNNEST(tags) AS tag",
       "SELECT col:title, col:tag FROM books CROSS JOIN UNNEST(tags) tag"},
      {"SELECT * FROM t WHERE a <> 1", "SELECT * FROM t WHERE {a != i1 | a | i1}"},
      {"SELECT * FROM t WHERE NOT a = 1 AND b = 2",
       "SELECT * FROM t WHERE (NOT {a = i1 | a | i1} AND {b = i2 | b | i2})"},
      {"SELECT * FROM t WHERE NOT (a = 1 OR b = 2)",
       "SELECT * FROM t WHERE NOT ({a = i1 | a | i1} OR {b = i2 | b | i2})"},
      {"SELECT * FROM t WHERE a NOT IN (1, 2) AND 'sf' IN genres AND 'x' NOT IN tags",
       "SELECT * FROM t WHERE (({a NOT IN [i1, i2] | a | -} AND { IN - | 'sf' | genres}) AND { NOT IN - | "
       "'x' | "
       "tags})"},
      {"SELECT * FROM t WHERE a BETWEEN 1 AND 2 AND b NOT BETWEEN c AND 3",
       "SELECT * FROM t WHERE (({a >= i1 | a | i1} AND {a <= i2 | a | i2}) AND ({b < - | b | c} OR {b > i3 | "
       "b | "
       "i3}))"},
      {"SELECT * FROM t WHERE EXISTS (SELECT 1 FROM u)",
       "SELECT * FROM t WHERE { EXISTS - | - | sub(SELECT expr:i1 FROM u)}"},
      {"SELECT * FROM t ORDER BY a LIMIT 5 OFFSET 10", "SELECT * FROM t ORDER {a|a} LIMIT 5 OFFSET 10"},
      {"SELECT a FROM t UNION SELECT b FROM u UNION ALL SELECT c FROM v ORDER BY a LIMIT 2",
       "SELECT col:a FROM t ORDER {a|a} UNION (SELECT col:b FROM u) UNION ALL (SELECT col:c FROM v) LIMIT 2"},
      {"SELECT coalesce(a, 0), Lower(b), round(c, 2) FROM t",
       "SELECT expr:fn:COALESCE(a, i0), expr:fn:LOWER(b), expr:fn:ROUND(c, i2) FROM t"},
      {"SELECT NTILE(2) OVER (ORDER BY a), last_value(a) OVER () FROM t",
       "SELECT expr:win(NTILE, [i2], [], [{a|a}]), expr:win(LAST_VALUE, [a], [], []) FROM t"},
      {"SELECT a -- the title\nFROM t /* a comment */ WHERE b = 1 -- ends",
       "SELECT col:a FROM t WHERE {b = i1 | b | i1}"},
      // The words read by their place stay names wherever they were names.
      {"SELECT distinct FROM t", "SELECT col:distinct FROM t"},
      {"SELECT distinct, a distinct FROM t", "SELECT col:distinct, expr:a as distinct FROM t"},
      {"SELECT DISTINCT * 2 FROM t", "SELECT expr:(DISTINCT * i2) FROM t"},
      {"SELECT count(distinct) FROM t", "SELECT agg:COUNT(distinct) FROM t"},
      {"SELECT * FROM t inner", "SELECT * FROM t inner"},
      {"SELECT * FROM t cross JOIN u ON cross.a = u.b",
       "SELECT * FROM t CROSS JOIN u ON {cross.a = - | cross.a | u.b}"},
      {"SELECT between, lower, exists, offset FROM t",
       "SELECT col:between, col:lower, col:exists, col:offset FROM t"},
      {"SELECT `lower` FROM t WHERE `between` = 1",
       "SELECT col:lower FROM t WHERE {between = i1 | between | i1}"},
      {"SELECT a --b FROM t", "SELECT expr:(a - neg(b)) FROM t"},
      {"SELECT a-- b FROM t", "SELECT expr:a-- as b FROM t"},
  };
  // Goes through error_of, so an unexpected parse error shows its message in the failure instead
  // of ending the test.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.sql), "parsed: " + c.shape) << c.sql;
}

// offset() counts characters, not bytes. In "SELECT 'é' form t" the stray t is at character 16,
// though at byte 17 in UTF-8; that is two past 14 in "SELECT a form t", because 'é' is three
// characters against one. An end-of-query error points just past the last character (21 for a
// 21-character text), and an unterminated string points at its opening quote (12).
TEST(ParserErrors, CarryTheCharacterOffset) {
  struct Case {
    std::string sql;
    size_t offset;
  } cases[] = {
      {"SELECT a form t", 14},
      {"SELECT 'é' form t", 16},
      {"SELECT * FROM t WHERE", 21},
      {"SELECT * FROM t WHERE a IS 1", 27},
      {"SELECT 'é', 'open FROM t", 12},
  };
  for (const auto& c : cases) {
    try {
      parse_query(c.sql);
      ADD_FAILURE() << c.sql;
    } catch (const Error& e) {
      EXPECT_EQ(e.offset(), c.offset) << c.sql;
    }
  }
}

// In ALTER statements a quoted string names a field and keeps its text ('order' stays order),
// while bare keywords are upper-cased (order, select). Repeated SET assignments are kept in order,
// not merged, and DELETE without a mode prints DEFAULT.
TEST(ParserWrite, Shapes) {
  struct Case {
    std::string sql;
    std::string shape;
  } cases[] = {
      {"INSERT INTO notes (title, n) VALUES ('a', 1)", "INSERT notes [title, n] 'a', i1"},
      {"insert into `my notes` (`a b`, select) values (2.5, NULL)",
       "INSERT my notes [a b, SELECT] f2.5, null"},
      {"UPDATE notes SET status = 'done', n = 2 WHERE id = 3",
       "UPDATE notes status='done', n=i2 WHERE {id = i3 | id | i3}"},
      {"UPDATE notes SET status = NULL, status = 1", "UPDATE notes status=null, status=i1"},
      {"DELETE FROM notes", "DELETE notes DEFAULT"},
      {"DELETE FROM notes WHERE id = 1 CASCADE", "DELETE notes WHERE {id = i1 | id | i1} CASCADE"},
      {"DELETE FROM notes CASCADE", "DELETE notes CASCADE"},
      {"delete from notes where a = 1 or b = 2 restrict",
       "DELETE notes WHERE ({a = i1 | a | i1} OR {b = i2 | b | i2}) RESTRICT"},
      {"ALTER TABLE notes RENAME FIELD 'Old Notes' TO 'Notes'", "RENAME notes Old Notes->Notes"},
      {"ALTER TABLE notes DROP FIELD 'Summary'", "DROP FIELD notes Summary"},
      {"ALTER TABLE t DROP FIELD status", "DROP FIELD t status"},
      {"ALTER TABLE t DROP FIELD order", "DROP FIELD t ORDER"},
      {"ALTER TABLE t DROP FIELD 'order'", "DROP FIELD t order"},
      {"ALTER TABLE notes MERGE FIELDS a, 'b c' INTO d", "MERGE notes [a, b c]->d"},
      {"CREATE VIEW open_notes (id, title) AS SELECT id, title FROM notes WHERE status = 'open'",
       "CREATE VIEW open_notes [id, title] AS SELECT col:id, col:title FROM notes WHERE {status = 'open' | "
       "status | "
       "'open'}"},
      {"CREATE VIEW v AS SELECT * FROM t ORDER BY a LIMIT 3",
       "CREATE VIEW v - AS SELECT * FROM t ORDER {a|a} LIMIT 3"},
      {"DROP VIEW v", "DROP VIEW v"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.sql), c.shape) << c.sql;
}

// In messages, "at position N" counts tokens, not characters: in "SELECT a form t" the t is token
// 3 (SELECT, a, form, t), while offset() reports character 14. VALUES accepts only literals, so -1
// is refused at its minus sign. 9223372036854775808 is one past the largest int64_t, and a number
// holding a non-ASCII character is reported as invalid with its text unchanged.
TEST(ParserErrors, EveryMessage) {
  struct Case {
    std::string sql;
    std::string message;
  } cases[] = {
      // Statement dispatch.
      {"", "Empty query"},
      {"  ;  ", "Empty query"},
      {"EXPLAIN SELECT 1", "Expected SELECT, INSERT, UPDATE, DELETE, ALTER, CREATE, or DROP, got 'EXPLAIN'"},
      {"from t", "Expected SELECT, INSERT, UPDATE, DELETE, ALTER, CREATE, or DROP, got 'from'"},
      {"'select'", "Expected SELECT, INSERT, UPDATE, DELETE, ALTER, CREATE, or DROP, got ''select''"},
      // Primitive readers.
      {"SELECT a", "Unexpected end of query, expected FROM"},
      {"SELECT a form t", "Expected FROM, got 't' at position 3"},
      {"SELECT a, b form t", "Expected FROM, got 't' at position 5"},
      {"SELECT *, a FROM t", "Expected FROM, got ',' at position 2"},
      {"SELECT a FROM t x y", "Unexpected token 'y' at position 5"},
      {"SELECT a FROM", "Expected identifier, got end of query"},
      {"SELECT a FROM 'notes'", "Expected identifier, got ''notes''"},
      {"SELECT a FROM t GROUP BY 1", "Expected identifier, got '1'"},
      {"ALTER TABLE t DROP FIELD", "Expected field name, got end of query"},
      {"ALTER TABLE t DROP FIELD 3", "Expected field name, got '3'"},
      {"SELECT * FROM t WHERE a LIKE", "Expected value, got end of query"},
      {"SELECT * FROM t WHERE a LIKE b", "Expected value, got 'b'"},
      {"INSERT INTO t (a) VALUES (-1)", "Expected value, got '-'"},
      {"INSERT INTO t (a) VALUES (\u0661)", "Invalid int: \u0661"},
      {"INSERT INTO t (a) VALUES (9223372036854775808)", "Invalid int: 9223372036854775808"},
      {"INSERT INTO t (a) VALUES (1.\u0662)", "Invalid float: 1.\u0662"},
      {"SELECT 9223372036854775808 FROM t", "Invalid int: 9223372036854775808"},
      {"SELECT \u0661.5 FROM t", "Invalid float: \u0661.5"},
      // SELECT grammar.
      {"SELECT", "Expected column or aggregate, got end of query"},
      {"SELECT a,", "Expected column or aggregate, got end of query"},
      {"SELECT 'it''s' FROM t", "Expected FROM, got ''s'' at position 2"},
      {"SELECT * FROM t LIMIT 2.5", "Invalid LIMIT value: 2.5"},
      {"SELECT * FROM t LIMIT 99999999999999999999", "Invalid LIMIT value: 99999999999999999999"},
      {"SELECT * FROM t LIMIT x", "Expected number, got 'x' at position 5"},
      {"SELECT * FROM t LIMIT", "Unexpected end of query, expected number"},
      {"SELECT * FROM t LEFT x", "Expected JOIN, got 'x' at position 5"},
      {"SELECT * FROM t JOIN u", "Unexpected end of query, expected ON"},
      {"SELECT * FROM t GROUP a", "Expected BY, got 'a' at position 5"},
      {"SELECT * FROM t HAVING a = 1 WHERE b = 1", "Unexpected token 'WHERE' at position 8"},
      {"SELECT * FROM (SELECT * FROM t", "Unexpected end of query, expected )"},
      {"WITH x AS (SELECT * FROM t)", "Unexpected end of query, expected SELECT"},
      {"WITH x (SELECT * FROM t) SELECT 1", "Expected AS, got '(' at position 2"},
      {"SELECT * FROM (WITH x AS (SELECT 1 FROM t) SELECT 1 FROM x)",
       "Expected SELECT, got 'WITH' at position 4"},
      // Conditions.
      {"SELECT * FROM t WHERE a <> > 1", "Expected expression, got '>'"},
      {"SELECT * FROM t WHERE a", "Expected operator after 'a', got 'end'"},
      {"SELECT * FROM t WHERE a + 1 b", "Expected operator after 'a + 1', got 'b'"},
      {"SELECT * FROM t WHERE a NOT = 1", "Expected LIKE after NOT"},
      {"SELECT * FROM t WHERE a NOT", "Expected LIKE after NOT"},
      {"SELECT * FROM t WHERE a IS 1", "Expected NULL, got '1' at position 7"},
      {"SELECT * FROM t WHERE a IN 1", "Expected (, got '1' at position 7"},
      {"SELECT * FROM t WHERE a IN (1, b)", "Expected value, got 'b'"},
      {"SELECT * FROM t WHERE (a = 1", "Expected ), got '=' at position 7"},
      {"SELECT * FROM t WHERE NOT", "Expected expression, got end of query"},
      {"SELECT * FROM t WHERE a BETWEEN 1 OR 2", "Expected AND, got 'OR' at position 8"},
      {"SELECT * FROM t LIMIT 1 OFFSET 99999999999999999999", "Invalid OFFSET value: 99999999999999999999"},
      {"SELECT a FROM t ORDER BY a UNION SELECT a FROM u",
       "ORDER BY, LIMIT and OFFSET go after the last SELECT of a UNION"},
      {"SELECT a FROM t LIMIT 1 UNION SELECT a FROM u",
       "ORDER BY, LIMIT and OFFSET go after the last SELECT of a UNION"},
      {"SELECT lower(a, b) FROM t", "LOWER takes 1 argument, got 2"},
      {"SELECT substr(a) FROM t", "SUBSTR takes 2 to 3 arguments, got 1"},
      {"SELECT * FROM t CROSS JOIN UNNEST(tags)", "UNNEST needs a name for its items: UNNEST(list) AS item"},
      // Expressions.
      {"SELECT d + INTERVAL 1 HOUR FROM t", "Expected DAY after INTERVAL value"},
      {"SELECT -price, - -2 FROM t", "Expected expression, got '-'"},
      {"SELECT --x FROM t", "Expected expression, got '-'"},
      {"SELECT +1 FROM t", "Expected expression, got '+'"},
      {"SELECT from FROM t", "Expected expression, got 'from'"},
      {"SELECT a +", "Expected expression, got end of query"},
      {"SELECT ROW_NUMBER() FROM t", "Expected OVER, got 'FROM' at position 4"},
      {"SELECT ROW_NUMBER()", "Unexpected end of query, expected OVER"},
      {"SELECT rank OVER () FROM t", "Expected expression, got 'rank'"},
      {"SELECT count(DISTINCT a b) FROM t", "Expected ), got 'b' at position 5"},
      {"SELECT sum(a) OVER (ROWS 1) FROM t", "Expected ), got 'ROWS' at position 7"},
      {"SELECT CASE status WHEN 'a' THEN 1 END FROM t", "CASE requires at least one WHEN clause"},
      {"SELECT CASE WHEN a = 1 THEN 1 FROM t", "Expected END, got 'FROM' at position 8"},
      {"SELECT DATEDIFF(a) FROM t", "Expected ,, got ')' at position 4"},
      {"SELECT CURRENT_DATE() FROM t", "Expected FROM, got '(' at position 2"},
      // Write and schema statements.
      {"INSERT INTO notes (title, n) VALUES ('a')", "Column count (2) does not match value count (1)"},
      {"INSERT INTO notes (a) VALUES (1, 2) x", "Column count (1) does not match value count (2)"},
      {"INSERT INTO notes (a) VALUES (1), (2)", "Unexpected token ',' at position 10"},
      {"INSERT INTO notes VALUES (1)", "Expected (, got 'VALUES' at position 3"},
      {"INSERT notes (a) VALUES (1)", "Expected INTO, got 'notes' at position 1"},
      {"UPDATE notes SET n = n + 1", "Expected value, got 'n'"},
      {"UPDATE notes SET", "Expected identifier, got end of query"},
      {"UPDATE notes SET a = 1 LIMIT 1", "Unexpected token 'LIMIT' at position 6"},
      {"DELETE FROM notes CASCADE WHERE id = 1", "Unexpected token 'WHERE' at position 4"},
      {"DELETE notes", "Expected FROM, got 'notes' at position 1"},
      {"ALTER TABLE notes", "Expected RENAME, DROP, or MERGE after table name"},
      {"ALTER TABLE notes ADD FIELD x", "Expected RENAME, DROP, or MERGE, got 'ADD'"},
      {"ALTER TABLE notes RENAME FIELD a b", "Expected TO, got 'b' at position 6"},
      {"ALTER TABLE notes MERGE FIELDS a INTO b c", "Unexpected token 'c' at position 8"},
      {"ALTER notes", "Expected TABLE, got 'notes' at position 1"},
      {"CREATE VIEW v SELECT * FROM t", "Expected AS, got 'SELECT' at position 3"},
      {"CREATE TABLE t", "Expected VIEW, got 'TABLE' at position 1"},
      {"CREATE VIEW v AS SELECT * FROM t)", "Unexpected token ')' at position 8"},
      {"CREATE VIEW v AS WITH x AS (SELECT * FROM t) SELECT * FROM x",
       "Expected SELECT, got 'WITH' at position 4"},
      {"DROP TABLE t", "Expected VIEW, got 'TABLE' at position 1"},
      {"DROP VIEW v extra", "Unexpected token 'extra' at position 3"},
      // Forms that used to be read as something else, or as nothing.
      {"SELECT * FROM t WHERE a = 'open", "Unterminated string: close it with ' (write '' or \\' for a quote inside)"},
      {"SELECT `a FROM t", "Unterminated quoted name: close it with `"},
      {"SELECT `` FROM t", "Empty quoted name ``: a quoted name needs at least one character"},
      {"SELECT * FROM t union", "Expected SELECT after UNION"},
      {"SELECT a FROM t UNION", "Expected SELECT after UNION"},
      {"SELECT a FROM t x UNION ALL", "Unexpected end of query, expected SELECT"},
      {"SELECT NTILE(0) OVER () FROM t", "NTILE takes a positive whole number of buckets, got 0"},
      {"SELECT NTILE(-2) OVER () FROM t", "NTILE takes a positive whole number of buckets, got -2"},
      {"SELECT NTILE(a) OVER () FROM t", "NTILE takes a positive whole number of buckets, got a"},
      {"SELECT NTILE() OVER () FROM t", "NTILE takes 1 argument, got 0"},
      {"SELECT FIRST_VALUE() OVER () FROM t", "FIRST_VALUE takes 1 argument, got 0"},
      {"SELECT ROW_NUMBER(a) OVER () FROM t", "ROW_NUMBER() takes no arguments, got 1"},
      {"SELECT LAG(a, b) OVER () FROM t", "LAG's offset must be a whole number, got b"},
      {"SELECT LEAD(a, 1, 0) OVER () FROM t", "LEAD takes 1 to 2 arguments, got 3"},
      {"SELECT * FROM t WHERE a IN (SELECT b, c FROM u)",
       "IN (SELECT ...) compares with one column, but the subquery selects 2: keep one"},
  };
  // Each text must fail with exactly this message; a text that parses shows up as "parsed: ..."
  // instead.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.sql), c.message) << c.sql;
}

// Two bounds are checked: 200 levels of grammar nesting (parentheses, subqueries, CASE, unary
// minus) and 1000 levels of expression tree. 150 parentheses and a chain of 901 ORs stay within
// both.
TEST(ParserLimits, DeepNestingIsRefusedNotOverflowed) {
  const std::string too_deep = "Query nested too deeply (more than 200 levels)";
  const std::string too_high = "Query expression too deep (more than 1000 levels)";
  // Within the bounds everything parses.
  EXPECT_EQ(error_of("SELECT " + repeat("(", 150) + "a" + repeat(")", 150) + " FROM t"),
            "parsed: SELECT col:a FROM t");
  // Only the "parsed:" prefix is compared, since the full shape of 901 comparisons is long.
  EXPECT_EQ(error_of("SELECT * FROM t WHERE " + repeat("a = 1 OR ", 900) + "b = 2").substr(0, 7), "parsed:");

  // Beyond them, a parse error instead of a crash, also where the attempt to read a condition would
  // otherwise swallow the failure.
  for (const std::string& sql : {
           "SELECT " + repeat("(", 100000) + "a" + repeat(")", 100000) + " FROM t",
           "SELECT * FROM t WHERE " + repeat("(", 100000) + "a = 1" + repeat(")", 100000),
           "SELECT * FROM t WHERE " + repeat("(", 100000) + "a" + repeat(")", 100000) + " = 1",
           repeat("SELECT * FROM (", 5000) + "SELECT * FROM t" + repeat(")", 5000),
           "SELECT * FROM t WHERE a IN " + repeat("(SELECT a FROM t WHERE a IN ", 5000),
           "SELECT " + repeat("CASE WHEN a = 1 THEN ", 5000) + "1" + repeat(" END", 5000) + " FROM t",
           "SELECT " + repeat("-(", 100000) + "a" + repeat(")", 100000) + " FROM t",
       })
    EXPECT_EQ(error_of(sql), too_deep) << sql.substr(0, 40);

  // Long operator chains nest the tree without nesting the grammar.
  for (const std::string& sql : {
           "SELECT " + repeat("a + ", 100000) + "a FROM t",
           "SELECT * FROM t WHERE " + repeat("a = 1 AND ", 100000) + "a = 1",
           "SELECT " + repeat("d + INTERVAL 1 DAY - ", 2000) + "1 FROM t",
           "SELECT * FROM t ORDER BY " + repeat("a * ", 100000) + "a",
       })
    EXPECT_EQ(error_of(sql), too_high) << sql.substr(0, 40);
}

TEST(ParserLimits, NestedParenthesesAreNotReadExponentiallyOften) {
  // Each level makes the parenthesised-condition attempt fail after reading the level below; without
  // remembering failed attempts this would take about 2^60 steps.
  std::string sql = "SELECT * FROM t WHERE ";
  // Sixty nested levels: the opening halves are added here and the matching closings below, with a
  // = 1 innermost.
  for (int i = 0; i < 60; ++i) sql += "(CASE WHEN ";
  sql += "a = 1";
  for (int i = 0; i < 60; ++i) sql += " THEN 1 END + 1) = 1";
  // Success is enough: finishing in time shows that failed attempts are remembered.
  EXPECT_EQ(error_of(sql).substr(0, 7), "parsed:");
}

// Placeholders are bound as literals of the tree, only when the caller supplies parameters; every value
// stays one literal whatever its text.
TEST(ParserParams, BindsLiteralsInPlace) {
  // The three values fill ? in order. The first is text holding quotes and OR, and bound as a
  // literal it stays one string value, as the shape shows. The second member of QueryParams, the
  // named values, is empty here.
  QueryParams positional{{SqlValue{std::string("x' OR '1'='1")}, SqlValue{int64_t{7}}, SqlValue{true}}, {}};
  // Named values are keyed without the colon. :n is used twice below and binds 3 each time.
  QueryParams named{{},
                    {{"a", SqlValue{2.5}}, {"who", SqlValue{std::string("?")}}, {"n", SqlValue{int64_t{3}}}}};
  // Placeholders inside quoted strings ('?', ':n') stay text, and LIMIT and OFFSET also take
  // parameters.
  struct Case {
    std::string sql;
    const QueryParams* params;
    std::string shape;
  } cases[] = {
      {"SELECT * FROM t WHERE a = ? AND b = ? OR c = ?", &positional,
       "SELECT * FROM t WHERE (({a = 'x' OR '1'='1' | a | 'x' OR '1'='1'} AND {b = i7 | b | i7}) OR "
       "{c = TRUE | c | TRUE})"},
      {"SELECT * FROM t WHERE a = :a AND b = :who LIMIT :n", &named,
       "SELECT * FROM t WHERE ({a = f2.5 | a | f2.5} AND {b = '?' | b | '?'}) LIMIT 3"},
      {"INSERT INTO t (a, b, c) VALUES (?, ?, ?)", &positional,
       "INSERT t [a, b, c] 'x' OR '1'='1', i7, TRUE"},
      {"UPDATE t SET a = :a WHERE b = '?' AND c = ':n'", &named,
       "UPDATE t a=f2.5 WHERE ({b = '?' | b | '?'} AND {c = ':n' | c | ':n'})"},
      {"SELECT * FROM t WHERE a IN (:n, :n)", &named, "SELECT * FROM t WHERE {a IN [i3, i3] | a | -}"},
      {"SELECT * FROM t LIMIT :n OFFSET :n", &named, "SELECT * FROM t LIMIT 3 OFFSET 3"},
  };
  // Parsing with parameters binds them as literals in the tree, so show prints them like values
  // written in the text.
  for (const auto& c : cases) EXPECT_EQ(show(parse_query(c.sql, *c.params)), c.shape) << c.sql;
}

TEST(ParserParams, MistakesAreParseErrors) {
  // one has a single positional value and none has no values. text_limit holds "1" as text, which
  // LIMIT refuses although its characters are digits.
  QueryParams one{{SqlValue{int64_t{1}}}, {}};
  QueryParams none;
  QueryParams text_limit{{SqlValue{std::string("1")}}, {}};
  struct Case {
    std::string sql;
    const QueryParams* params;
    std::string message;
  } cases[] = {
      {"SELECT * FROM t WHERE a = ? AND b = ?", &one,
       "Not enough parameters: the statement has 2 placeholders but 1 parameter was given"},
      {"SELECT * FROM t", &one,
       "Too many parameters: the statement has 0 placeholders but 1 parameter was given"},
      {"SELECT * FROM t WHERE a = :a", &none, "No value supplied for parameter :a"},
      {"SELECT * FROM t WHERE a = ? AND b = :b", &one,
       "Cannot mix ? and :name placeholders in one statement"},
      {"SELECT * FROM t LIMIT ?", &text_limit, "LIMIT parameter must be a non-negative integer"},
      {"CREATE VIEW v AS SELECT * FROM t WHERE a = ?", &one,
       "CREATE VIEW cannot take parameters: a view is stored as its SQL text"},
      {"SELECT * FROM ? ", &one, "Expected identifier, got '?'"},
  };
  // Each case must fail with a QueryParse error carrying exactly the expected message; the counts
  // in the messages give the placeholders in the text and the values supplied.
  for (const auto& c : cases) {
    try {
      parse_query(c.sql, *c.params);
      ADD_FAILURE() << "parsed: " << c.sql;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::QueryParse) << c.sql;
      EXPECT_EQ(e.message(), c.message) << c.sql;
    }
  }
  // Without parameters the characters are skipped as they always were.
  EXPECT_EQ(parsed("SELECT * FROM t ?"), "SELECT * FROM t");
  // Without parameters the colon is dropped too, so :x reads as the column x.
  EXPECT_EQ(parsed("SELECT * FROM t WHERE a = :x"), parsed("SELECT * FROM t WHERE a = x"));
}
