/*
 * Tests the checks that turn schema, record and database problems into findings. It covers
 * `frontmatter_key_line`, which finds the line of a nested frontmatter key; the kebab-case codes
 * and severities per error kind; `check_table` on one table folder; and `database_findings` and
 * `folder_findings` on a database folder. `texts` flattens each finding into one string, so a
 * whole ordered list can be compared at once.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "test_support.hpp"
#include "vesk/db/findings.hpp"
#include "vesk/format/line_edit.hpp"
#include "vesk/table/findings.hpp"

using namespace vesk;
using vesk::testing::TempDir;

namespace {

// Findings without a line number print "-" in the line slot.
std::string line_text(const std::optional<uint64_t>& line) {
  return line ? std::to_string(*line) : "-";
}

// "file:line code [field] message", one finding per entry, in order.
std::vector<std::string> texts(const std::vector<Finding>& findings) {
  // Keeps the order of the findings, so each expected list also fixes the order in which they are
  // reported.
  std::vector<std::string> out;
  for (const auto& f : findings)
    out.push_back(fmt::format("{}:{} {} {} [{}] {}", f.error.file_path, line_text(f.error.line_number),
                              f.code(), f.table, f.error.field.value_or(""), f.error.message));
  return out;
}

}  // namespace

TEST(FrontmatterKeyLine, FindsNestedKeysByIndentation) {
  const std::string text =
      "---\n"
      "type: schema\n"
      "frontmatter:\n"
      "  # a comment line\n"
      "  title:\n"
      "    type: string\n"
      "  \"quoted\":\n"
      "    required: true\n"
      "    enum:\n"
      "      required: nested deeper\n"
      "sections: {a: {required: true}}\n"
      "---\n"
      "type: not frontmatter\n";
  // Each case gives a key path from the top level down, and the 1-based line where the last key is
  // written, or none.
  struct Case {
    std::vector<std::string> path;
    std::optional<uint64_t> line;
  };
  const Case cases[] = {
      {{"type"}, 2},
      {{"frontmatter", "title"}, 5},
      {{"frontmatter", "title", "type"}, 6},
      {{"frontmatter", "quoted", "required"}, 8},
      // Only the first level under a parent: "required" under "enum" is not the field's.
      {{"frontmatter", "title", "required"}, std::nullopt},
      {{"title"}, std::nullopt},
      // Flow style has no line per key.
      {{"sections", "a"}, std::nullopt},
      {{"missing"}, std::nullopt},
  };
  // The last key of the path labels any failing case.
  for (const auto& c : cases) EXPECT_EQ(frontmatter_key_line(text, c.path), c.line) << c.path.back();
  // Text without an opening fence, or with an opening fence that is never closed, has no
  // frontmatter, so no line is found.
  EXPECT_EQ(frontmatter_key_line("type: x\n", {"type"}), std::nullopt);
  EXPECT_EQ(frontmatter_key_line("---\ntype: x\n", {"type"}), std::nullopt);
}

// The codes are fixed strings, compared one by one, and two kinds are checked for their severity.
TEST(FindingCodes, EveryKindHasAStableKebabCaseName) {
  EXPECT_EQ(finding_code(ErrorType::ParseError), "parse-error");
  EXPECT_EQ(finding_code(ErrorType::FkMissingTable), "fk-missing-table");
  EXPECT_EQ(finding_code(ErrorType::SchemaUnknownKey), "schema-unknown-key");
  EXPECT_EQ(finding_code(ErrorType::ConfigInvalid), "config-invalid");
  EXPECT_EQ(finding_code(ErrorType::DuplicateSection), "duplicate-section");
  EXPECT_EQ(severity_name(finding_severity(ErrorType::SchemaBadValue)), "warning");
  EXPECT_EQ(severity_name(finding_severity(ErrorType::MissingField)), "error");
}

TEST(TableFindings, SchemaProblemsThenRecordsWithLines) {
  TempDir dir;
  dir.write(
      "t/_vesk.md",
      "---\ntype: schema\ntable: things\ntabel: x\nfrontmatter:\n  size:\n    type: int\n    requird: true\n"
      "  kind:\n    enum: a\nh1: false\nrules:\n  reject_unknown_sections: no\n---\n");
  dir.write("t/a.md", "---\nsize: 2\nkind: x\n---\n# A\n");
  dir.write("t/b.md", "---\nkind: x\nsize: big\nmood: 1\n---\n# B\n\n## Extra\n");
  TableCheck check = check_table(dir.file("t"));
  // ASSERT rather than EXPECT, because the load is dereferenced on the next line.
  ASSERT_TRUE(check.load.has_value());
  EXPECT_EQ(check.load->rows.size(), 1u);
  EXPECT_EQ(
      texts(check.findings),
      (std::vector<std::string>{
          "_vesk.md:4 schema-unknown-key things [] Unknown key 'tabel' (ignored; did you mean 'table'?)",
          "_vesk.md:8 schema-unknown-key things [size] Unknown key 'requird' in frontmatter.size (ignored; "
          "did you mean 'required'?)",
          "_vesk.md:10 schema-bad-value things [kind] frontmatter.kind.enum must be a list of allowed "
          "values, "
          "got a (read as no list)",
          "_vesk.md:11 schema-bad-value things [] h1 must be a mapping such as {required: false}, got false "
          "(read as h1 required)",
          "_vesk.md:13 schema-bad-value things [] rules.reject_unknown_sections must be true or false, got "
          "no "
          "(read as true)",
          "b.md:3 type-mismatch things [size] Field 'size' expected int, got str",
          "b.md:4 unknown-field things [mood] Unknown frontmatter field 'mood' (not in schema)",
          "b.md:8 unknown-section things [Extra] Unknown section 'Extra' (not in schema)",
      }));
}

// A config of the database type inside a table folder is reported as a schema-invalid finding
// named after the folder, with nothing loaded. A folder with no schema at all throws instead.
TEST(TableFindings, UnloadableSchemaIsAFindingAndNoSchemaAnError) {
  TempDir dir;
  dir.write("t/_vesk.md", "---\ntype: database\n---\n");
  TableCheck check = check_table(dir.file("t"));
  EXPECT_FALSE(check.load.has_value());
  ASSERT_EQ(check.findings.size(), 1u);
  EXPECT_EQ(check.findings[0].code(), "schema-invalid");
  EXPECT_EQ(check.findings[0].table, "t");
  EXPECT_THROW(check_table(dir.file("none")), Error);
}

// A database with one broken table schema, a foreign key to a table that does not exist, and a
// view on a missing table. The people table sits in a folder named people_dir, but foreign keys
// find it by the table name in its schema.
TEST(DatabaseFindings, ConfigTablesForeignKeysViewsInOrder) {
  TempDir dir;
  dir.write(
      "db/_vesk.md",
      "---\ntype: database\nname: db\nforeign_keys:\n  - from: posts.author\n    to: people.path\n"
      "  - from: posts.topic\n    to: topics.path\nviews:\n  - name: v\n    query: SELECT * FROM nowhere\n"
      "---\n");
  dir.write("db/people_dir/_vesk.md", "---\ntype: schema\ntable: people\nh1: {required: false}\n---\n");
  dir.write("db/people_dir/ann.md", "---\n---\n");
  dir.write(
      "db/posts/_vesk.md",
      "---\ntype: schema\ntable: posts\nfrontmatter:\n  author: {type: string}\n  topic: {type: string}\n"
      "h1: {required: false}\n---\n");
  dir.write("db/posts/p.md", "---\ntopic: t.md\nauthor: bob.md\n---\n");
  dir.write("db/broken/_vesk.md", "---\ntype: schema\n---\n");
  // Table problems come first, then record violations (bob.md is not among the people), then
  // config problems. Config findings carry no table, which leaves a double space in the text.
  EXPECT_EQ(
      texts(database_findings(dir.file("db"))),
      (std::vector<std::string>{
          "broken/_vesk.md:- schema-invalid broken [] Schema invalid: " + dir.file("db/broken/_vesk.md") +
              ": frontmatter must have 'table' as a string",
          "posts/p.md:3 fk-violation posts [author] author = 'bob.md' not found in people.path",
          "_vesk.md:- fk-missing-table  [] Foreign key references unknown table 'topics'",
          "_vesk.md:- view-error  [v] View 'v': Query execution error: table 'nowhere' not found in database",
      }));
  // A table folder on its own is checked as a table; a broken config is a finding.
  EXPECT_EQ(folder_findings(dir.file("db/posts")).size(), 0u);
  // After the config is replaced with a bare one, a config-invalid finding heads the list.
  dir.write("db/_vesk.md", "---\ntype: database\n---\n");
  std::vector<Finding> found = database_findings(dir.file("db"));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].code(), "config-invalid");
}
