/*
 * Tests the per-record validator and the cross-table foreign key check. Each test parses record
 * text, runs `validate_file` against a schema that is itself parsed from schema text, and compares
 * the findings: their messages, error types, line numbers, fields and paths, including their
 * order. The helpers build one shared schema and wrap frontmatter in a record that already passes
 * the required checks, so each case isolates one finding.
 */
#include <gtest/gtest.h>

#include <map>

#include "vesk/db/database_config.hpp"
#include "vesk/db/foreign_keys.hpp"
#include "vesk/format/record_parser.hpp"
#include "vesk/format/schema.hpp"
#include "vesk/table/validator.hpp"

using namespace vesk;

namespace {

// Declares one field of each supported type, a required `status` limited to `a` or `b`, and a
// required Summary section. The schema goes through `parse_text` and `schema_from_parsed`, so
// schema parsing is exercised as well.
Schema notes_schema() {
  ParsedFile f = parse_text(
      "---\ntype: schema\ntable: notes\nfrontmatter:\n  status: {type: string, required: true, enum: [a, "
      "b]}\n"
      "  count: {type: int}\n  score: {type: float}\n  due: {type: date}\n  at: {type: datetime}\n"
      "  tags: {type: \"string[]\"}\n  meta: {type: dict}\n  flag: {type: bool}\n  created: {type: date}\n"
      "sections:\n  Summary: {required: true}\n  Log: {}\n---\n",
      "_vesk.md", false);
  return schema_from_parsed(f, "_vesk.md");
}

// Keeps only the message text, in the order `validate_file` returns it, so the comparisons also
// check finding order.
std::vector<std::string> messages(const std::string& text, const Schema& schema) {
  std::vector<std::string> out;
  for (const auto& e : validate_file(parse_text(text, "r.md", false), schema)) out.push_back(e.message);
  return out;
}

// Always adds `status: a` and by default a body with an H1 and a Summary section, so any finding
// comes from `fm`. For example, `rec("count: 3\n")` gives `---\nstatus: a\ncount: 3\n---\n# T\n##
// Summary\nx\n`.
std::string rec(const std::string& fm, const std::string& body = "# T\n## Summary\nx\n") {
  return "---\nstatus: a\n" + fm + "---\n" + body;
}

}  // namespace

// An int (`score: 3`) passes a float field, fractional seconds pass a datetime, and the undeclared
// `modified` stamp raises no unknown-field finding.
TEST(Validate, CleanRecordHasNoFindings) {
  Schema s = notes_schema();
  EXPECT_TRUE(
      messages(rec("count: 3\nscore: 3\ndue: 2024-01-15\nat: 2024-01-15T10:30:00.5\ntags: []\nmeta: {x: 1}\n"
                   "flag: false\nmodified: 2024-01-15T00:00:00\n"),
               s)
          .empty());
  // A required field present with a null value counts as present; null passes every type.
  EXPECT_TRUE(messages("---\nstatus:\ncount: ~\n---\n# T\n## Summary\n", s).empty());
}

// A string that fails to parse is reported with the expected format and the quoted value; a
// non-string is reported only by its kind. List elements are reported by index, as in `tags[2]`.
TEST(Validate, TypeMessages) {
  Schema s = notes_schema();
  struct Case {
    std::string fm;
    std::string message;
  } cases[] = {
      {"count: 3.5\n", "Field 'count' expected int, got float"},
      {"count: true\n", "Field 'count' expected int, got bool"},
      {"count: '3'\n", "Field 'count' expected int, got str"},
      {"score: yes\n", "Field 'score' expected float, got str"},
      {"score: false\n", "Field 'score' expected float, got bool"},
      {"flag: 1\n", "Field 'flag' expected bool, got int"},
      {"due: 2024-13-01\n", "Field 'due' expected date (YYYY-MM-DD), got string '2024-13-01'"},
      {"due: 20240101\n", "Field 'due' expected date, got int"},
      {"at: 2024-01-15T10:30:00+2:00\n",
       "Field 'at' expected datetime (ISO 8601), got string '2024-01-15T10:30:00+2:00'"},
      {"at: [x]\n", "Field 'at' expected datetime, got list"},
      {"tags: [a, b, 3]\n", "Field 'tags[2]' expected string, got int"},
      {"tags: a\n", "Field 'tags' expected string[], got str"},
      {"meta: [1]\n", "Field 'meta' expected dict (mapping), got list"},
      {"meta: !t {a: 1}\n", "Field 'meta' expected dict (mapping), got unknown"},
  };
  // Each case must yield exactly one message; streaming `c.fm` names the failing case in the
  // output.
  for (const auto& c : cases) EXPECT_EQ(messages(rec(c.fm), s), std::vector<std::string>{c.message}) << c.fm;
}

// Enum messages quote the value and list the allowed values in schema order.
TEST(Validate, EnumsTimestampsAndUnknownFields) {
  Schema s = notes_schema();
  EXPECT_EQ(messages("---\nstatus: c\n---\n# T\n## Summary\n", s),
            std::vector<std::string>{"Field 'status' value 'c' not in allowed values: [\"a\", \"b\"]"});
  // A value can break both the type and the allowed values.
  EXPECT_EQ(messages("---\nstatus: 1.5\n---\n# T\n## Summary\n", s),
            (std::vector<std::string>{"Field 'status' expected string, got float",
                                      "Field 'status' value '1.5' not in allowed values: [\"a\", \"b\"]"}));
  // A declared stamp is judged by its declared type alone; an undeclared one takes a date or a datetime.
  EXPECT_EQ(messages(rec("created: 2024-01-15\nmodified: 2024-01-15T08:00:00\nextra: 1\nother: 2\n"), s),
            (std::vector<std::string>{"Unknown frontmatter field 'extra' (not in schema)",
                                      "Unknown frontmatter field 'other' (not in schema)"}));
  // `created` is declared as a date, so a datetime value fails it. `modified` is undeclared and
  // still accepts a plain date.
  EXPECT_EQ(messages(rec("created: 2024-01-15T08:00\nmodified: 2024-01-15\n"), s),
            (std::vector<std::string>{"Field 'created' expected date (YYYY-MM-DD), got string '2024-01-15T08:00'"}));
  // An undeclared stamp that is neither a date nor a datetime is reported with the datetime
  // wording.
  EXPECT_EQ(messages(rec("modified: soon\n"), s),
            (std::vector<std::string>{"Field 'modified' expected datetime (ISO 8601), got string 'soon'"}));

  // A field with an empty enum list and no type rejects every value.
  ParsedFile f =
      parse_text("---\ntype: schema\ntable: t\nfrontmatter:\n  k: {enum: []}\n---\n", "_vesk.md", false);
  Schema empty_enum = schema_from_parsed(f, "_vesk.md");
  // Clearing the H1 requirement lets a record with no body produce only the enum finding.
  empty_enum.h1_required = false;
  EXPECT_EQ(messages("---\nk: x\n---\n", empty_enum),
            std::vector<std::string>{"Field 'k' value 'x' not in allowed values: []"});
}

// The order checked here is: missing fields, then H1, then duplicate sections, missing sections,
// one unknown-section finding per occurrence, and loose body last.
TEST(Validate, StructureFindingsInOrder) {
  Schema s = notes_schema();
  auto found = validate_file(
      parse_text("---\ncount: 1\n---\nloose text\n## Notes\na\n## Notes\nb\n## Log\n", "r.md", false), s);
  std::vector<std::pair<ErrorType, std::string>> got;
  for (const auto& e : found) got.emplace_back(e.error_type, e.message);
  std::vector<std::pair<ErrorType, std::string>> want = {
      {ErrorType::MissingField, "Missing required frontmatter field 'status'"},
      {ErrorType::MissingH1, "Missing required H1 heading"},
      {ErrorType::DuplicateSection, "Duplicate section 'Notes' (appears 2 times)"},
      {ErrorType::MissingSection, "Missing required section 'Summary'"},
      {ErrorType::UnknownSection, "Unknown section 'Notes' (not in schema)"},
      {ErrorType::UnknownSection, "Unknown section 'Notes' (not in schema)"},
      {ErrorType::LooseBody, "Body content not under an H2 section is not allowed; wrap in ## heading"},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(found[4].line_number, 5u);
  EXPECT_EQ(found[5].line_number, 7u);
  EXPECT_EQ(found[4].field, "Notes");
  // The missing-H1 finding carries no field.
  EXPECT_FALSE(found[1].field);
  for (const auto& e : found) EXPECT_EQ(e.file_path, "r.md");
}

// An unclosed frontmatter produces only the parse error; the missing `status` and H1 are not
// reported.
TEST(Validate, ParseErrorsStopEverythingElse) {
  auto found = validate_file(parse_text("---\ntitle: x\n", "r.md", false), notes_schema());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].error_type, ErrorType::ParseError);
  EXPECT_EQ(found[0].message, "Unclosed frontmatter (no closing '---')");
}

// Each key reads as source table, source field, target table, target field. List values are
// checked per element: `alpha.md` is found and `beta.md` is not. A null value (`t2`) raises
// nothing. Findings follow the order of the config.
TEST(ValidateForeignKeys, ListsNullsAndMissingTables) {
  DatabaseConfig config;
  config.foreign_keys = {{"tasks", "project", "projects", "path"},
                         {"tasks", "tags", "labels", "name"},
                         {"ghost", "x", "projects", "path"}};
  std::map<std::string, LoadedTable> tables;
  Row p1;
  p1.set("path", Value("alpha.md"));
  tables["projects"].rows = {p1};
  Row t1, t2, t3;
  t1.set("path", Value("one.md"));
  t1.set("project", Value(List{"alpha.md", "beta.md"}));
  t2.set("path", Value("two.md"));
  t2.set("project", Value());
  t3.set("project", Value("gamma.md"));
  tables["tasks"].rows = {t1, t2, t3};

  auto found = validate_foreign_keys(config, tables);
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].error_type, ErrorType::FkViolation);
  EXPECT_EQ(found[0].file_path, "tasks/one.md");
  EXPECT_EQ(found[0].message, "project = 'beta.md' not found in projects.path");
  EXPECT_EQ(found[0].field, "project");
  EXPECT_EQ(found[1].file_path, "tasks");  // a row without a path is labelled by its table
  EXPECT_EQ(found[2].error_type, ErrorType::FkMissingTable);
  // A missing table is reported against the schema file, whether the missing table is the target
  // (`labels`) or the source (`ghost`).
  EXPECT_EQ(found[2].file_path, "_vesk.md");
  EXPECT_EQ(found[2].message, "Foreign key references unknown table 'labels'");
  EXPECT_EQ(found[3].message, "Foreign key references unknown table 'ghost'");
}
