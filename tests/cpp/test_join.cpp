/*
 * Tests the join executor over small in-memory tables: inner and left joins, qualification by
 * alias or by table name, the short column names added to result rows, star expansion, a three-way
 * join, self-joins over rows that share a shape, and the errors for unknown tables or a missing
 * JOIN. Two tests compare the executor with a reference. One checks every ON condition against a
 * whole-row evaluation of each pair. The other checks the default join method against
 * JoinMethod::NestedLoop over seeded random tables. The last test runs each joined SELECT again
 * over the rows of SELECT * and expects the same first column.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "query_support.hpp"
#include "vesk/util/error.hpp"
#include "vesk/query/eval.hpp"
#include "vesk/query/join.hpp"

using namespace vesk;
using namespace vesk::testing;

namespace {

// Users have ids 1 and 2. Two orders point at user 1 and one points at user 3, which does not
// exist. An inner join on user_id = id therefore gives ann twice and bob not at all, and a left
// join keeps bob with NULL cells.
TableMap tables() {
  TableMap t;
  t["users"].rows = {make_row({{"path", "ann.md"}, {"id", 1}, {"name", "ann"}}),
                     make_row({{"path", "bob.md"}, {"id", 2}, {"name", "bob"}})};
  t["orders"].rows = {make_row({{"path", "o1.md"}, {"user_id", 1}, {"total", 10}}),
                      make_row({{"path", "o2.md"}, {"user_id", 1}, {"total", 25}}),
                      make_row({{"path", "o3.md"}, {"user_id", 3}, {"total", 5}})};
  t["empty"].rows = {};
  return t;
}

// Renders one column of every result row with show(). A row without the cell gives "<absent>", so
// a missing column stays distinct from a NULL cell, which shows as "NULL".
std::vector<std::string> col(const SelectResult& r, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& row : r.rows) out.push_back(row.get(name) ? show(*row.get(name)) : "<absent>");
  return out;
}

using Strings = std::vector<std::string>;

}  // namespace

TEST(Join, InnerAndLeft) {
  TableMap t = tables();
  SelectResult inner =
      execute_join_query(select("SELECT u.name, o.total FROM users u JOIN orders o ON o.user_id = u.id"), t);
  // The result columns keep the qualified names exactly as the select list wrote them.
  EXPECT_EQ(inner.columns, (Strings{"u.name", "o.total"}));
  EXPECT_EQ(col(inner, "u.name"), (Strings{"ann", "ann"}));
  EXPECT_EQ(col(inner, "total"), (Strings{"10", "25"}));  // unambiguous short names are added
  // Only users has a name column, so the plain "name" is unambiguous and present on each row.
  EXPECT_EQ(col(inner, "name"), (Strings{"ann", "ann"}));

  // The extra ON term o.total > 20 leaves only order o2 (25) for ann. Bob has no order at all, so
  // each user appears once and bob gets a NULL total.
  SelectResult left = execute_join_query(
      select("SELECT u.name, o.total FROM users u LEFT JOIN orders o ON o.user_id = u.id AND o.total > 20"),
      t);
  EXPECT_EQ(col(left, "u.name"), (Strings{"ann", "bob"}));
  EXPECT_EQ(col(left, "o.total"), (Strings{"25", "NULL"}));

  // A left join against an empty right table still yields one row per left row, with the right
  // side's columns NULL.
  SelectResult no_right =
      execute_join_query(select("SELECT u.name, e.x FROM users u LEFT JOIN empty e ON e.x = u.id"), t);
  EXPECT_EQ(col(no_right, "e.x"), (Strings{"NULL", "NULL"}));

  // Without aliases the table names qualify; unqualified names match nothing.
  EXPECT_EQ(
      execute_join_query(select("SELECT users.name FROM users JOIN orders ON orders.user_id = users.id"), t)
          .rows.size(),
      2u);
  // The output rows carry a plain "name" cell (checked above), yet a WHERE on that name filters
  // out every pair.
  EXPECT_TRUE(
      execute_join_query(
          select("SELECT u.name FROM users u JOIN orders o ON o.user_id = u.id WHERE name = 'ann'"), t)
          .rows.empty());
  // Ambiguous short names are not added.
  SelectResult paths =
      execute_join_query(select("SELECT u.path, o.path FROM users u JOIN orders o ON o.user_id = u.id"), t);
  // Both tables have a path column, so only u.path and o.path exist on the row.
  EXPECT_FALSE(paths.rows[0].contains("path"));
}

TEST(Join, StarAndThreeWay) {
  TableMap t = tables();
  t["items"].rows = {make_row({{"order", "o2.md"}, {"sku", "x"}})};
  // The single items row points at o2.md, which belongs to ann, so the chain users→orders→items
  // gives exactly one row, with sku x.
  SelectResult r = execute_join_query(select("SELECT u.name, i.sku FROM users u JOIN orders o ON o.user_id = "
                                             "u.id JOIN items i ON i.order = o.path"),
                                      t);
  EXPECT_EQ(col(r, "sku"), Strings{"x"});
  SelectResult star =
      execute_join_query(select("SELECT * FROM users u JOIN orders o ON o.user_id = u.id"), t);
  // SELECT * lists each alias's columns in that table's cell order, with the FROM table first.
  EXPECT_EQ(star.columns, (Strings{"u.path", "u.id", "u.name", "o.path", "o.user_id", "o.total"}));
}

// Rows of one shape joined under two labels (a table with itself) keep each label's names apart.
TEST(Join, SelfJoinOfRowsSharingAShape) {
  TableMap t = tables();
  ShapePool pool;
  // Sharing the pool gives both users rows one shape object, as the ASSERT confirms. Both labels a
  // and b then read rows that share that shape.
  for (auto& row : t["users"].rows) pool.share(row);
  ASSERT_EQ(t["users"].rows[0].shape(), t["users"].rows[1].shape());
  // With a.id = b.id, each user pairs with itself. With a.id < b.id, only ann (1) pairs with bob
  // (2). In the left join with a.id > b.id, ann has no match and keeps a NULL, while bob (2) pairs
  // with ann (1).
  for (auto [sql, expected] :
       {std::pair{"SELECT a.name, b.name FROM users a JOIN users b ON a.id = b.id", Strings{"ann|ann", "bob|bob"}},
        std::pair{"SELECT a.name, b.name FROM users a JOIN users b ON a.id < b.id", Strings{"ann|bob"}},
        std::pair{"SELECT a.name, b.name FROM users a LEFT JOIN users b ON a.id > b.id",
                  Strings{"ann|NULL", "bob|ann"}}}) {
    SelectResult r = execute_join_query(select(sql), t);
    Strings pairs;
    // Joins a.name and b.name of each row into one string, so a single comparison checks both
    // labels row by row.
    for (size_t i = 0; i < r.rows.size(); ++i) pairs.push_back(col(r, "a.name")[i] + "|" + col(r, "b.name")[i]);
    EXPECT_EQ(pairs, expected) << sql;
  }
}

TEST(Join, Errors) {
  TableMap t = tables();
  // Each query must throw an Error whose what() is "Query execution error: " followed by the
  // message. An unknown table is reported whether it stands in FROM or in JOIN, and a query with
  // no JOIN is refused. FAIL() records the case if nothing is thrown.
  for (auto [sql, message] :
       {std::pair{"SELECT * FROM nope n JOIN users u ON u.id = n.id", "Unknown table 'nope'"},
        std::pair{"SELECT * FROM users u JOIN nope n ON u.id = n.id", "Unknown table 'nope'"},
        std::pair{"SELECT * FROM users", "No JOIN clause in query"}}) {
    try {
      execute_join_query(select(sql), t);
      FAIL() << sql;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), std::string("Query execution error: ") + message);
    }
  }
}

TEST(Join, ConditionSeesEveryKeyItCouldRead) {
  // The join tests its condition on the few cells the condition names; these conditions read keys in every
  // way there is (dotted dict lookups, column-form tests, the empty name, CASE), and each result must be
  // the one a whole-row evaluation gives.
  Dict meta;
  // a's first row has a dict with owner ann and a two-item list. Its third row has a cell under
  // the empty name. b's third row has no ref and a null who.
  meta.set("owner", Value("ann"));
  TableMap t;
  t["a"].rows = {make_row({{"id", 1}, {"meta", Value(meta)}, {"tags", Value(List{"x", "y"})}}),
                 make_row({{"id", 2}}), make_row({{"id", 3}, {"", "blank"}})};
  t["b"].rows = {make_row({{"ref", 1}, {"who", "ann"}}), make_row({{"ref", 2}, {"who", "bob"}}),
                 make_row({{"who", Value()}})};
  const char* conditions[] = {
      "b.ref = a.id",
      "a.meta.owner = b.who",
      "b.who IS NULL",
      "a.tags = 'x' OR b.ref > 1",
      "a.tags IN ('y') AND b.who LIKE 'a%'",
      "b.ref + 0 IS NULL",
      "CASE WHEN a.id > 1 THEN b.ref ELSE 0 END = 2",
      "DATEDIFF(a.id, b.ref) IS NULL AND b.ref != 1",
  };
  for (const char* on : conditions) {
    for (const char* kind : {"JOIN", "LEFT JOIN"}) {
      // The aliases equal the table names, so the "a." and "b." prefixes used for the reference
      // rows below match the names the query reads.
      std::string sql = std::string("SELECT * FROM a a ") + kind + " b b ON " + on;
      SelectResult got = execute_join_query(select(sql), t);
      // The reference: every pair built whole, then tested.
      sql::WhereClause cond = select(sql).joins[0].on;
      size_t expected = 0;
      for (const auto& l : t["a"].rows) {
        bool matched = false;
        for (const auto& r : t["b"].rows) {
          // The reference pair copies every cell of both rows under its alias prefix.
          Row whole;
          for (const auto& [k, v] : l) whole.set("a." + k, v);
          for (const auto& [k, v] : r) whole.set("b." + k, v);
          if (evaluate(cond, whole)) ++expected, matched = true;
        }
        // A left row with no matching pair counts once, since a left join emits it with NULLs.
        if (!matched && std::string(kind) == "LEFT JOIN") ++expected;
      }
      // Only row counts are compared here; the random test below compares values and order.
      EXPECT_EQ(got.rows.size(), expected) << sql;
    }
  }
}

namespace {

// A cell value drawn from kinds whose equality crosses kinds: ints beside floats and their texts, -0.0 and
// NaN, dates beside midnight date-times, lists beside their display texts, booleans beside "true".
Value random_value(std::mt19937& rng) {
  static const std::vector<Value> POOL = {
      Value(),
      Value(int64_t{1}),
      Value(int64_t{2}),
      Value(int64_t{9007199254740993}),
      Value(1.0),
      Value(-0.0),
      Value(0.0),
      Value(int64_t{0}),
      Value(9007199254740992.0),
      Value(std::nan("")),
      Value("1"),
      Value("1.0"),
      Value("a"),
      Value("a, b"),
      Value("true"),
      Value("2024-01-02"),
      Value(true),
      Value(List{"a", "b"}),
      Value(List{"1"}),
      Value(Date{2024, 1, 2}),
      Value(DateTime{Date{2024, 1, 2}, 0, 0, 0, 0}),
      Value(DateTime{Date{2024, 1, 2}, 5, 0, 0, 0}),
  };
  // Picks by rng() modulo the pool size, so a given seed always replays the same draws.
  return POOL[rng() % POOL.size()];
}

// Kinds of a random column: one family of kinds at a time most often (the hash join's case), any mix else.
std::vector<Value> family(std::mt19937& rng) {
  std::vector<std::vector<Value>> families = {
      {Value(int64_t{1}), Value(int64_t{2}), Value(int64_t{3}), Value()},
      {Value(int64_t{1}), Value(1.0), Value(-0.0), Value(int64_t{0}), Value(std::nan(""))},
      {Value("x"), Value("y"), Value("1"), Value(int64_t{1}), Value(true), Value(List{"x"})},
      {Value(Date{2024, 1, 2}), Value(DateTime{Date{2024, 1, 2}, 0, 0, 0, 0}), Value(Date{2024, 1, 3})},
  };
  // Returns a copy of one family, chosen by the same generator.
  return families[rng() % families.size()];
}

// For each of a, b and c, builds 0 to 11 rows. Each row's id is its index, and x and y are each
// left out about one time in ten. About one table in four draws every cell from the mixed pool
// instead of its family.
TableMap random_tables(std::mt19937& rng) {
  TableMap t;
  for (const char* name : {"a", "b", "c"}) {
    std::vector<Value> pool = family(rng);
    bool mixed = rng() % 4 == 0;
    size_t n = rng() % 12;
    t[name].rows.clear();
    for (size_t i = 0; i < n; ++i) {
      Row row;
      row.set("id", Value(static_cast<int64_t>(i)));
      for (const char* col : {"x", "y"}) {
        if (rng() % 10 == 0) continue;  // a missing cell
        row.set(col, mixed ? random_value(rng) : pool[rng() % pool.size()]);
      }
      t[name].rows.push_back(std::move(row));
    }
  }
  return t;
}

// Writes the column list, then each row's cells as name=shown/kind number. Values that show alike
// but differ in kind still give different text, so one string comparison covers rows, values,
// kinds and order.
std::string dump(const SelectResult& r) {
  std::string out;
  for (const auto& c : r.columns) out += c + "|";
  for (const auto& row : r.rows) {
    out += "\n";
    for (const auto& [k, v] : row) out += k + "=" + show(v) + "/" + std::to_string(static_cast<int>(v.kind())) + " ";
  }
  return out;
}

}  // namespace

TEST(Join, HashJoinMatchesNestedLoop) {
  // Random tables and ON conditions: the hash join (equalities of columns, ANDed, with further tests on
  // matched pairs) must give the nested loop's rows, values and order, across kinds that compare equal.
  const char* conditions[] = {
      "b.x = a.x",
      "a.y = b.x",
      "b.x = a.x AND b.y = a.y",
      "b.x = a.x AND b.id > a.id",
      "a.x = b.x AND (b.y = 1 OR a.y IS NULL)",
      "a.x = b.x OR a.y = b.y",
      "b.x = b.y AND a.x = b.x",
      "a.x = a.y AND b.x = a.x",
      "b.x = 1 AND b.y = a.x",
      "b.missing = a.x",
  };
  // The fixed seed makes all 120 rounds repeatable, and each failure message names its round.
  std::mt19937 rng(12345);
  for (int round = 0; round < 120; ++round) {
    TableMap t = random_tables(rng);
    for (const char* on : conditions) {
      for (const char* kind : {"JOIN", "LEFT JOIN"}) {
        std::string sql = std::string("SELECT * FROM a a ") + kind + " b b ON " + on;
        // Every third round adds a third join on c, whose ON mixes an equality with a test that is
        // not an equality.
        if (round % 3 == 0) sql += std::string(" ") + kind + " c c ON c.x = b.y AND c.id >= 0";
        sql::SelectQuery q = select(sql);
        // The same parsed query runs once with the default method and once with NestedLoop forced.
        EXPECT_EQ(dump(execute_join_query(q, t)), dump(execute_join_query(q, t, JoinMethod::NestedLoop)))
            << sql << " round " << round;
      }
    }
  }
}

// A join copies only the cells its query reads; every clause that reads a cell must find it. Each query
// is checked against the same SELECT run over the whole joined rows that SELECT * gives.
TEST(Join, KeepsEveryCellTheQueryReads) {
  // Ann's row gets a meta dict, a tags list and a hidden h1 cell, and bob's row gets tags. The
  // queries below then read dotted dict keys, list membership and a hidden cell.
  TableMap t = tables();
  Dict meta;
  meta.set("tier", Value("gold"));
  t["users"].rows[0].set("meta", Value(meta));
  t["users"].rows[0].set("tags", Value(List{"a", "b"}));
  t["users"].rows[1].set("tags", Value(List{"c"}));
  t["users"].rows[0].set_hidden("h1", Value("Ann's page"));
  const std::string from = " FROM users u JOIN orders o ON o.user_id = u.id";
  const char* tails[][2] = {
      {"SELECT o.total", " WHERE u.name = 'ann' ORDER BY o.path DESC"},
      {"SELECT u.name, COUNT(*) AS n, SUM(o.total) AS s", " GROUP BY u.name HAVING s > 5"},
      {"SELECT CASE WHEN SUM(o.total) > 20 THEN 'big' ELSE 'small' END AS size", " GROUP BY u.id"},
      {"SELECT u.meta.tier, u.h1, LENGTH(u.tags) AS n", ""},
      {"SELECT o.path, ROW_NUMBER() OVER (PARTITION BY u.name ORDER BY o.total DESC) AS rank", ""},
      {"SELECT COALESCE(u.meta.tier, o.path) AS x", " WHERE o.total BETWEEN 1 AND 100 AND 'a' IN u.tags"},
      {"SELECT DISTINCT u.name", " WHERE NOT (o.total < 20) ORDER BY o.total * -1"},
  };
  // The reference rows hold every cell of each joined pair under its qualified name. The loop
  // below marks u.h1 hidden on them too, as h1 is in the source table.
  SelectResult whole = execute_join_query(select("SELECT *" + from), t);
  for (auto& row : whole.rows)
    if (const Value* h1 = row.get("u.h1")) row.set_hidden("u.h1", *h1);
  for (const auto& [head, tail] : tails) {
    std::string joined = std::string(head) + from + tail;
    // The name j is only a label here: execute_query is handed the reference rows directly.
    std::string over_rows = std::string(head) + " FROM j" + tail;
    SelectResult expected = execute_query(select(over_rows), whole.rows);
    SelectResult got = execute_join_query(select(joined), t);
    // Only the first column is compared. The next check requires a non-empty result, so an empty
    // join cannot pass by matching an empty reference.
    EXPECT_EQ(col(got, got.columns.front()), col(expected, expected.columns.front())) << joined;
    EXPECT_FALSE(got.rows.empty()) << joined;
  }
}
