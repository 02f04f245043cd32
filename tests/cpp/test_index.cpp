/*
 * Tests the table index: `index_key` turns a scalar `Value` into an ordered key, a `TableIndex`
 * maps each field to its keys and the paths holding them, and `try_index_filter` answers a WHERE
 * from the index or returns nothing when it cannot. `execute_inner` then uses the index to choose
 * candidate rows before evaluating them.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "query_support.hpp"
#include "vesk/query/index.hpp"
#include "vesk/query/select.hpp"

using namespace vesk;
using namespace vesk::testing;

namespace {

// Indexes n for three paths and d for one Date and one DateTime, so comparisons between values of
// different kinds can be tested.
TableIndex sample_index() {
  TableIndex idx;
  for (auto [n, path] : {std::pair{3, "three.md"}, std::pair{5, "five.md"}, std::pair{7, "seven.md"}})
    idx.fields["n"][*index_key(Value(n))].push_back(path);
  idx.fields["d"][*index_key(Value(Date{2024, 1, 1}))].push_back("jan.md");
  idx.fields["d"][*index_key(Value(DateTime{Date{2023, 1, 1}, 0, 0, 0, 0}))].push_back("dt.md");
  return idx;
}

// Sorts the set into a vector, since its order is unspecified. The caller must already have
// checked that a set is present.
std::vector<std::string> sorted(const std::optional<std::unordered_set<std::string>>& s) {
  std::vector<std::string> v(s->begin(), s->end());
  std::sort(v.begin(), v.end());
  return v;
}

using Strings = std::vector<std::string>;

}  // namespace

TEST(Index, KeysOrderByKindFirst) {
  // Keys order by kind before value: bool, then int, then string, then Date, then DateTime. Null
  // and lists get no key.
  EXPECT_LT(*index_key(Value(true)), *index_key(Value(0)));
  EXPECT_LT(*index_key(Value(999)), *index_key(Value("")));
  EXPECT_LT(*index_key(Value("zzz")), *index_key(Value(Date{1, 1, 1})));
  EXPECT_LT(*index_key(Value(Date{9999, 1, 1})), *index_key(Value(DateTime{Date{1, 1, 1}, 0, 0, 0, 0})));
  EXPECT_FALSE(index_key(Value()));
  EXPECT_FALSE(index_key(Value(List{"a"})));
}

TEST(Index, FilterTable) {
  TableIndex idx = sample_index();
  struct Case {
    const char* condition;
    std::optional<Strings> expected;
  } cases[] = {
      {"n = 5", Strings{"five.md"}},
      {"n < 5", Strings{"three.md"}},
      {"n <= 5", Strings{"five.md", "three.md"}},
      {"n > 5", Strings{"seven.md"}},
      {"n IN (7, 3, 7)", Strings{"seven.md", "three.md"}},
      {"n = 5 AND other LIKE 'x%'", Strings{"five.md"}},
      {"n = 5 OR other LIKE 'x%'", std::nullopt},
      {"n = 5 OR n = 7", Strings{"five.md", "seven.md"}},
      {"n = 5 AND n = 7", Strings{}},
      {"n != 5", std::nullopt},
      {"other = 1", std::nullopt},
      {"d >= '2024-01-01'", Strings{"dt.md", "jan.md"}},  // every DateTime key sorts after every Date key
      {"d >= '2024-01-01T10:00:00'", Strings{}},          // the 2023 date-time sorts before the bound
  };
  // An empty result means the index cannot decide: != conditions, unindexed fields, or an OR with
  // an unindexed branch. AND intersects the matches, OR unites them, and IN drops duplicates.
  for (const auto& c : cases) {
    auto got = try_index_filter(where(c.condition), idx);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.condition;
    if (got) {
      EXPECT_EQ(sorted(got), *c.expected) << c.condition;
    }
  }
}

TEST(Index, PipelineStillEvaluatesEveryCandidate) {
  TableIndex idx = sample_index();
  std::vector<Row> rows = {make_row({{"path", "three.md"}, {"n", 3}}),
                           make_row({{"path", "five.md"}, {"n", 5}}),
                           make_row({{"path", "other.md"}, {"n", 5}})};
  // other.md is not in the index, so it is not a candidate; five.md is.
  SelectResult r = execute_inner(select("SELECT path FROM t WHERE n = 5"), rows, &idx);
  // Only the indexed candidate five.md matches, even though other.md holds the same value.
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(*r.rows[0].get("path"), Value("five.md"));
}
