/*
 * Tests the query evaluator: WHERE conditions against a fixed sample row, SQL LIKE matching,
 * coercion of SQL literals to a column's kind, and expressions with arithmetic, date intervals,
 * DATEDIFF and CASE. Conditions and expressions are parsed by the where and expr helpers, and
 * expression results are compared as text through show. Three randomized tests with fixed seeds
 * check fast paths against reference code. LIKE patterns of literals and % are checked against
 * like_match_by_regex. IN lists long enough for the hashed path are checked against a loop over
 * in_item_matches.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "query_support.hpp"
#include "vesk/query/eval.hpp"

using namespace vesk;
using namespace vesk::testing;

namespace {

// One value of each kind the tables below compare against: int, float, a numeric-looking text,
// text, null, list, date, datetime, bool and dict. No column is named missing, so conditions on it
// test the absent case.
const Row SAMPLE = make_row({
    {"n", 7},
    {"f", 2.5},
    {"code", "10"},
    {"name", "abc"},
    {"status", Value()},
    {"tags", Value(List{"blue", "red"})},
    {"d", Value(Date{2024, 1, 15})},
    {"at", Value(DateTime{Date{2024, 1, 15}, 10, 30, 0, 0})},
    {"flag", true},
    {"meta",
     [] {
       // Gives meta.owner a value for the dotted-name case in ConditionsTable.
       Dict d;
       d.set("owner", Value("ann"));
       return Value(d);
     }()},
});

}  // namespace

// A comparison with NULL or a missing column is unknown, and evaluate reports unknown as false.
// That is why != and NOT LIKE both fail on them while IS NULL holds. Expression-form comparisons
// such as = and > use the values as given, whereas LIKE and IN coerce the literal toward the
// column.
TEST(Evaluate, ConditionsTable) {
  struct Case {
    const char* condition;
    bool expected;
  } cases[] = {
      // NULL and missing columns never compare, in either form.
      {"missing != 3", false},
      {"status != 3", false},
      {"missing IS NULL", true},
      {"status IS NULL", true},
      {"n IS NOT NULL", true},
      {"status NOT LIKE 'a%'", false},
      {"n + 1 > missing", false},
      {"n + 1 != missing", false},
      // Expression form against an integer column.
      {"n = 7", true},
      {"n = 7.0", true},
      {"n = '7'", true},
      {"n < 7.5", true},
      {"n > '10'", true},  // display texts: "7" sorts after "10"
      {"n > 10", false},
      {"code < '9'", true},
      {"d = '2024-01-15'", true},
      {"d >= '2024-01-15T00:00:00'", false},
      {"tags = 'red'", false},
      // Column form (LIKE, IN) and list membership.
      {"tags IN ('red', 'x')", true},
      {"tags LIKE 'r%'", true},
      {"n IN (1, 7)", true},
      {"n IN ('7')", true},
      {"n IN (7.0)", true},  // IN compares as = does
      {"code IN (9)", false},
      {"f IN (2.5)", true},
      {"name LIKE 'AB_'", true},
      {"name LIKE 'ab'", false},
      {"name LIKE 'a%c'", true},
      {"d LIKE '2024-%'", true},
      {"flag LIKE 'TRUE'", true},
      {"name NOT LIKE 'x%'", true},
      {"n + 0 IN (7)", true},  // an expression on the left is evaluated, as with =
      {"n + 0 IS NULL", false},
      {"LOWER(name) LIKE 'ab%'", true},
      {"LOWER(missing) IS NULL", true},
      {"NOT (n IN (1, NULL))", false},  // unknown stays unknown under NOT
      {"NOT (n IN (7, NULL))", false},
      {"NOT (n NOT IN (1, NULL))", false},
      {"meta.owner = 'ann'", true},  // dotted names read into dicts
      {"n = 7 AND (name = 'x' OR flag = 1)", false},
      {"n = 8 OR name = 'abc'", true},
  };
  for (const auto& c : cases) EXPECT_EQ(evaluate(where(c.condition), SAMPLE), c.expected) << c.condition;
}

// LIKE must match the whole value: ab and abcd both fail AB_. Case is folded per Unicode
// character, so ç fills one _ and ÉCOLE matches école. Regex characters such as . ( + [ and a
// backslash count literally. % spans a newline, but a pattern with no % does not match a trailing
// newline.
TEST(Evaluate, LikeIsAnchoredUnicodeAndLiteral) {
  struct Case {
    const char* value;
    const char* pattern;
    bool expected;
  } cases[] = {
      {"abc", "AB_", true},     {"abç", "AB_", true},           {"ab", "AB_", false},  {"abcd", "AB_", false},
      {"", "%", true},          {"a.c", "a.c", true},           {"abc", "a.c", false}, {"f(x)", "f(x)", true},
      {"ÉCOLE", "école", true}, {"line\nbreak", "line%", true}, {"x\n", "x", false},   {"a+b", "a+b", true},
      {"[a]", "[a]", true},     {"\\d", "\\d", true},           {"50%", "50%", true},  {"ab", "a%b%", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(like_match(Value(c.value), sql::SqlValue{std::string(c.pattern)}), c.expected)
        << c.value << " " << c.pattern;
  // A pattern that is not text never matches, even when it equals the value's display form.
  EXPECT_FALSE(like_match(Value("5"), sql::SqlValue{int64_t{5}}));
}

// Builds the Comparison directly, the column form, which coerces the literal to the column's kind.
// The text "7" thus equals n, and "10" becomes the int 10, so 7 > 10 fails, whereas the expression
// n > '10' compares texts and holds.
TEST(Evaluate, ColumnFormCoercesTheLiteral) {
  auto cmp = [](const char* column, sql::CompareOp op, sql::SqlValue v) {
    sql::Comparison c;
    c.column = column;
    c.op = op;
    c.value = std::move(v);
    return evaluate(sql::WhereClause{c}, SAMPLE);
  };
  EXPECT_TRUE(cmp("n", sql::CompareOp::Eq, {std::string("7")}));
  // A float literal is not narrowed to Int (2.5 stays 2.5 in CoercionTable), and column-form =
  // finds int 7 and float 7.0 unequal, unlike the expression n = 7.0.
  EXPECT_FALSE(cmp("n", sql::CompareOp::Eq, {7.0}));
  EXPECT_FALSE(cmp("n", sql::CompareOp::Gt, {std::string("10")}));  // parses to 10
  EXPECT_TRUE(cmp("f", sql::CompareOp::Eq, {std::string("2.5")}));
  EXPECT_TRUE(cmp("tags", sql::CompareOp::Eq, {std::string("red")}));  // membership
  EXPECT_TRUE(cmp("at", sql::CompareOp::Eq, {std::string("2024-01-15T10:30:00")}));
  EXPECT_FALSE(cmp("flag", sql::CompareOp::Eq, {std::string("true")}));
  // A NULL literal makes even = unknown, hence false.
  EXPECT_FALSE(cmp("n", sql::CompareOp::Eq, {sql::SqlValue::Null{}}));
}

// A text literal is coerced only when the whole text parses as the target kind. Otherwise it stays
// text, as with "1 2", an integer beyond int64, a hex float or the impossible date 2024-02-30. An
// int literal widens to Float but stays an int for a String target, and an empty list gives null.
TEST(Evaluate, CoercionTable) {
  using K = Value::Kind;
  struct Case {
    sql::SqlValue literal;
    K target;
    Value expected;
  } cases[] = {
      {{std::string("+12")}, K::Int, Value(12)},
      {{std::string("1 2")}, K::Int, Value("1 2")},
      {{std::string("99999999999999999999")}, K::Int, Value("99999999999999999999")},
      {{std::string("1e3")}, K::Float, Value(1000.0)},
      {{std::string(".5")}, K::Float, Value(0.5)},
      {{std::string("-Infinity")}, K::Float, Value(-std::numeric_limits<double>::infinity())},
      {{std::string("0x10")}, K::Float, Value("0x10")},
      {{std::string("2024-02-30")}, K::Date, Value("2024-02-30")},
      {{std::string("2024-01-15T10:30:00.5")},
       K::DateTime,
       Value(DateTime{Date{2024, 1, 15}, 10, 30, 0, 500000000})},
      {{std::string("7")}, K::Bool, Value("7")},
      {{int64_t{3}}, K::Float, Value(3.0)},
      {{int64_t{3}}, K::String, Value(3)},
      {{2.5}, K::Int, Value(2.5)},
      {{sql::SqlValue::List{}}, K::Int, Value()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(coerce_sql_to_value(c.literal, c.target), c.expected) << show(c.expected);
}

// Integer / and % truncate toward zero (-7 / 2 is -3, -7 % 2 is -1) and wrap on overflow. big + 1
// becomes INT64_MIN, and min / -1 gives min with remainder 0. Dividing by zero, int or float, and
// arithmetic on text or a missing column all give NULL.
TEST(EvaluateExpr, ArithmeticAndDatesTable) {
  Row row = make_row({{"d", Value(Date{2024, 1, 25})},
                      {"a", Value(Date{2024, 3, 1})},
                      {"b", Value(Date{2024, 2, 1})},
                      {"t1", Value(DateTime{Date{2024, 1, 2}, 12, 0, 0, 0})},
                      {"t0", Value(DateTime{Date{2024, 1, 1}, 0, 0, 0, 0})},
                      {"big", Value(std::numeric_limits<int64_t>::max())},
                      {"min", Value(std::numeric_limits<int64_t>::min())},
                      {"neg", -1}});
  // INTERVAL counts whole days, so 1.9 DAY adds one (2024-01-25 to 01-26). A date written as text
  // gives NULL, and so does a result outside the date range. DATEDIFF of datetimes 36 hours apart
  // gives 1 and -1, never a fraction. 2024-03-01 minus 2024-02-01 is 29 in the leap year.
  struct Case {
    const char* expr;
    std::string expected;
  } cases[] = {
      {"7 / 2", "3"},
      {"-7 / 2", "-3"},
      {"-7 % 2", "-1"},
      {"7 / 0", "NULL"},
      {"7.0 / 0", "NULL"},
      {"7 % 0.0", "NULL"},
      {"7 / 2.0", "3.5"},
      {"-7.5 % 2", "-1.5"},
      {"'a' + 1", "NULL"},
      {"missing * 2", "NULL"},
      {"big + 1", "-9223372036854775808"},
      {"min / neg", "-9223372036854775808"},
      {"min % neg", "0"},
      {"-min", "-9223372036854775808"},
      {"-'x'", "NULL"},
      {"d + INTERVAL 10 DAY", "2024-02-04"},
      {"d - INTERVAL 25 DAYS", "2023-12-31"},
      {"d + INTERVAL 1.9 DAY", "2024-01-26"},
      {"'2024-01-01' + INTERVAL 1 DAY", "NULL"},
      {"t1 + INTERVAL 1 DAY", "2024-01-03T12:00:00"},
      {"d + INTERVAL 999999999999999 DAY", "NULL"},
      {"DATEDIFF(a, b)", "29"},
      {"DATEDIFF(t1, t0)", "1"},
      {"DATEDIFF(t0, t1)", "-1"},
      {"DATEDIFF(a, 'x')", "NULL"},
      {"CASE WHEN d > '2024-01-01' THEN 'late' ELSE 'early' END", "late"},
      {"CASE WHEN missing > 1 THEN 'big' END", "NULL"},
  };
  // show renders NULL and numbers as text, so each result is compared with its printed form.
  for (const auto& c : cases) EXPECT_EQ(show(evaluate_expr(expr(c.expr), row)), c.expected) << c.expr;
  // These two are checked only by kind, as their values depend on the clock.
  EXPECT_EQ(evaluate_expr(expr("CURRENT_DATE"), row).kind(), Value::Kind::Date);
  EXPECT_EQ(evaluate_expr(expr("CURRENT_TIMESTAMP"), row).kind(), Value::Kind::DateTime);
}

// A column whose full name contains the dot wins over reading into a dict, and only after it is
// erased does meta.owner read meta's key. A missing key gives NULL, as does x.y.z although a
// column x.y exists.
TEST(EvaluateExpr, ColumnLookupPrefersTheExactName) {
  Dict meta;
  meta.set("owner", Value("ann"));
  Row row = make_row({{"meta", Value(meta)}, {"meta.owner", "exact"}, {"x.y", 1}});
  EXPECT_EQ(evaluate_expr(expr("meta.owner"), row), Value("exact"));
  row.erase("meta.owner");
  EXPECT_EQ(evaluate_expr(expr("meta.owner"), row), Value("ann"));
  EXPECT_EQ(evaluate_expr(expr("meta.nobody"), row), Value());
  EXPECT_EQ(evaluate_expr(expr("x.y.z"), row), Value());
}

namespace {

// The length is drawn from 0 to max_len, and each piece is a whole alphabet entry, so multi-byte
// characters are never split and empty texts occur.
std::string random_text(std::mt19937& rng, const std::vector<std::string>& alphabet, size_t max_len) {
  std::string out;
  for (size_t n = rng() % (max_len + 1); n > 0; --n) out += alphabet[rng() % alphabet.size()];
  return out;
}

}  // namespace

TEST(Eval, LiteralLikeAgreesWithRegex) {
  // Patterns of literals and '%' are matched without the regular expression; texts mix ASCII letters of
  // both cases with characters that fold to ASCII letters (KELVIN SIGN, LONG S), other non-ASCII letters,
  // newlines and invalid UTF-8, which the regular expression refuses to match.
  const std::vector<std::string> text_alphabet = {"a", "B", "k", "K", "s", "S", "\u212a", "\u017f", "\u00e9",
                                                  "\u00c9", "\n", "%", ".", "\xff", "x"};
  // % appears twice to raise its share, and . and ( test that regex syntax in a pattern counts
  // literally.
  const std::vector<std::string> pattern_alphabet = {"a", "b", "K", "s", "%", "%", ".", "x", "\n", "("};
  // A fixed seed makes any failing pair reproducible from its printed pattern and text.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string pattern = random_text(rng, pattern_alphabet, 5);
    std::string text = random_text(rng, text_alphabet, 8);
    EXPECT_EQ(like_match(Value(text), sql::SqlValue{pattern}), like_match_by_regex(text, pattern))
        << "pattern '" << pattern << "' text '" << text << "'";
  }
}

TEST(Eval, LiteralLikeOverLongTextsAgreesWithRegex) {
  // Long texts over a small alphabet, so that pieces recur, overlap and nearly match (the substring search
  // skips ahead by the pattern's length), with '_' and empty patterns beside them, which the regular
  // expression alone matches.
  const std::vector<std::string> text_alphabet = {"a", "b", "A", "B", " ", "k", "\u212a", "\u00e9"};
  // Three % and pieces like ab and aab beside a and b make overlapping near matches common in
  // 200-character texts.
  const std::vector<std::string> pattern_alphabet = {"a",   "b", "A", "B", "K", "ab",
                                                     "aab", "%", "%", "%", "_"};
  std::mt19937 rng(11);
  for (int i = 0; i < 20000; ++i) {
    std::string pattern = random_text(rng, pattern_alphabet, 6);
    std::string text = random_text(rng, text_alphabet, 200);
    EXPECT_EQ(like_match(Value(text), sql::SqlValue{pattern}), like_match_by_regex(text, pattern))
        << "pattern '" << pattern << "' text '" << text << "'";
  }
  // One MiB of x with Deploy FREEZE near the end, followed by 27 more x. thaw NOW is written over
  // offsets 16379 to 16386, straddling 16384.
  std::string page(1 << 20, 'x');
  page.replace(page.size() - 40, 13, "Deploy FREEZE");
  page.replace(16384 - 5, 8, "thaw NOW");  // across the boundary of the blocks searched
  EXPECT_TRUE(like_match(Value(page), sql::SqlValue{std::string("%thaw now%")}));
  EXPECT_TRUE(like_match(Value(page), sql::SqlValue{std::string("%deploy freeze%")}));
  // The anchored pattern holds because the page both starts and ends with x.
  EXPECT_TRUE(like_match(Value(page), sql::SqlValue{std::string("x%FREEZE%x")}));
  // FREEZE is followed by x, not r, so freezer finds no match.
  EXPECT_FALSE(like_match(Value(page), sql::SqlValue{std::string("%deploy freezer%")}));
  // One trailing invalid UTF-8 byte makes the whole text unmatchable, agreeing with the regex
  // reference that refuses it.
  EXPECT_FALSE(like_match(Value(page + "\xff"), sql::SqlValue{std::string("%deploy freeze%")}));
}

TEST(Eval, LongInListAgreesWithLoop) {
  // A list longer than the short-list loop goes through hash sets; every kind of row value against
  // literals that coerce toward it or equal it as = compares (texts of numbers and dates, ints beside
  // floats, -0.0, NaN).
  const std::vector<sql::SqlValue> literals = {
      {std::string("1")},  {std::string("1.0")}, {std::string("-0")},   {std::string("2024-01-02")},
      {std::string("2024-01-02T00:00:00")},      {std::string("a")},    {std::string("true")},
      {int64_t{1}},        {int64_t{0}},         {int64_t{-3}},         {1.0},
      {-0.0},              {std::nan("")},       {2.5},                 {std::string("b")},
      {std::string(" 1")}, {std::string("+1")},  {std::string("1e0")},  {std::string("inf")},
  };
  const std::vector<Value> values = {
      Value(int64_t{1}), Value(int64_t{0}), Value(int64_t{-3}), Value(1.0), Value(0.0), Value(-0.0),
      Value(std::nan("")), Value(2.5), Value("1"), Value("a"), Value("b"), Value(" 1"), Value(true),
      Value(Date{2024, 1, 2}), Value(DateTime{Date{2024, 1, 2}, 0, 0, 0, 0}), Value(List{"x", "a"}),
      Value(List{"1"}), Value(std::numeric_limits<double>::infinity()), Value(),
  };
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    sql::SqlValue::List items;
    // Each list holds 17 to 24 items drawn with repetition, so duplicates and mixed kinds share
    // one list.
    for (size_t n = 17 + rng() % 8; n > 0; --n) items.push_back(literals[rng() % literals.size()]);
    sql::Comparison in;
    in.column = "x";
    in.op = sql::CompareOp::In;
    in.value = sql::SqlValue{items};
    EvalContext ctx;
    for (const auto& v : values) {
      bool expected = false;
      // Reference result: a null row value never matches, and otherwise the value matches if
      // in_item_matches accepts any item.
      for (const auto& item : items) expected = expected || (!v.is_null() && in_item_matches(v, item));
      EXPECT_EQ(evaluate_comparison(in, make_row({{"x", v}}), ctx), expected) << show(v) << " round " << round;
    }
  }
}
