// The SQL case files of tests/sql, each run against a fresh copy of their fixture database through the
// statement executor: on the database folder, or on one table folder as a table handle sees it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_support.hpp"
#include "vesk/db/executor.hpp"
#include "vesk/query/format.hpp"
#include "vesk/util/error.hpp"

namespace fs = std::filesystem;
using namespace vesk;

namespace {

struct SqlCase {
  std::string target;  // "db" or a table folder's name
  std::string sql;
  std::string expected;
  size_t line = 0;
};

std::vector<SqlCase> read_cases(const fs::path& file) {
  std::ifstream in(file);
  std::vector<SqlCase> cases;
  std::string line;
  size_t number = 0;
  enum { Outside, Statement, Expected } state = Outside;
  while (std::getline(in, line)) {
    ++number;
    if (state == Outside) {
      if (line.starts_with("on ")) {
        cases.push_back({line.substr(3), "", "", number});
        state = Statement;
      }
    } else if (state == Statement) {
      if (line == "----") {
        state = Expected;
      } else {
        cases.back().sql += (cases.back().sql.empty() ? "" : "\n") + line;
      }
    } else if (line.empty()) {
      state = Outside;
    } else {
      cases.back().expected += (cases.back().expected.empty() ? "" : "\n") + line;
    }
  }
  return cases;
}

// What a case's statement gives: its rows as CSV (header first), its message, or "error: " and the error.
std::string outcome(const std::string& folder, const std::string& sql) {
  try {
    StatementResult r = execute(folder, sql).result;
    const SelectResult* rows = r.rows();
    if (!rows) return r.text;
    std::string header;
    for (const auto& c : rows->columns) header += (header.empty() ? "" : ",") + c;
    if (rows->rows.empty()) return header;
    std::string csv = format_results(rows->rows, rows->columns, "csv", 0);
    while (!csv.empty() && csv.back() == '\n') csv.pop_back();
    return csv;
  } catch (const Error& e) {
    return std::string("error: ") + e.what();
  }
}

}  // namespace

TEST(SqlCases, EveryFile) {
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(VESK_SQL_CASES)) {
    if (entry.path().extension() != ".test") continue;
    ++files;
    vesk::testing::TempDir dir;
    fs::copy(fs::path(VESK_SQL_CASES) / "fixture", dir.str(), fs::copy_options::recursive);
    for (const SqlCase& c : read_cases(entry.path())) {
      std::string folder = c.target == "db" ? dir.str() : dir.file(c.target);
      std::string got = outcome(folder, c.sql);
      std::string where = entry.path().filename().string() + ":" + std::to_string(c.line) + "\n" + c.sql;
      if (c.expected.starts_with("error: "))
        EXPECT_NE(got.find(c.expected.substr(7)), std::string::npos) << where << "\ngot: " << got;
      else
        EXPECT_EQ(got, c.expected) << where;
    }
  }
  EXPECT_GE(files, 4u);
}
