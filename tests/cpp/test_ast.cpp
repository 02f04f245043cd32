/*
 * Checks how the SQL syntax tree is turned into text and how it is walked. Small builders assemble
 * Expr and WhereClause values by hand, shaped as the parser would build them. Table-driven tests
 * then compare display_name, output_name and where_clause_to_sql with expected strings. Further
 * tests pin which subtrees contains_window and contains_aggregate look into. The last test checks
 * that copying an Expr or a Statement gives an independent tree, so changing the copy leaves the
 * original as it was built.
 */
#include <gtest/gtest.h>

#include "vesk/sql/ast.hpp"

using namespace vesk::sql;

namespace {

// Every literal helper funnels through here, and the SqlValue alternative is picked by the
// argument's type: int64_t, double or std::string.
Expr lit(SqlValue v) {
  return Expr{Expr::Literal{std::move(v)}};
}
Expr lit_int(int64_t n) {
  return lit(SqlValue{n});
}
Expr lit_float(double x) {
  return lit(SqlValue{x});
}
Expr lit_str(std::string s) {
  return lit(SqlValue{std::move(s)});
}
Expr col(std::string name) {
  return Expr{Expr::Column{std::move(name)}};
}
Expr bin(Expr l, ArithOp op, Expr r) {
  return Expr{Expr::BinaryOp{std::move(l), op, std::move(r)}};
}
Expr neg(Expr e) {
  return Expr{Expr::UnaryMinus{std::move(e)}};
}
// The string is the argument text as written. The optional expression is boxed into arg_expr only
// when given, so COUNT(*) carries no argument expression, only its text.
Expr agg(AggFunc f, std::string arg, std::optional<Expr> arg_expr = std::nullopt) {
  Expr::Aggregate a{f, std::move(arg), std::nullopt};
  if (arg_expr) a.arg_expr = Box<Expr>(std::move(*arg_expr));
  return Expr{std::move(a)};
}
// The third member is left empty, so these window calls carry no extra clauses beyond their
// arguments.
Expr window(WindowFunc f, std::vector<Expr> args = {}) {
  return Expr{Expr::WindowFunction{f, std::move(args), {}}};
}

// A comparison shaped as the parser builds it: a literal right side is also the value.
WhereClause cmp(Expr left, CompareOp op, std::optional<Expr> right = std::nullopt) {
  Comparison c;
  // column is filled only for a plain column on the left. With an expression on the left it stays
  // empty, which is why the LIKE case below prints nothing before the operator.
  if (auto name = left.get_if<Expr::Column>()) c.column = name->name;
  c.op = op;
  // Only a literal right side is copied into value. A column or subquery on the right lives in
  // right_expr alone.
  if (right)
    if (auto l = right->get_if<Expr::Literal>()) c.value = l->value;
  c.left_expr = std::move(left);
  c.right_expr = std::move(right);
  return WhereClause{std::move(c)};
}
// LIKE and IN keep only the literal.
WhereClause cmp_value(Expr left, CompareOp op, SqlValue value) {
  // Built with no right expression, so the rendered text must come from column and the value set
  // just below.
  WhereClause w = cmp(std::move(left), op);
  std::get<Comparison>(w.node).value = std::move(value);
  return w;
}
WhereClause both(WhereClause l, LogicalOp op, WhereClause r) {
  return WhereClause{BoolOp{op, std::move(l), std::move(r)}};
}
Expr case_of(WhereClause cond, Expr result, std::optional<Expr> else_expr = std::nullopt) {
  Expr::Case c;
  // Exactly one WHEN branch, enough to test rendering and tree walks.
  c.whens.push_back({std::move(cond), std::move(result)});
  if (else_expr) c.else_expr = Box<Expr>(std::move(*else_expr));
  return Expr{std::move(c)};
}

}  // namespace

// Floats drop a zero fraction, so 3.0 gives "3". Strings are quoted without doubling an inner
// quote. Binary trees print with no parentheses, so (a + b) * c reads "a + b * c". CASE renders as
// the bare keyword and a list literal as "list".
TEST(AstDisplayName, TableOfCases) {
  struct Case {
    Expr e;
    std::string text;
  } cases[] = {
      {neg(col("x")), "-x"},
      {lit_int(-5), "-5"},
      {lit_float(3.0), "3"},
      {lit_float(0.5), "0.5"},
      {lit_float(-0.1), "-0.1"},
      {lit_str("O'Brien"), "'O'Brien'"},
      {lit(SqlValue{SqlValue::Null{}}), "NULL"},
      {lit(SqlValue{SqlValue::List{}}), "list"},
      {bin(col("price"), ArithOp::Sub, lit_int(-2)), "price - -2"},
      {bin(bin(col("a"), ArithOp::Add, col("b")), ArithOp::Mul, col("c")), "a + b * c"},
      {bin(col("a"), ArithOp::Mod, lit_int(2)), "a % 2"},
      {Expr{Expr::DateAdd{col("d"), neg(lit_int(3))}}, "DATE_ADD(d, -3)"},
      {Expr{Expr::DateDiff{col("a"), col("b")}}, "DATEDIFF(a, b)"},
      {Expr{Expr::CurrentDate{}}, "CURRENT_DATE"},
      {Expr{Expr::CurrentTimestamp{}}, "CURRENT_TIMESTAMP"},
      {case_of(cmp(col("a"), CompareOp::Eq, lit_int(1)), lit_int(2)), "CASE"},
      {agg(AggFunc::Count, "*"), "COUNT(*)"},
      {agg(AggFunc::Sum, "price * qty", bin(col("price"), ArithOp::Mul, col("qty"))), "SUM(price * qty)"},
      {Expr{Expr::Subquery{SelectQuery{}}}, "(subquery)"},
      {window(WindowFunc::Lag, {col("price"), lit_int(1)}), "LAG(price, 1)"},
      {window(WindowFunc::RowNumber), "ROW_NUMBER()"},
      {window(WindowFunc::Count), "COUNT()"},
      {window(WindowFunc::DenseRank), "DENSE_RANK()"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_name(c.e), c.text);
}

// An alias, when present, wins. Otherwise the display text is used: a column keeps its qualifier
// and an aggregate keeps its argument's case, as in "Price".
TEST(AstOutputName, AliasWinsElseDisplayText) {
  EXPECT_EQ(output_name(SelectExpr{SelectExpr::Column{"t.title"}}), "t.title");
  EXPECT_EQ(output_name(SelectExpr{SelectExpr::Aggregate{AggFunc::Count, "*", std::nullopt, std::nullopt}}),
            "COUNT(*)");
  EXPECT_EQ(output_name(SelectExpr{SelectExpr::Aggregate{AggFunc::Sum, "Price", std::nullopt, std::nullopt}}),
            "SUM(Price)");
  EXPECT_EQ(output_name(SelectExpr{SelectExpr::Aggregate{AggFunc::Count, "*", std::nullopt, "n"}}), "n");
  EXPECT_EQ(output_name(SelectExpr{SelectExpr::Expr{bin(col("a"), ArithOp::Add, lit_int(1)), std::nullopt}}),
            "a + 1");
  EXPECT_EQ(output_name(SelectExpr{SelectExpr::Expr{col("a"), "b"}}), "b");
}

// Nested AND/OR prints with no parentheses, and IN lists render each element as a literal. A
// subquery on the right of IN prints as "(subquery)".
TEST(AstWhereClauseToSql, TableOfCases) {
  SqlValue list{SqlValue::List{SqlValue{int64_t{1}}, SqlValue{2.5}, SqlValue{SqlValue::Null{}}}};
  SqlValue tags{SqlValue::List{SqlValue{std::string("a")}, SqlValue{std::string("b")}, SqlValue{int64_t{3}}}};
  // Only the subquery expression is left for rendering, with no literal value beside it.
  auto in_subquery = cmp(col("id"), CompareOp::In, Expr{Expr::Subquery{SelectQuery{}}});
  std::get<Comparison>(in_subquery.node).value.reset();
  struct Case {
    WhereClause w;
    std::string text;
  } cases[] = {
      {both(cmp(col("a"), CompareOp::Eq, lit_int(1)), LogicalOp::And,
            both(cmp(col("b"), CompareOp::Eq, lit_int(2)), LogicalOp::Or,
                 cmp(col("c"), CompareOp::Eq, lit_int(3)))),
       "a = 1 AND b = 2 OR c = 3"},
      {cmp(col("x"), CompareOp::IsNotNull), "x IS NOT NULL"},
      {cmp(bin(col("a"), ArithOp::Add, lit_int(1)), CompareOp::IsNull), "a + 1 IS NULL"},
      {cmp_value(col("x"), CompareOp::NotLike, SqlValue{std::string("a%")}), "x NOT LIKE 'a%'"},
      {cmp_value(col("x"), CompareOp::In, list), "x IN (1, 2.5, NULL)"},
      {cmp_value(col("tag"), CompareOp::In, tags), "tag IN ('a', 'b', 3)"},
      {cmp_value(col("x"), CompareOp::Like, SqlValue{SqlValue::Null{}}), "x LIKE NULL"},
      {cmp_value(bin(col("a"), ArithOp::Add, col("b")), CompareOp::Like, SqlValue{std::string("a%")}),
       " LIKE 'a%'"},
      {cmp(col("price"), CompareOp::Gt, lit_int(10)), "price > 10"},
      {cmp(col("name"), CompareOp::Eq, lit_str("x")), "name = 'x'"},
      {cmp(col("nt.id"), CompareOp::Eq, col("t.note_id")), "nt.id = t.note_id"},
      {in_subquery, "id IN (subquery)"},
  };
  for (const auto& c : cases) EXPECT_EQ(where_clause_to_sql(c.w), c.text);

  // Without expressions (a comparison built by hand) the text comes from column and value alone.
  Comparison bare;
  // A comparison without a value ends at its operator; once 2.0 is given, it prints as "2", as in
  // display_name.
  bare.column = "n";
  bare.op = CompareOp::LtEq;
  EXPECT_EQ(where_clause_to_sql(WhereClause{bare}), "n <=");
  bare.value = SqlValue{2.0};
  EXPECT_EQ(where_clause_to_sql(WhereClause{bare}), "n <= 2");
}

// contains_window goes through BinaryOp and UnaryMinus but not into CASE branches, and a plain
// aggregate does not count. contains_aggregate looks into CASE results and ELSE but not CASE
// conditions, window arguments or DATEDIFF arguments.
TEST(AstContains, LooksOnlyWhereTheRulesSay) {
  Expr row_number_plus_one = bin(window(WindowFunc::RowNumber), ArithOp::Add, lit_int(1));
  EXPECT_TRUE(contains_window(row_number_plus_one));
  EXPECT_TRUE(contains_window(neg(window(WindowFunc::Rank))));
  EXPECT_FALSE(contains_window(case_of(cmp(col("a"), CompareOp::Eq, lit_int(1)), window(WindowFunc::Rank))));
  EXPECT_FALSE(contains_window(agg(AggFunc::Sum, "x")));

  EXPECT_FALSE(
      contains_aggregate(case_of(cmp(agg(AggFunc::Count, "*"), CompareOp::Gt, lit_int(1)), lit_int(1))));
  EXPECT_TRUE(contains_aggregate(case_of(cmp(col("a"), CompareOp::Eq, lit_int(1)), agg(AggFunc::Sum, "b"))));
  EXPECT_TRUE(contains_aggregate(
      case_of(cmp(col("a"), CompareOp::Eq, lit_int(1)), lit_int(0), agg(AggFunc::Max, "b"))));
  EXPECT_TRUE(contains_aggregate(neg(bin(lit_int(2), ArithOp::Mul, agg(AggFunc::Avg, "b")))));
  EXPECT_FALSE(contains_aggregate(window(WindowFunc::Sum, {col("b")})));
  EXPECT_FALSE(contains_aggregate(Expr{Expr::DateDiff{agg(AggFunc::Max, "d"), col("d")}}));
}

TEST(AstCopy, IsDeep) {
  Expr original = bin(col("a"), ArithOp::Add, case_of(cmp(col("b"), CompareOp::Eq, lit_int(1)), col("c")));
  Expr copy = original;
  // Reach through the copy's BinaryOp into its CASE node and replace the result of the first WHEN.
  auto& c = std::get<Expr::Case>(std::get<Expr::BinaryOp>(copy.node).right->node);
  c.whens[0].result = col("changed");
  EXPECT_EQ(display_name(
                *std::get<Expr::Case>(std::get<Expr::BinaryOp>(original.node).right->node).whens[0].result),
            "c");

  // The same deep-copy check at statement level: a CTE's boxed query must not be shared between s
  // and s2.
  SelectQuery q;
  q.table = "t";
  q.from_subquery = Box<SelectQuery>(SelectQuery{});
  q.ctes.push_back({"x", SelectQuery{}});
  Statement s{q};
  Statement s2 = s;
  std::get<SelectQuery>(s2.node).ctes[0].query->table = "changed";
  EXPECT_EQ(std::get<SelectQuery>(s.node).ctes[0].query->table, "");
}
