/*
 * Tests that load_schema reads the YAML frontmatter of a _vesk.md file in a directory into a
 * Schema, filling defaults for anything left out, and that each malformed declaration or missing
 * file is reported with a fixed message. The helper writes the schema file and loads it back from
 * the directory. The two tests cover parsed values and defaults first, then the exact error kinds
 * and texts.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vesk/util/error.hpp"
#include "vesk/format/schema.hpp"

using namespace vesk;

namespace {

// Overwrites _vesk.md on every call, so one TempDir serves several loads in a row; the body after
// the closing marker holds one H1 and text the loader must skip.
Schema load(vesk::testing::TempDir& dir, const std::string& frontmatter) {
  dir.write("_vesk.md", "---\n" + frontmatter + "---\n# Notes schema\n\nAnything below is ignored.\n");
  return load_schema(dir.str());
}

}  // namespace

TEST(Schema, FullDeclarationAndDefaults) {
  vesk::testing::TempDir dir;
  Schema s =
      load(dir,
           "type: schema\ntable: notes\nfrontmatter:\n  status: {type: string, required: true, enum: [open, "
           "done, 3]}\n  score: {type: float}\n  tags:\n    type: string[]\n  plain: {}\n"
           "sections:\n  Summary: {required: true}\n  Log: {type: text}\nrules:\n  reject_unknown_sections: "
           "false\nh1: false\n");
  EXPECT_EQ(s.table, "notes");
  // No primary_key was declared, so the default "path" applies.
  EXPECT_EQ(s.primary_key, "path");
  EXPECT_TRUE(s.h1_required);  // "h1" that is not a mapping leaves the requirement on
  ASSERT_EQ(s.frontmatter.size(), 4u);
  const FieldDef* status = s.frontmatter.get("status");
  EXPECT_TRUE(status->required);
  ASSERT_TRUE(status->enum_values);
  EXPECT_EQ(status->enum_values->size(), 3u);
  EXPECT_NE((*status->enum_values)[2], "3");  // a non-string allowed value never matches a real one
  // Each field keeps the type it declared; "plain: {}" declares nothing and falls back to String
  // with no enum.
  EXPECT_EQ(s.frontmatter.get("score")->field_type, FieldType::Float);
  EXPECT_EQ(s.frontmatter.get("tags")->field_type, FieldType::StringArray);
  EXPECT_EQ(s.frontmatter.get("plain")->field_type, FieldType::String);
  EXPECT_FALSE(s.frontmatter.get("plain")->enum_values);
  EXPECT_EQ(s.sections.get("Summary")->section_type, "markdown");
  EXPECT_TRUE(s.sections.get("Summary")->required);
  EXPECT_EQ(s.sections.get("Log")->section_type, "text");
  // Only reject_unknown_sections was set; the other three rules show their defaults.
  EXPECT_TRUE(s.rules.reject_unknown_frontmatter);
  EXPECT_FALSE(s.rules.reject_unknown_sections);
  EXPECT_TRUE(s.rules.reject_duplicate_sections);
  EXPECT_FALSE(s.rules.normalize_numbered_headings);

  // An empty "frontmatter:" key gives zero fields rather than an error, unlike the list value
  // rejected in ErrorMessages.
  Schema t = load(dir, "type: schema\ntable: t\nprimary_key: slug\nfrontmatter:\nh1: {required: false}\n");
  EXPECT_EQ(t.primary_key, "slug");
  EXPECT_EQ(t.frontmatter.size(), 0u);
  // A mapping under "h1" is read, and its required: false turns the requirement off.
  EXPECT_FALSE(t.h1_required);
}

TEST(Schema, ErrorMessages) {
  vesk::testing::TempDir dir;
  // Top-level problems name this full path, while per-field and per-section problems below name
  // only "_vesk.md".
  std::string path = dir.file("_vesk.md");
  struct Case {
    std::string frontmatter;
    std::string message;
  } cases[] = {
      {"type: database\nname: x\n", path + ": frontmatter must have 'type: schema'"},
      {"table: t\n", path + ": frontmatter must have 'type: schema'"},
      {"type: schema\ntable: [a]\n", path + ": frontmatter must have 'table' as a string"},
      {"type: schema\ntable: t\nfrontmatter: [a]\n", path + ": 'frontmatter' must be a mapping"},
      {"type: schema\ntable: t\nsections: text\n", path + ": 'sections' must be a mapping"},
      {"type: schema\ntable: t\nfrontmatter:\n  status:\n", "_vesk.md: frontmatter.status must be a mapping"},
      {"type: schema\ntable: t\nsections:\n  Log: 3\n", "_vesk.md: sections.Log must be a mapping"},
      {"type: schema\ntable: t\nfrontmatter:\n  n: {type: integer}\n",
       "_vesk.md: frontmatter.n has invalid type 'integer'. Valid types: string, int, float, bool, date, "
       "datetime, "
       "string[], dict"},
  };
  // Every case must throw a SchemaInvalid error; FAIL is reached only if load returns.
  for (const auto& c : cases) {
    try {
      load(dir, c.frontmatter);
      FAIL() << c.frontmatter;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::SchemaInvalid);
      EXPECT_EQ(e.what(), "Schema invalid: " + c.message);
    }
  }

  dir.write("_vesk.md", "---\ntype: schema\ntable: t\n---\n# A\n# B\n");
  try {
    load_schema(dir.str());
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "Schema invalid: Cannot parse _vesk.md: Duplicate H1 at line 6 (first was at line 5)");
  }

  // A directory with no _vesk.md gives SchemaNotFound, and the message names the directory.
  vesk::testing::TempDir empty;
  try {
    load_schema(empty.str());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::SchemaNotFound);
    EXPECT_EQ(e.what(), "Schema not found: No _vesk.md in " + empty.str());
  }
}
