/*
 * Tests the editors that rename, drop or merge frontmatter keys and markdown sections in record
 * files, along with the schema rewriter and the step bundles built on both. Most editor tests go
 * through check_edits, which writes each input to a fresh temporary directory, runs the editor on
 * that path, and compares the returned flag and the file's new text. For cases that should change
 * nothing, it also compares the file's inode before and after. The schema tests apply
 * SchemaChanges through update_schema, then compare the rewritten text or load it back with
 * load_schema. MigrationSteps is tested last: its record_edit works on text, and its schema_step
 * edits a file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "test_support.hpp"
#include "vesk/util/error.hpp"
#include "vesk/format/schema.hpp"
#include "vesk/util/text.hpp"
#include "vesk/format/migrate.hpp"

using namespace vesk;

namespace {

// One editor case: the text the file starts with, the text expected afterwards, and the flag the
// editor must return.
struct EditCase {
  std::string input;
  std::string expected;
  // This flag also decides whether check_edits compares inodes.
  bool changed;
};

// An editor that wrote a new file and renamed it over the old path would leave a different inode,
// so an equal number shows the path still names the same file.
ino_t inode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return st.st_ino;
}

// Runs an editor over each case in a fresh file and checks the text, the result and that an unchanged
// file was not rewritten.
void check_edits(const std::vector<EditCase>& cases, const std::function<bool(const std::string&)>& edit) {
  for (const auto& c : cases) {
    // A new directory per case keeps one case's file from being seen by the next.
    vesk::testing::TempDir dir;
    std::string path = dir.write("r.md", c.input);
    ino_t before = inode(path);
    EXPECT_EQ(edit(path), c.changed) << c.input;
    EXPECT_EQ(dir.read("r.md"), c.expected) << c.input;
    // Only unchanged cases get the inode check, since a changed file may legitimately be replaced.
    if (!c.changed) {
      EXPECT_EQ(inode(path), before) << "rewritten: " << c.input;
    }
  }
}

}  // namespace

TEST(FindSections, SpansSkipFrontmatterAndFences) {
  std::string text =
      "---\n## yaml comment\n---\nintro\n## A\na\n### sub\n````\n## fenced\n```\n## still fenced\n````\n"
      "##  2. B \n~~~\n## x\n~~~ \n\n## A";
  auto lines = split_lines(text);
  auto spans = find_sections(lines, false);
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].name, "A");
  EXPECT_EQ(spans[0].start, 4u);
  EXPECT_EQ(spans[0].end, 12u);
  EXPECT_EQ(spans[1].name, "2. B");
  EXPECT_EQ(spans[1].end, 17u);
  EXPECT_EQ(spans[2].start, 17u);
  // The last span ends at the line count, 18.
  EXPECT_EQ(spans[2].end, 18u);
  // Passing true strips the leading "2. ", leaving the bare name.
  EXPECT_EQ(find_sections(lines, true)[1].name, "B");
  // Without a closing delimiter the scan starts at the top.
  auto unclosed = find_sections(split_lines("---\n## A\nx"), false);
  ASSERT_EQ(unclosed.size(), 1u);
  EXPECT_EQ(unclosed[0].start, 1u);
}

TEST(MigrateEditors, RenameFrontmatterKey) {
  check_edits(
      {
          {"---\ntitle: A\nstatus:   open\n---\n# A", "---\ntitle: A\nstate:   open\n---\n# A", true},
          {"---\nstatus : x\r\nstatus: y\n---\r\n", "---\nstate : x\r\nstatus: y\n---\r\n", true},
          {"---\nmeta:\n  status: x\n---\n", "---\nmeta:\n  status: x\n---\n", false},
          {"---\nstatus_code: 1\n---\n", "---\nstatus_code: 1\n---\n", false},
          {"---\n---\nstatus: body text\n", "---\n---\nstatus: body text\n", false},
          {"---\nstatus: x\n", "---\nstatus: x\n", false},
          {"status: x\n---\n", "status: x\n---\n", false},
      },
      [](const std::string& p) { return rename_frontmatter_key_in_file(p, "status", "state"); });
  // The old key is literal text, not a pattern.
  check_edits({{"---\naxb: 1\na.b: 2\n---", "---\naxb: 1\nc: 2\n---", true}},
              [](const std::string& p) { return rename_frontmatter_key_in_file(p, "a.b", "c"); });
}

TEST(MigrateEditors, DropFrontmatterKey) {
  check_edits(
      {
          {"---\ntags:\n  - a\n  - b\ntitle: T\n---", "---\ntitle: T\n---", true},
          // List items may sit at the key's own column; they are the value too.
          {"---\ntags:\n- a\n- b\ntitle: T\n---", "---\ntitle: T\n---", true},
          {"---\ntags: [a]\r\n---\r\nbody\r\n", "---\n---\r\nbody\r\n", true},
          // An empty line inside a block scalar belongs to the value; one after it does not.
          {"---\ntags: |\n  one\n\n  two\n\ntitle: T\n---\n", "---\n\ntitle: T\n---\n", true},
          {"---\ntags:\n  - a\n---\n  indented body\n", "---\n---\n  indented body\n", true},
          {"---\n  tags: x\n---\n", "---\n  tags: x\n---\n", false},
          {"---\ntitle: T\n---\ntags: x\n", "---\ntitle: T\n---\ntags: x\n", false},
      },
      [](const std::string& p) { return drop_frontmatter_key_in_file(p, "tags"); });
}

TEST(MigrateEditors, RenameSection) {
  check_edits(
      {
          {"# T\n\n## Notes\nn\n```\n## Notes\n```\n### Notes\n## Notes \r\nm\n",
           "# T\n\n## Remarks\nn\n```\n## Notes\n```\n### Notes\n## Remarks\nm\n", true},
          {"---\n## Notes\n---\n## Other\n", "---\n## Notes\n---\n## Other\n", false},
          {"## Remarks\nx", "## Remarks\nx", false},
          {"## 1. Notes\nx", "## 1. Notes\nx", false},
      },
      [](const std::string& p) { return rename_section_in_file(p, "Notes", "Remarks", false); });
  // With numbers stripped, "1. Notes" matches, and the rewritten heading loses its number.
  check_edits({{"## 1. Notes\nx", "## Remarks\nx", true}},
              [](const std::string& p) { return rename_section_in_file(p, "Notes", "Remarks", true); });
}

TEST(MigrateEditors, DropSection) {
  check_edits(
      {
          {"# T\n\n## Summary\ns\n\n## Notes\nn\n", "# T\n\n## Summary\ns", true},
          {"# T\n## Notes\nn\n\n## Summary\r\ns\r\n", "# T\n## Summary\r\ns\r\n", true},
          {"## A\n```\n## Notes\n```\n", "## A\n```\n## Notes\n```\n", false},
          // Adjacent sections of the same name go together without touching the section after them.
          {"## Notes\nx\n\n## Notes\ny\n\n## B\nb\n", "## B\nb\n", true},
          // A title standing inside the section is the record's title, not section text.
          {"---\n---\n## Notes\nn\n# Title\n```\n# code\n```\n", "---\n---\n# Title", true},
          {"## Summary\ns\n", "## Summary\ns\n", false},
      },
      [](const std::string& p) { return drop_section_in_file(p, "Notes", false); });
  // With numbers stripped, "2. Notes" matches, and the blank line before it is removed as well.
  check_edits({{"## A\n\n## 2. Notes\nn", "## A", true}},
              [](const std::string& p) { return drop_section_in_file(p, "Notes", true); });
}

TEST(MigrateEditors, MergeSections) {
  // The sources and target are captured by value, so each returned editor owns its own copies.
  auto merge = [](std::vector<std::string> sources, std::string into) {
    return [=](const std::string& p) { return merge_sections_in_file(p, sources, into, false); };
  };
  check_edits(
      {
          {"## A\na\n## B\nb\n", "## C\n\na\n\nb", true},
          {"## B\nb\n## A\na\n", "## C\n\nb\n\na", true},
          {"# T\n\n## A\n\n## X\nx\n\n## B\n  b  \r\n\n", "# T\n\n## C\n\nb\n\n## X\nx", true},
          // One source alone still becomes the target; a heading inside a fence is no section.
          {"## A\na\n", "## C\n\na\n", true},
          {"## A\na\n```\n## B\n```\n", "## C\n\na\n```\n## B\n```\n", true},
          {"## X\nx\n", "## X\nx\n", false},
      },
      merge({"A", "B"}, "C"));
  check_edits(
      {
          {"## A\na\n## B\nb\n## C\nc\n", "## D\n\na\n\nb\n\nc", true},
          // Adjacent removed sections leave the section after them whole.
          {"## A\na\n## B\nb\n\n## C\nc\n## E\ne", "## D\n\na\n\nb\n\nc\n## E\ne", true},
      },
      merge({"A", "B", "C"}, "D"));
}

// When the name is found, its body becomes a blank line, the new text, and a blank line before the
// next heading. When it is missing, a new section is appended after a blank line.
TEST(SetSectionText, ReplacesOneSectionsTextAndKeepsEveryOtherByte) {
  struct Case {
    std::string input, name, text, expected;
  };
  std::vector<Case> cases = {
      {"---\na: 1\n---\n# T\n\n## A\nold\n\n## B\nb\n", "A", "new",
       "---\na: 1\n---\n# T\n\n## A\n\nnew\n\n## B\nb\n"},
      {"## A\r\nold\r\n## B\r\n", "A", " new \nline", "## A\r\n\r\nnew \r\nline\r\n\r\n## B\r\n"},
      {"## A\nold", "A", "new", "## A\n\nnew\n"},
      {"## A", "A", "", "## A\n"},
      {"## 1. A\nx\n", "A", "y", "## 1. A\n\ny\n"},
      {"```\n## A\n```\n## A\nx\n", "A", "y", "```\n## A\n```\n## A\n\ny\n"},
      {"# T\n", "A", "new", "# T\n\n## A\n\nnew\n"},
      {"# T", "A", "", "# T\n\n## A\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(set_section_text(c.input, c.name, c.text, true), c.expected) << c.input;
}

TEST(CheckFieldName, RefusesNamesThatWouldNotReadBackAsThemselves) {
  // A colon or hash inside a name is allowed. Only ": " and " #", a trailing colon, outer
  // whitespace, control characters and a leading YAML indicator character are refused.
  for (const char* good : {"status", "due date", "a#b", "a:b", "x-y", "Über", "1. Intro"})
    EXPECT_NO_THROW(check_field_name(good, FieldPlace::Frontmatter, false)) << good;
  for (const char* good : {"Notes", "a#b", "Über", "a:b"})
    EXPECT_NO_THROW(check_field_name(good, FieldPlace::Section, true)) << good;
  // Names such as "a: b" or "-a" would be read back as YAML structure, a comment, or a different
  // key, so they are refused.
  for (const char* bad : {"",   "a\nb", "a\tb", " a",    "a ", "a: b", "a:", "a #b", "-a", "#a",
                          "[a", "{a",   "'a'",  "\"a\"", "&a", "*a",   "!a", "? a",  "|",  ">"})
    EXPECT_THROW(check_field_name(bad, FieldPlace::Frontmatter, false), Error) << bad;
  // A numbered heading is read back without its number when headings are normalised.
  EXPECT_THROW(check_field_name("1. Intro", FieldPlace::Section, true), Error);
  EXPECT_NO_THROW(check_field_name("1. Intro", FieldPlace::Section, false));
  // Section names are refused if they would read back as a heading, a list item, or
  // frontmatter-like text.
  for (const char* bad : {"a\nb", "## b", "#b", "-b", "x: y", "x #y"})
    EXPECT_THROW(check_field_name(bad, FieldPlace::Section, false), Error) << bad;
}

TEST(MigrateEditors, ReadFailuresAreIoErrors) {
  vesk::testing::TempDir dir;
  // The byte 0xff cannot start a UTF-8 character, so reading this file as text fails.
  std::string bad = dir.write("bad.md", "---\na: \xff\n---\n");
  for (const std::string& path : {dir.file("missing.md"), bad}) {
    try {
      drop_section_in_file(path, "A", false);
      // Reached only if the call returned instead of throwing.
      FAIL() << path;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Io);
    }
  }
}

namespace {

// Four frontmatter fields of different types, then a body paragraph, which must survive every
// rewrite.
const char* SCHEMA =
    "---\ntype: schema\ntable: t\nfrontmatter:\n  a:\n    type: string\n  b:\n    type: int\n"
    "  c:\n    type: date\n  d:\n    type: bool\n---\n\nNotes about the table.\n";

// The file name is the one load_schema finds when given the directory, as the next test relies on.
std::string updated_schema(const std::string& text, const SchemaChanges& changes) {
  vesk::testing::TempDir dir;
  std::string path = dir.write("_vesk.md", text);
  update_schema(path, changes);
  return dir.read("_vesk.md");
}

}  // namespace

TEST(UpdateSchema, RenameMovesTheEntryAndAddsMissingMaps) {
  SchemaChanges rename;
  rename.rename_frontmatter.emplace("b", "renamed");
  // The removed entry b is filled by the last entry d, and the renamed entry is appended. A
  // missing sections map is written as "{}", and the body is untouched.
  EXPECT_EQ(updated_schema(SCHEMA, rename),
            "---\ntype: schema\ntable: t\nfrontmatter:\n  a:\n    type: string\n  d:\n    type: bool\n"
            "  c:\n    type: date\n  renamed:\n    type: int\nsections: {}\n---\n\nNotes about the table.\n");
  // Nothing to apply still rewrites the block in the writer's layout.
  SchemaChanges none;
  none.rename_frontmatter.emplace("missing", "x");
  // Renaming an absent key changes nothing, yet the comment and extra spaces disappear. The empty
  // "sections:" is written as null, and a "frontmatter: {}" map is added.
  EXPECT_EQ(updated_schema("---\ntype:   schema # c\ntable: t\nsections:\n---", none),
            "---\ntype: schema\ntable: t\nsections: null\nfrontmatter: {}\n---");
}

TEST(UpdateSchema, SectionChangesAndTheResultLoadsBack) {
  vesk::testing::TempDir dir;
  std::string path = dir.write("_vesk.md",
                               "---\ntype: schema\ntable: t\nfrontmatter:\n  keep:\n    type: string\n    "
                               "enum: ['yes', '2024-01-01']\n"
                               "sections:\n  A:\n    type: text\n    required: true\n  B:\n    type: list\n  "
                               "Old:\n    required: true\n"
                               "  Gone: {}\n---\nbody\n");
  SchemaChanges changes;
  // A key that does not exist is dropped silently.
  changes.drop_frontmatter = "absent";
  changes.rename_section.emplace("Old", "New");
  changes.drop_section = "Gone";
  // Z is undeclared, so only B and A feed the merge.
  changes.merge_sections.emplace(std::vector<std::string>{"Z", "B", "A"}, "AB");
  update_schema(path, changes);
  Schema s = load_schema(dir.str());
  ASSERT_EQ(s.frontmatter.size(), 1u);
  // The quoted enum values come back as strings, including the date-shaped one.
  EXPECT_EQ(s.frontmatter.begin()->second.enum_values, (std::vector<std::string>{"yes", "2024-01-01"}));
  std::vector<std::string> names;
  for (const auto& [name, def] : s.sections) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"New", "AB"}));
  // The merged definition has B's type, not A's.
  EXPECT_EQ(s.sections.get("AB")->section_type, "list");
  EXPECT_TRUE(dir.read("_vesk.md").ends_with("\n---\nbody\n"));

  // A merge of undeclared sections declares the target with the default definition.
  SchemaChanges merge;
  merge.merge_sections.emplace(std::vector<std::string>{"X", "Y"}, "XY");
  // With no source declared, the target gets a markdown type and required false, and frontmatter
  // is added before sections.
  EXPECT_EQ(
      updated_schema("---\ntable: t\n---\n", merge),
      "---\ntable: t\nfrontmatter: {}\nsections:\n  XY:\n    type: markdown\n    required: false\n---\n");
}

TEST(UpdateSchema, UnreadableFrontmatterIsNeverRewritten) {
  SchemaChanges changes;
  changes.drop_section = "A";
  for (const char* text :
       {"---\ntype: [schema\n---\n", "---\n- a\n---\n", "---\n---\n", "---\n!tag x\n---\n"}) {
    vesk::testing::TempDir dir;
    std::string path = dir.write("_vesk.md", text);
    try {
      update_schema(path, changes);
      FAIL() << text;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Other);
      EXPECT_STREQ(e.what(), "schema frontmatter is not a YAML mapping");
    }
    EXPECT_EQ(dir.read("_vesk.md"), text);
  }
  // No complete block: nothing to edit, nothing written.
  EXPECT_EQ(updated_schema("---\ntable: t\n", changes), "---\ntable: t\n");
}

TEST(MigrationSteps, ApplyToRecordAndSchema) {
  vesk::testing::TempDir dir;
  std::string schema = dir.write("_vesk.md", "---\ntype: schema\ntable: t\nsections:\n  Old: {}\n---\n");
  MigrationSteps steps = rename_field_steps(FieldPlace::Section, "Old", "New", true);
  // Numbers are stripped here, so "1. Old" matches and is rewritten without its number.
  EXPECT_EQ(steps.record_edit("---\n---\n## 1. Old\nx\n"), "---\n---\n## New\nx\n");
  // nullopt means the record needs no edit.
  EXPECT_EQ(steps.record_edit("---\n---\n## New\nx\n"), std::nullopt);
  steps.schema_step(schema);
  // The section is renamed in place, and the missing frontmatter map is added after it.
  EXPECT_EQ(dir.read("_vesk.md"),
            "---\ntype: schema\ntable: t\nsections:\n  New: {}\nfrontmatter: {}\n---\n");
  // edited holds the expected text, or nullopt where record_edit should report that nothing needs
  // changing.
  struct Case {
    MigrationSteps steps;
    std::string text;
    std::optional<std::string> edited;
  } cases[] = {
      {drop_field_steps(FieldPlace::Frontmatter, "k", false), "---\nk: 1\n---\n", "---\n---\n"},
      {drop_field_steps(FieldPlace::Frontmatter, "k", false), "---\nj: 1\n---\n", std::nullopt},
      {drop_field_steps(FieldPlace::Section, "A", false), "## A\na\n## B\nb", "## B\nb"},
      {rename_field_steps(FieldPlace::Frontmatter, "k", "m", false), "---\nk: 1\n---\n", "---\nm: 1\n---\n"},
      {merge_fields_steps({"A", "B"}, "C", false), "## A\na\n## B\nb", "## C\n\na\n\nb"},
      // A record with one of the sources has it renamed, unless it already is the target.
      {merge_fields_steps({"A", "B"}, "C", false), "## A\na\n", "## C\n\na\n"},
      {merge_fields_steps({"A", "B"}, "A", false), "## A\na\n", std::nullopt},
      {merge_fields_steps({"A", "B"}, "C", false), "## D\nd\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.steps.record_edit(c.text), c.edited) << c.text;
}
