/*
 * Tests how result rows become text with `format_results` in the table, csv, json, jsonl and
 * markdown formats. It also tests the width helpers that size and cut table cells. `ColumnsEnv`
 * pins the terminal width through the COLUMNS variable for the length of one scope, and `row`
 * builds a `Row` from name and value pairs.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "vesk/query/format.hpp"
#include "vesk/util/text.hpp"

using namespace vesk;

namespace {

// Sets each cell in the order listed, so a test controls the key order that formats sorting by
// name must reorder.
Row row(std::initializer_list<std::pair<const char*, Value>> cells) {
  Row r;
  for (const auto& [k, v] : cells) r.set(k, v);
  return r;
}

// Sets COLUMNS for one test and restores it afterwards.
class ColumnsEnv {
 public:
  // Saves any current COLUMNS value before overwriting it, so the destructor can put back exactly
  // what was there.
  explicit ColumnsEnv(const char* value) {
    if (const char* old = std::getenv("COLUMNS")) old_ = old;
    setenv("COLUMNS", value, 1);
  }
  // Restores the saved value, or removes the variable if it was not set, so a width cannot leak
  // into later tests.
  ~ColumnsEnv() {
    if (old_)
      setenv("COLUMNS", old_->c_str(), 1);
    else
      unsetenv("COLUMNS");
  }

 private:
  // Empty when COLUMNS was unset on entry.
  std::optional<std::string> old_;
};

const std::vector<std::string> NAME_AGE = {"name", "age"};

}  // namespace

// Every format, including an unknown name, reports no rows as "No results." when no column list is
// given.
TEST(FormatResults, NoRowsInEveryFormat) {
  for (const char* f : {"table", "csv", "json", "other"})
    EXPECT_EQ(format_results({}, std::nullopt, f, 0), "No results.");
  // A single row with no cells counts as no results as well.
  EXPECT_EQ(format_results({Row()}, std::nullopt, "table", 0), "No results.");
}

TEST(FormatResults, Table) {
  ColumnsEnv env("80");
  EXPECT_EQ(format_results({row({{"name", "Ann"}, {"age", 30}})}, NAME_AGE, "table", 0),
            "name  age\n----  ---\nAnn    30");
  // Alignment follows the first row only; absent keys are empty cells; line feeds become spaces.
  std::vector<Row> rows = {row({{"name", "line one\nline two"}, {"age", "x"}}), row({{"age", 7}})};
  // The name column is 17 wide, the length of "line one line two" once the line feed becomes a
  // space. The second row has no name, so its first cell is 17 blanks, and each cell is padded to
  // its column width.
  EXPECT_EQ(format_results(rows, NAME_AGE, "table", 0),
            "name               age\n-----------------  ---\nline one line two  x  \n                   7  ");
  // With a width limit of 10, the column is 10 wide and the 30-character value keeps 7 characters
  // before "...".
  EXPECT_EQ(
      format_results({row({{"name", std::string(30, 'a')}})}, std::vector<std::string>{"name"}, "table", 10),
      "name      \n----------\naaaaaaa...");
}

TEST(FormatResults, TableFitsTheTerminal) {
  Row r = row({{"a", std::string(10, 'x')}, {"b", std::string(10, 'y')}, {"c", std::string(10, 'z')}});
  std::vector<std::string> cols = {"a", "b", "c"};
  {
    ColumnsEnv env("20");  // 16 characters for cells: 5 each
    // Each 10-character value is cut to 2 characters plus "...", so it fits a 5-wide column.
    EXPECT_EQ(format_results({r}, cols, "table", 0),
              "a      b      c    \n-----  -----  -----\nxx...  yy...  zz...");
  }
  {
    ColumnsEnv env("+8");  // no room: every column keeps the minimum of 4
    // Four columns hold one character and "...", so an over-long cell still shows how it begins.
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
  // Only fields holding a comma, a quote or a line feed are quoted, with inner quotes doubled. A
  // list is joined with ";", and a dict is written as JSON with sorted keys (a before z). A
  // missing name is an empty field, and every record ends with a line feed.
  EXPECT_EQ(format_results(rows, NAME_AGE, "csv", 0),
            "name,age\nAnn,30\n\"Smith, "
            "\"\"Jo\"\"\",a;b\n\"two\nlines\",\"{\"\"a\"\":\"\"b\"\",\"\"z\"\":1}\"\n,2.5\n");
}

TEST(FormatResults, JsonSortsMembersAndNullsNonFinite) {
  std::vector<Row> rows = {row({{"b", "x"}, {"a", 1}}),
                           row({{"b", Value(std::nan(""))}, {"d", Value(Date{2024, 1, 5})}})};
  // Members come out sorted by name, whatever the column order. Only listed columns appear, so d
  // is dropped; the missing a and the NaN b both become null.
  EXPECT_EQ(format_results(rows, std::vector<std::string>{"b", "a"}, "json", 0),
            "[\n  {\n    \"a\": 1,\n    \"b\": \"x\"\n  },\n  {\n    \"a\": null,\n    \"b\": null\n  }\n]");
  // A date converts to its ISO text.
  EXPECT_EQ(value_to_json(Value(Date{2024, 1, 5})), "2024-01-05");
  EXPECT_EQ(value_to_json(Value(List{"a"})).dump(), "[\"a\"]");
}

TEST(TruncateStr, Cases) {
  // Outer spaces are trimmed and the limit counts characters, not bytes: a limit of 8 keeps 5
  // characters and adds "...".
  EXPECT_EQ(truncate_str("  héllo wörld  ", 8), "héllo...");
  EXPECT_EQ(truncate_str("short", 5), "short");
  // A limit too small for any text still yields "..." on its own.
  EXPECT_EQ(truncate_str("abcdef", 2), "...");
}

TEST(DisplayWidth, CountsTerminalCells) {
  struct Case {
    const char* text;
    size_t cells;
  };
  // Combining marks and the zero-width space add nothing, CJK, fullwidth and emoji characters take
  // two cells, the Hangul jamo sequence makes one two-cell syllable, and the soft hyphen takes one
  // cell.
  for (const Case& c : {Case{"abc", 3}, Case{"Caf\u00e9", 4}, Case{"Cafe\u0301", 4}, Case{"\u65e5\u672c", 4},
                        Case{"\uff21", 2}, Case{"\u2615", 2}, Case{"\U0001F600", 2}, Case{"a\u200Bb", 2},
                        Case{"\u1100\u1161\u11A8", 2}, Case{"\u00ad", 1}, Case{"", 0}})
    EXPECT_EQ(display_width(std::string_view(c.text)), c.cells) << c.text;
  // A prefix never splits a wide character and keeps the marks of its last one.
  EXPECT_EQ(display_prefix("\u65e5\u672c\u8a9e", 3), "\u65e5");
  // A limit of one cell keeps the "e" together with its combining accent.
  EXPECT_EQ(display_prefix("e\u0301x", 1), "e\u0301");
}

TEST(FormatResults, TableAlignsByTerminalCells) {
  ColumnsEnv env("80");
  std::vector<Row> rows = {row({{"name", "Caf\u00e9 ideas \u2615"}, {"n", 1}}),
                           row({{"name", "Cafe\u0301"}, {"n", 2}}),
                           row({{"name", "\u65e5\u672c"}, {"n", 3}})};
  std::vector<std::string> columns{"name", "n"};
  // In cell mode, "Café ideas ☕" is 13 cells, because the cup counts as two, and that sets the
  // width of the name column and its dashes.
  EXPECT_EQ(format_results(rows, columns, "table", 0, TableWidths::Cells),
            "name           n\n-------------  -\nCaf\u00e9 ideas \u2615  1\nCafe\u0301           2\n"
            "\u65e5\u672c           3");
  // Cut to 6 cells: three for the text, "..." for the rest; a wide character that would not fit goes whole.
  EXPECT_EQ(format_results({row({{"s", "\u65e5\u672c\u8a9e\u6587"}})}, std::vector<std::string>{"s"}, "table",
                           6, TableWidths::Cells),
            "s    \n-----\n\u65e5...");
  // By default a table counts characters, as it always has.
  EXPECT_EQ(format_results(rows, columns, "table", 0),
            "name          n\n------------  -\nCaf\u00e9 ideas \u2615  1\nCafe\u0301         2\n"
            "\u65e5\u672c            3");
}

// JSON lines are compact with sorted keys. Markdown escapes "|", turns line feeds into <br>, joins
// lists with ", " and right-aligns the numeric column.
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
  // Without rows the Markdown separator has no alignment mark, so the numeric column is not marked
  // right-aligned.
  EXPECT_EQ(format_results({}, cols, "markdown", 0), "| s | n |\n| --- | --- |\n");
  EXPECT_EQ(format_results({}, cols, "csv", 0), "No results.");
}
