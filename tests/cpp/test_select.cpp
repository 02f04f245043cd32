/*
 * Tests SELECT execution over in-memory rows: projection, WHERE, ORDER BY, LIMIT, aggregates,
 * GROUP BY and HAVING, window functions, subqueries and CTEs, cancelling a sort, and ORDER BY with
 * LIMIT. Each query is parsed by select and run against a vector of Row; results are checked as
 * display texts per column through the column helper. Rows may lack cells or hold them in
 * different orders, and several tests check that missing cells read as NULL. The nested-query test
 * compares each query with a form that reads every inner column, so the two results must match.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "query_support.hpp"
#include "test_support.hpp"
#include "vesk/query/runner.hpp"
#include "vesk/query/select.hpp"
#include "vesk/util/cancel.hpp"
#include "vesk/util/error.hpp"
#include "vesk/util/text.hpp"

using namespace vesk;
using namespace vesk::testing;

namespace {

// Parses the SQL and runs it over the given rows in one step.
SelectResult run(const std::string& sql, const std::vector<Row>& rows) {
  return execute_query(select(sql), rows);
}

// One column of a result as display texts ("NULL" for null).
std::vector<std::string> column(const SelectResult& r, const std::string& name) {
  // A missing cell shows as "<absent>", which differs from a NULL cell shown as "NULL".
  std::vector<std::string> out;
  for (const auto& row : r.rows) {
    const Value* v = row.get(name);
    out.push_back(v ? show(*v) : "<absent>");
  }
  return out;
}

using Strings = std::vector<std::string>;

// Shared fixture: bob has no x, and di has no dept and a NULL score.
const std::vector<Row> PEOPLE = {
    make_row({{"path", "a.md"}, {"name", "ann"}, {"dept", "eng"}, {"score", 5}, {"x", 1}}),
    make_row({{"path", "b.md"}, {"name", "bob"}, {"dept", "ops"}, {"score", 9}}),
    make_row({{"path", "c.md"}, {"name", "cy"}, {"dept", "eng"}, {"score", 7}, {"x", 3}}),
    make_row({{"path", "d.md"}, {"name", "di"}, {"score", Value()}, {"x", 2}}),
};

}  // namespace

TEST(SelectPipeline, ProjectionWhereOrderLimit) {
  // score > 5 keeps bob (9) and cy (7); ann's 5 fails the strict test, and di's NULL never passes.
  SelectResult r = run("SELECT name, score * 2 AS double FROM t WHERE score > 5 ORDER BY score DESC", PEOPLE);
  EXPECT_EQ(r.columns, (Strings{"name", "double"}));
  EXPECT_EQ(column(r, "name"), (Strings{"bob", "cy"}));
  EXPECT_EQ(column(r, "double"), (Strings{"18", "14"}));
  for (const auto& row : r.rows) EXPECT_EQ(row.size(), 2u);  // exactly the output columns

  // NULL sorts after every value ascending and comes first descending, so di is last here and
  // first in the next check.
  EXPECT_EQ(column(run("SELECT name FROM t ORDER BY score", PEOPLE), "name"),
            (Strings{"ann", "cy", "bob", "di"}));
  EXPECT_EQ(column(run("SELECT name FROM t ORDER BY score DESC", PEOPLE), "name"),
            (Strings{"di", "bob", "cy", "ann"}));
  // Ascending dept puts eng (ann, cy) before ops (bob) before NULL (di); name DESC orders eng as
  // cy, ann; LIMIT 3 drops di.
  EXPECT_EQ(column(run("SELECT name FROM t ORDER BY dept, name DESC LIMIT 3", PEOPLE), "name"),
            (Strings{"cy", "ann", "bob"}));
  // total is 5 for ann and 21 for cy, and NULL for bob (no x) and di (NULL score); the two NULLs
  // keep input order, bob before di.
  EXPECT_EQ(column(run("SELECT name, score * x AS total FROM t ORDER BY total", PEOPLE), "name"),
            (Strings{"ann", "cy", "bob", "di"}));
  EXPECT_TRUE(run("SELECT name FROM t LIMIT 0", PEOPLE).rows.empty());
  // Without GROUP BY, HAVING filters single rows the way WHERE does.
  EXPECT_EQ(column(run("SELECT name FROM t HAVING score > 6", PEOPLE), "name"), (Strings{"bob", "cy"}));
  // Rows without a schema: a missing column is NULL everywhere; the table's label qualifies its columns.
  SelectResult q = run("SELECT t.name, nope FROM t t", PEOPLE);
  EXPECT_EQ(column(q, "t.name"), (Strings{"ann", "bob", "cy", "di"}));
  EXPECT_EQ(column(q, "nope"), (Strings(4, "NULL")));
}

TEST(SelectPipeline, StarColumnsInFirstOccurrenceOrder) {
  // Columns come from the first row that has each name; bob lacks x, so his x shows as NULL.
  SelectResult r = run("SELECT * FROM t", PEOPLE);
  EXPECT_EQ(r.columns, (Strings{"path", "name", "dept", "score", "x"}));
  EXPECT_EQ(column(r, "x"), (Strings{"1", "NULL", "3", "2"}));
  SelectResult empty = run("SELECT * FROM t", {});
  EXPECT_TRUE(empty.rows.empty());
  EXPECT_TRUE(empty.columns.empty());
}

TEST(SelectPipeline, Aggregates) {
  // No row matches, yet an aggregate query without GROUP BY still returns one row: COUNT gives 0,
  // SUM and MAX give NULL.
  SelectResult none =
      run("SELECT COUNT(*), SUM(score), AVG(score), MIN(score), MAX(score) FROM t WHERE x = 'none'", PEOPLE);
  ASSERT_EQ(none.rows.size(), 1u);
  EXPECT_EQ(column(none, "COUNT(*)"), Strings{"0"});
  EXPECT_EQ(column(none, "SUM(score)"), Strings{"NULL"});
  EXPECT_EQ(column(none, "MAX(score)"), Strings{"NULL"});

  // COUNT(x) skips bob (3); SUM(score) is 5+9+7 with di's NULL skipped; AVG(x) is (1+3+2)/3 = 2;
  // spread is 9-5 = 4.
  SelectResult all =
      run("SELECT COUNT(*) AS n, COUNT(x), SUM(score), AVG(x), MIN(name), MAX(score) - MIN(score) AS spread "
          "FROM t",
          PEOPLE);
  EXPECT_EQ(all.columns, (Strings{"n", "COUNT(x)", "SUM(score)", "AVG(x)", "MIN(name)", "spread"}));
  EXPECT_EQ(show(all.rows[0].get("n") ? *all.rows[0].get("n") : Value()), "4");
  EXPECT_EQ(column(all, "COUNT(x)"), Strings{"3"});
  EXPECT_EQ(*all.rows[0].get("SUM(score)"), Value(21.0));  // always a float
  EXPECT_EQ(column(all, "AVG(x)"), Strings{"2"});
  EXPECT_EQ(column(all, "MIN(name)"), Strings{"ann"});
  EXPECT_EQ(column(all, "spread"), Strings{"4"});
  // SUM over text values yields NULL.
  EXPECT_EQ(column(run("SELECT SUM(name) FROM t", PEOPLE), "SUM(name)"), Strings{"NULL"});
}

TEST(SelectPipeline, Grouping) {
  // ops and the NULL group both have n = 1 and keep the order their groups first appeared in; name
  // is not aggregated, so each group shows its first row's name.
  SelectResult r = run("SELECT dept, COUNT(*) AS n, name FROM t GROUP BY dept ORDER BY n DESC", PEOPLE);
  EXPECT_EQ(column(r, "dept"), (Strings{"eng", "ops", "NULL"}));
  EXPECT_EQ(column(r, "n"), (Strings{"2", "1", "1"}));
  EXPECT_EQ(column(r, "name"), (Strings{"ann", "bob", "di"}));  // first row of each group

  // Keys compare as texts: 1 and '1' group together; NULL, missing and '' too.
  std::vector<Row> mixed = {make_row({{"k", 1}}), make_row({{"k", "1"}}), make_row({{"k", Value()}}),
                            make_row({}), make_row({{"k", ""}})};
  SelectResult g = run("SELECT k, COUNT(*) FROM t GROUP BY k", mixed);
  EXPECT_EQ(column(g, "COUNT(*)"), (Strings{"2", "3"}));
  EXPECT_EQ(*g.rows[0].get("k"), Value(1));
  // A float, a list and a date meet the texts they display as; keys of several columns never run together.
  std::vector<Row> kinds = {make_row({{"k", 2.5}, {"j", "x"}}),
                            make_row({{"k", "2.5"}, {"j", "x"}}),
                            make_row({{"k", List{"a", "b"}}, {"j", "x"}}),
                            make_row({{"k", "a, b"}, {"j", "x"}}),
                            make_row({{"k", "a"}, {"j", "b, x"}}),
                            make_row({{"k", Date{2024, 1, 2}}, {"j", "x"}}),
                            make_row({{"k", "2024-01-02"}, {"j", "x"}}),
                            make_row({{"k", 2.5}, {"j", Value()}}),
                            make_row({{"k", 2.5}})};
  // Groups in first-seen order: 2.5 with "2.5"; the list with "a, b"; ("a", "b, x") alone, though
  // it joins to the same text as ("a, b", "x"); the date with its text; NULL j with missing j.
  SelectResult by_two = run("SELECT k, j, COUNT(*) AS n FROM t GROUP BY k, j", kinds);
  EXPECT_EQ(column(by_two, "n"), (Strings{"2", "2", "1", "2", "2"}));
  EXPECT_EQ(column(by_two, "k"), (Strings{"2.5", "a, b", "a", "2024-01-02", "2.5"}));
  // The same partitions per row: rows 0-1, 2-3, 4 alone, 5-6 and 7-8.
  EXPECT_EQ(column(run("SELECT COUNT(*) OVER (PARTITION BY k, j) AS n FROM t", kinds), "n"),
            (Strings{"2", "2", "2", "2", "1", "2", "2", "2", "2"}));

  // GROUP BY over no rows gives no rows, unlike the single row of an aggregate without GROUP BY.
  EXPECT_TRUE(run("SELECT dept, COUNT(*) FROM t GROUP BY dept", {}).rows.empty());
  // HAVING computes the aggregates it names, selected or not, aliased or not, and reads aliases.
  for (const char* sql : {"SELECT dept, COUNT(*) FROM t GROUP BY dept HAVING COUNT(*) > 1",
                          "SELECT dept, COUNT(*) AS n FROM t GROUP BY dept HAVING COUNT(*) > 1",
                          "SELECT dept, COUNT(*) AS n FROM t GROUP BY dept HAVING n > 1",
                          "SELECT dept FROM t GROUP BY dept HAVING COUNT(*) > 1 AND MAX(dept) = 'eng'"})
    EXPECT_EQ(column(run(sql, PEOPLE), "dept"), Strings{"eng"}) << sql;
}

// Rows whose cells lie in different orders: each name is read from its own row's slot, wherever the row
// before had it, in every stage that reads cells.
TEST(SelectPipeline, RowsOfDifferentShapes) {
  // Rows with i % 3 == 0 list id, a, b; i % 3 == 1 list b, a, id; i % 3 == 2 omit a, so their a
  // reads as NULL.
  std::vector<Row> rows;
  for (int64_t i = 0; i < 40; ++i) {
    if (i % 3 == 0)
      rows.push_back(make_row({{"id", i}, {"a", i % 4}, {"b", "x" + std::to_string(i % 2)}}));
    else if (i % 3 == 1)
      rows.push_back(make_row({{"b", "x" + std::to_string(i % 2)}, {"a", i % 4}, {"id", i}}));
    else
      rows.push_back(make_row({{"b", "x" + std::to_string(i % 2)}, {"id", i}}));  // no a
  }
  // a = 1 needs i % 4 == 1, which also makes i odd and b 'x1'; of the ten such i below 40, 5, 17
  // and 29 have no a, leaving 7.
  EXPECT_EQ(column(run("SELECT COUNT(*) AS n FROM t WHERE a = 1 AND b = 'x1'", rows), "n"), Strings{"7"});
  // a = 3 comes first; among i % 4 == 3 the ids 11 and 23 have no a, leaving 3, 7, 15, 19 in
  // ascending id.
  EXPECT_EQ(column(run("SELECT id FROM t WHERE a >= 2 ORDER BY a DESC, id LIMIT 4", rows), "id"),
            (Strings{"3", "7", "15", "19"}));
  // The rows without a form the two NULL groups, sorted after the four numeric values of a.
  SelectResult g = run("SELECT a, b, COUNT(*) AS n, MAX(id) AS top FROM t GROUP BY a, b ORDER BY a, b", rows);
  EXPECT_EQ(column(g, "a"), (Strings{"0", "1", "2", "3", "NULL", "NULL"}));
  EXPECT_EQ(column(g, "b"), (Strings{"x0", "x1", "x0", "x1", "x0", "x1"}));
  EXPECT_EQ(column(g, "n"), (Strings{"7", "7", "6", "7", "7", "6"}));
  EXPECT_EQ(column(g, "top"), (Strings{"36", "37", "34", "39", "38", "35"}));
}

TEST(SelectPipeline, Errors) {
  struct Case {
    const char* sql;
    const char* message;
  } cases[] = {
      {"SELECT a, a FROM t",
       "Query execution error: duplicate output column 'a' \u2014 give each projection a unique name with "
       "AS"},
      {"SELECT a, b AS a FROM t",
       "Query execution error: duplicate output column 'a' \u2014 give each projection a unique name with "
       "AS"},
      {"SELECT * FROM t GROUP BY status", "Query execution error: SELECT * with GROUP BY is not supported"},
  };
  for (const auto& c : cases) {
    // Each case runs once over PEOPLE and once over no rows; the null pointer only selects the
    // empty input, so these errors must not depend on any row.
    for (const auto* rows : {&PEOPLE, static_cast<const std::vector<Row>*>(nullptr)}) {
      try {
        run(c.sql, rows ? *rows : std::vector<Row>{});
        FAIL() << c.sql;
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
  // The same aggregate twice is allowed when the alias makes the names differ: "COUNT(*)" and "n".
  EXPECT_NO_THROW(run("SELECT COUNT(*), COUNT(*) AS n FROM t", PEOPLE));
}

TEST(SelectPipeline, FromSubquery) {
  // The inner query keeps bob and cy; the outer query sorts its names descending.
  SelectResult r =
      run("SELECT name FROM (SELECT name, score FROM t WHERE score > 5) s ORDER BY name DESC", PEOPLE);
  EXPECT_EQ(column(r, "name"), (Strings{"cy", "bob"}));
}

// A nested query computes only the columns its reader reads. Each case's inner query, read as it is and
// read through SELECT * (which reads every column, so nothing is left out), must give the outer query the
// same result, or the same error.
TEST(NestedQueries, ReadersGetWhatEveryColumnWouldGive) {
  // ann gets a dict cell and cy a list cell, so the cases can read meta.team and unnest tags.
  Dict meta;
  meta.set("team", Value("core"));
  std::vector<Row> rows = PEOPLE;
  rows[0].set("meta", Value(meta));
  rows[2].set("tags", Value(List{"a", "b"}));
  struct Case {
    const char* outer;  // {} stands for the inner query
    const char* inner;
  };
  const Case cases[] = {
      {"SELECT COUNT(*) AS n FROM ({})", "SELECT path, name FROM t UNION ALL SELECT name, dept FROM t"},
      {"SELECT COUNT(*) AS n FROM ({})", "SELECT dept FROM t UNION SELECT dept FROM t"},
      {"SELECT COUNT(*) AS n FROM ({})", "SELECT DISTINCT dept, x FROM t"},
      {"SELECT COUNT(*) AS n FROM ({})",
       "SELECT * FROM t UNION ALL SELECT path, name, dept, score, x FROM t"},
      {"SELECT COUNT(*) AS n FROM ({})", "SELECT COUNT(*) AS c, MAX(score) AS m FROM t WHERE score > 100"},
      {"SELECT name FROM ({})", "SELECT name, score FROM t ORDER BY score DESC LIMIT 2"},
      {"SELECT name FROM ({})", "SELECT name, -score AS k FROM t ORDER BY k LIMIT 2 OFFSET 1"},
      {"SELECT dept FROM ({})", "SELECT dept, COUNT(*) AS c FROM t GROUP BY dept HAVING c > 1"},
      {"SELECT dept FROM ({})", "SELECT dept, MAX(score) AS m FROM t GROUP BY dept ORDER BY m DESC"},
      {"SELECT r FROM ({}) WHERE x IS NOT NULL", "SELECT x, ROW_NUMBER() OVER (ORDER BY score) AS r FROM t"},
      {"SELECT name FROM ({}) WHERE r = 1",
       "SELECT name, RANK() OVER (PARTITION BY dept ORDER BY score DESC) AS r, score FROM t"},
      {"SELECT name FROM ({}) s ORDER BY s.score", "SELECT name, score, dept FROM t"},
      {"SELECT d, COUNT(*) AS c FROM ({}) GROUP BY d", "SELECT dept AS d, name FROM t"},
      {"SELECT d FROM ({}) GROUP BY d HAVING MAX(sc) > 6", "SELECT dept AS d, score AS sc, name FROM t"},
      {"SELECT name FROM ({}) WHERE meta.team = 'core'", "SELECT name, meta, score FROM t"},
      {"SELECT q.meta.team AS team FROM ({}) q", "SELECT name, meta FROM t"},
      {"SELECT tag FROM ({}) CROSS JOIN UNNEST(tags) AS tag", "SELECT name, tags FROM t"},
      {"SELECT p FROM ({}) ORDER BY p",
       "SELECT path AS p, x FROM t UNION ALL SELECT name, score FROM t ORDER BY x"},
      {"SELECT COUNT(*) AS n FROM ({})", "SELECT name FROM (SELECT name, score FROM t WHERE score > 5)"},
      {"SELECT * FROM ({})", "SELECT name, score + 1 AS s FROM t UNION ALL SELECT dept, x FROM t"},
      {"WITH c AS ({}) SELECT COUNT(*) AS n FROM c WHERE score > 5", "SELECT name, score, dept FROM t"},
      {"WITH c AS ({}), d AS (SELECT name FROM c WHERE score > 5) SELECT COUNT(*) AS n, MAX(name) AS m FROM "
       "d",
       "SELECT name, score, dept FROM t"},
      {"WITH c AS ({}) SELECT COUNT(*) AS n, COUNT(name) AS k FROM c",
       "SELECT name, score FROM t UNION ALL SELECT dept, x FROM t"},
      // Errors stay errors, whether or not the reader reads the column at fault.
      {"SELECT COUNT(*) AS n FROM ({})", "SELECT name, nope FROM t"},
      {"SELECT COUNT(*) AS n FROM ({})", "SELECT name FROM t UNION ALL SELECT name, dept FROM t"},
      {"SELECT n FROM ({}) q WHERE EXISTS (SELECT name FROM t WHERE score = q.s)",
       "SELECT name AS n, score AS s FROM t"},
  };
  // Renders a result as a header line and one line per row, every value followed by a comma, or as
  // one "error: " line, so results and errors compare as plain string vectors.
  auto outcome = [&](const std::string& sql) {
    std::vector<std::string> out;
    try {
      SelectResult r = run_select_over_rows(select(sql), rows);
      out.push_back(join(r.columns, ","));
      for (const auto& row : r.rows) {
        std::string line;
        // Wraps the one row in a SelectResult to reuse column for its display text.
        for (const auto& c : r.columns) line += column(SelectResult{{row}, {}}, c).front() + ",";
        out.push_back(line);
      }
    } catch (const Error& e) {
      out.push_back(std::string("error: ") + e.what());
    }
    return out;
  };
  auto with = [](std::string outer, const std::string& inner) {
    // Puts the inner query in place of the first "{}" in the outer text.
    return outer.replace(outer.find("{}"), 2, inner);
  };
  for (const auto& c : cases) {
    std::string pruned = with(c.outer, c.inner);
    // The SELECT * wrapper makes the inner query compute every column, which gives the expected
    // outcome for the query as written.
    EXPECT_EQ(outcome(pruned), outcome(with(c.outer, "SELECT * FROM (" + std::string(c.inner) + ")")))
        << pruned;
  }
  // The traps have known answers as well.
  EXPECT_EQ(outcome("SELECT COUNT(*) AS n FROM (SELECT dept FROM t UNION SELECT dept FROM t)"),
            (Strings{"n", "3,"}));
  // Even with no matching row, the inner aggregate gives one row.
  EXPECT_EQ(outcome("SELECT COUNT(*) AS n FROM (SELECT COUNT(*) AS c FROM t WHERE score > 100)"),
            (Strings{"n", "1,"}));
  // The outer query reads only dept, yet HAVING still needs c: eng is the only dept with more than
  // one row.
  EXPECT_EQ(outcome("SELECT dept FROM (SELECT dept, COUNT(*) AS c FROM t GROUP BY dept HAVING c > 1)"),
            (Strings{"dept", "eng,"}));
}

// An interrupt stops a long sort between comparisons, not only between the rows read before it.
TEST(Select, CancelledSortThrows) {
  std::vector<Row> rows;
  // Keys in a scrambled order, so the sort must do many comparisons.
  for (int i = 0; i < 20000; ++i) rows.push_back(make_row({{"k", static_cast<int64_t>((i * 7919) % 20000)}}));
  std::vector<sql::OrderSpec> specs = select("SELECT k FROM t ORDER BY k").order_by.value();
  EvalContext ctx;
  // Keys are computed while the flag is still unset, so only the sort itself can see the
  // interrupt.
  SortKeys keys(rows, specs, ctx);  // read before the flag is set
  std::vector<size_t> positions(rows.size());
  for (size_t i = 0; i < positions.size(); ++i) positions[i] = i;
  // The flag starts set, so a sort under this scope throws "Interrupted".
  std::atomic<bool> stop{true};
  CancelScope cancel(&stop);
  EXPECT_EQ(error_of([&] { stable_sort_by_keys(positions, keys); }), "Interrupted");
  // With the flag cleared, the same positions sort fully, checked against keys.compare.
  stop = false;
  stable_sort_by_keys(positions, keys);
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end(),
                             [&](size_t x, size_t y) { return keys.compare(x, y) < 0; }));
}

TEST(WindowFunctions, RankingAndOffsets) {
  // s is 10, 20, 20, 30, NULL; d is a, b, a, a, b.
  std::vector<Row> rows = {make_row({{"s", 10}, {"d", "a"}}), make_row({{"s", 20}, {"d", "b"}}),
                           make_row({{"s", 20}, {"d", "a"}}), make_row({{"s", 30}, {"d", "a"}}),
                           make_row({{"s", Value()}, {"d", "b"}})};
  SelectResult r =
      run("SELECT s, ROW_NUMBER() OVER (ORDER BY s DESC) AS rn, RANK() OVER (ORDER BY s), DENSE_RANK() OVER "
          "(ORDER BY s), "
          "LAG(s) OVER (ORDER BY s), LEAD(s, 2) OVER (ORDER BY s), SUM(s) OVER (PARTITION BY d ORDER BY s) "
          "AS total, "
          "COUNT(*) OVER () AS n, ROW_NUMBER() OVER (PARTITION BY d ORDER BY s) AS part, RANK() OVER "
          "(PARTITION BY d) AS flat "
          "FROM t",
          rows);
  EXPECT_EQ(column(r, "s"), (Strings{"10", "20", "20", "30", "NULL"}));  // input order kept
  // Descending order is NULL, 30, 20, 20, 10, with the two 20s in input order.
  EXPECT_EQ(column(r, "rn"), (Strings{"5", "3", "4", "2", "1"}));        // NULL first when descending
  // The tied 20s share rank 2 and the next rank skips to 4; NULL sorts last at 5.
  EXPECT_EQ(column(r, "RANK()"), (Strings{"1", "2", "2", "4", "5"}));
  EXPECT_EQ(column(r, "DENSE_RANK()"), (Strings{"1", "2", "2", "3", "4"}));
  EXPECT_EQ(column(r, "LAG(s)"), (Strings{"NULL", "10", "20", "20", "30"}));
  EXPECT_EQ(column(r, "LEAD(s, 2)"), (Strings{"20", "30", "NULL", "NULL", "NULL"}));
  // Partition a sums 10+20+30 = 60; partition b sums 20 and skips NULL, giving 20.
  EXPECT_EQ(column(r, "total"),
            (Strings{"60", "20", "60", "60", "20"}));  // whole partition, no running total
  EXPECT_EQ(column(r, "n"), (Strings(5, "5")));
  // Within a, 10, 20, 30 number 1 to 3; within b, 20 is 1 and NULL is 2.
  EXPECT_EQ(column(r, "part"), (Strings{"1", "1", "2", "3", "2"}));
  // With no ORDER BY all rows in a partition are peers, so each ranks 1.
  EXPECT_EQ(column(r, "flat"), (Strings(5, "1")));

  // An empty OVER numbers rows in input order; the outer ORDER BY then reverses them.
  EXPECT_EQ(column(run("SELECT s, ROW_NUMBER() OVER () AS rn FROM t ORDER BY rn DESC", rows), "s"),
            (Strings{"NULL", "30", "20", "20", "10"}));
  // A window inside a larger expression is computed, and a window orders by a list alias.
  EXPECT_EQ(column(run("SELECT ROW_NUMBER() OVER () + 1 AS x FROM t", rows), "x"),
            (Strings{"2", "3", "4", "5", "6"}));
  EXPECT_EQ(
      column(run("SELECT CASE WHEN RANK() OVER (ORDER BY s) = 1 THEN 'first' END AS x FROM t", rows), "x"),
      (Strings{"first", "NULL", "NULL", "NULL", "NULL"}));
  // d is s * 2, so ordering by d DESC numbers rows as ordering by s DESC does.
  EXPECT_EQ(column(run("SELECT s * 2 AS d, ROW_NUMBER() OVER (ORDER BY d DESC) AS r FROM t", rows), "r"),
            (Strings{"5", "3", "4", "2", "1"}));
  // Peers need the same kind: 1 and 1.0 sort together but rank apart.
  std::vector<Row> mixed = {make_row({{"v", 1}}), make_row({{"v", 1.0}})};
  EXPECT_EQ(column(run("SELECT RANK() OVER (ORDER BY v) AS r FROM t", mixed), "r"), (Strings{"1", "2"}));
  // A negative offset looks the other way.
  EXPECT_EQ(column(run("SELECT LAG(s, -1) OVER (ORDER BY s) AS x FROM t", rows), "x"),
            (Strings{"20", "20", "30", "NULL", "NULL"}));
}

TEST(Select, TopKKeepsTheStableOrder) {
  // ORDER BY with LIMIT takes the first rows of the stable order (ties kept in input order), with NULLs last,
  // whether the sort keys allow the partial sort or (mixed kinds, NaN) fall back to the whole sort.
  std::mt19937 rng(3);
  // Fixed seed so every run uses the same rows; the pools mix an int with an equal float, letter
  // case, mixed kinds and NaN, each with NULL except the third.
  const std::vector<Value> pools[] = {
      {Value(int64_t{1}), Value(int64_t{2}), Value(2.0), Value(int64_t{3}), Value()},
      {Value("a"), Value("b"), Value("B"), Value()},
      {Value(int64_t{1}), Value("1"), Value("a"), Value(std::nan("")), Value(0.5)},
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<Row> rows;
    const auto& a = pools[rng() % 3];
    const auto& b = pools[rng() % 3];
    for (int64_t i = 0, n = rng() % 40; i < n; ++i)
      rows.push_back(make_row({{"id", i}, {"a", a[rng() % a.size()]}, {"b", b[rng() % b.size()]}}));
    for (const char* order : {"a", "a DESC, b", "b, a DESC", "a + 0"}) {
      std::string base = std::string("SELECT id FROM t ORDER BY ") + order;
      // The full sorted result without LIMIT gives the expected order.
      std::vector<std::string> all = column(run(base, rows), "id");
      for (size_t limit : {0, 1, 5, 17}) {
        // A limit larger than the row count keeps every row.
        std::vector<std::string> expected(all.begin(), all.begin() + std::min(limit, all.size()));
        EXPECT_EQ(column(run(base + " LIMIT " + std::to_string(limit), rows), "id"), expected)
            << base << " LIMIT " << limit << " round " << round;
      }
    }
  }
}
