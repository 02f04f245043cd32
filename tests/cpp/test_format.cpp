#include <gtest/gtest.h>

#include <cstdlib>

#include "vesk/query/format.hpp"

using namespace vesk;

namespace {

Row row(std::initializer_list<std::pair<const char*, Value>> cells) {
  Row r;
  for (const auto& [k, v] : cells) r.set(k, v);
  return r;
}

// Sets COLUMNS for one test and restores it afterwards.
class ColumnsEnv {
 public:
  explicit ColumnsEnv(const char* value) {
    if (const char* old = std::getenv("COLUMNS")) old_ = old;
    setenv("COLUMNS", value, 1);
  }
  ~ColumnsEnv() {
    if (old_)
      setenv("COLUMNS", old_->c_str(), 1);
    else
      unsetenv("COLUMNS");
  }

 private:
  std::optional<std::string> old_;
};

const std::vector<std::string> NAME_AGE = {"name", "age"};

}  // namespace

TEST(FormatResults, NoRowsInEveryFormat) {
  for (const char* f : {"table", "csv", "json", "other"})
    EXPECT_EQ(format_results({}, std::nullopt, f, 0), "No results.");
  EXPECT_EQ(format_results({Row()}, std::nullopt, "table", 0), "No results.");
}

TEST(FormatResults, Table) {
  ColumnsEnv env("80");
  EXPECT_EQ(format_results({row({{"name", "Ann"}, {"age", 30}})}, NAME_AGE, "table", 0),
            "name  age\n----  ---\nAnn    30");
  // Alignment follows the first row only; absent keys are empty cells; line feeds become spaces.
  std::vector<Row> rows = {row({{"name", "line one\nline two"}, {"age", "x"}}), row({{"age", 7}})};
  EXPECT_EQ(format_results(rows, NAME_AGE, "table", 0),
            "name               age\n-----------------  ---\nline one line two  x  \n                   7  ");
  EXPECT_EQ(
      format_results({row({{"name", std::string(30, 'a')}})}, std::vector<std::string>{"name"}, "table", 10),
      "name      \n----------\naaaaaaa...");
}

TEST(FormatResults, TableFitsTheTerminal) {
  Row r = row({{"a", std::string(10, 'x')}, {"b", std::string(10, 'y')}, {"c", std::string(10, 'z')}});
  std::vector<std::string> cols = {"a", "b", "c"};
  {
    ColumnsEnv env("20");  // 16 characters for cells: 5 each
    EXPECT_EQ(format_results({r}, cols, "table", 0),
              "a      b      c    \n-----  -----  -----\nxx...  yy...  zz...");
  }
  {
    ColumnsEnv env("+8");  // no room: every column keeps the minimum of 4
    EXPECT_EQ(format_results({r}, cols, "table", 0), "a     b     c   \n----  ----  ----\nx...  y...  z...");
  }
}

TEST(FormatResults, CsvQuotesOnlyWhatNeedsIt) {
  Dict d;
  d.set("z", Value(1));
  d.set("a", Value("b"));
  std::vector<Row> rows = {row({{"name", "Ann"}, {"age", 30}}),
                           row({{"name", "Smith, \"Jo\""}, {"age", Value(List{"a", "b"})}}),
                           row({{"name", "two\nlines"}, {"age", Value(d)}}), row({{"age", Value(2.5)}})};
  EXPECT_EQ(format_results(rows, NAME_AGE, "csv", 0),
            "name,age\nAnn,30\n\"Smith, "
            "\"\"Jo\"\"\",a;b\n\"two\nlines\",\"{\"\"a\"\":\"\"b\"\",\"\"z\"\":1}\"\n,2.5\n");
}

TEST(FormatResults, JsonSortsMembersAndNullsNonFinite) {
  std::vector<Row> rows = {row({{"b", "x"}, {"a", 1}}),
                           row({{"b", Value(std::nan(""))}, {"d", Value(Date{2024, 1, 5})}})};
  EXPECT_EQ(format_results(rows, std::vector<std::string>{"b", "a"}, "json", 0),
            "[\n  {\n    \"a\": 1,\n    \"b\": \"x\"\n  },\n  {\n    \"a\": null,\n    \"b\": null\n  }\n]");
  EXPECT_EQ(value_to_json(Value(Date{2024, 1, 5})), "2024-01-05");
  EXPECT_EQ(value_to_json(Value(List{"a"})).dump(), "[\"a\"]");
}

TEST(TruncateStr, Cases) {
  EXPECT_EQ(truncate_str("  héllo wörld  ", 8), "héllo...");
  EXPECT_EQ(truncate_str("short", 5), "short");
  EXPECT_EQ(truncate_str("abcdef", 2), "...");
}

TEST(FormatResults, JsonLinesAndMarkdown) {
  std::vector<Row> rows{row({{"n", Value(1)}, {"s", Value("a|b\nc")}}),
                        row({{"n", Value(2)}, {"s", Value(List{"x", "y"})}})};
  std::vector<std::string> cols{"s", "n"};
  EXPECT_EQ(format_results(rows, cols, "jsonl", 0),
            "{\"n\":1,\"s\":\"a|b\\nc\"}\n{\"n\":2,\"s\":[\"x\",\"y\"]}\n");
  EXPECT_EQ(format_results(rows, cols, "markdown", 0),
            "| s | n |\n| --- | ---: |\n| a\\|b<br>c | 1 |\n| x, y | 2 |\n");
  // Without rows: nothing as JSON lines, the header alone as Markdown; the other formats keep their text.
  EXPECT_EQ(format_results({}, cols, "jsonl", 0), "");
  EXPECT_EQ(format_results({}, cols, "markdown", 0), "| s | n |\n| --- | --- |\n");
  EXPECT_EQ(format_results({}, cols, "csv", 0), "No results.");
}
