// Notes as people write them: byte-order marks, written datetimes, the H1 as a column, the intro column,
// records without frontmatter, and line-exact writes under "write: preserve".
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vesk/db/database_config.hpp"
#include "vesk/db/executor.hpp"
#include "vesk/format/preserve.hpp"
#include "vesk/format/record_parser.hpp"
#include "vesk/format/stamp.hpp"
#include "vesk/table/table.hpp"
#include "vesk/table/validator.hpp"
#include "vesk/util/datetime.hpp"

using namespace vesk;
using vesk::testing::TempDir;

namespace {

// Prefixed to file texts below, so each test can check that the mark is skipped when a file is
// read and written back when the file is changed.
const std::string BOM = "\xEF\xBB\xBF";

// Every accepted case must format back to exactly its input, so a parsed value keeps how it was
// written (space or T, seconds, fraction, zone) beside the instant. Each rejected case differs
// from an accepted one in one detail: an offset without a colon, a lower-case z, two spaces, hour
// 24, a 24-hour offset, or no time at all.
TEST(WrittenDatetime, AcceptedFormsDisplayAsWrittenAndCompareAsInstants) {
  struct Case {
    const char* text;
    bool accepted;
  };
  for (const Case& c : std::initializer_list<Case>{{"2024-03-01T10:00:00Z", true},
                                                   {"2024-03-01T12:00:00+02:00", true},
                                                   {"2024-03-01T05:30:00-04:30", true},
                                                   {"2024-03-01 10:00", true},
                                                   {"2024-03-01 10:00:00.250Z", true},
                                                   {"2024-03-01T10:00", true},
                                                   {"2024-03-01T10:00:00+0200", false},
                                                   {"2024-03-01T10:00:00z", false},
                                                   {"2024-03-01  10:00", false},
                                                   {"2024-03-01T24:00", false},
                                                   {"2024-03-01T10:00:00+24:00", false},
                                                   {"2024-03-01", false}}) {
    auto dt = parse_datetime_field(c.text);
    // ASSERT stops at the first wrong verdict, so the round-trip check below runs only on texts
    // the parser accepted; the streamed text names the failing case.
    ASSERT_EQ(dt.has_value(), c.accepted) << c.text;
    if (dt) {
      EXPECT_EQ(format_datetime(*dt), c.text);
    }
  }
  // A fraction is kept as written, with or without a zone; the engine's own form stays its own.
  EXPECT_EQ(format_datetime(*parse_datetime_field("2024-03-01T10:00:00.5")), "2024-03-01T10:00:00.5");
  // Seconds with no fraction and no zone is the engine's own layout, so this value is not flagged
  // as a written form.
  EXPECT_FALSE(parse_datetime_field("2024-03-01T10:00:00")->is_written_form());

  // Dereferences without a check, so it is used only on texts accepted above.
  auto at = [](const char* t) { return *parse_datetime_field(t); };
  // Equality is by instant, not by text: 12:00 at +02:00 is 10:00 UTC.
  EXPECT_EQ(at("2024-03-01T10:00:00Z"), at("2024-03-01T12:00:00+02:00"));
  EXPECT_EQ(at("2024-03-01T10:00:00Z"), at("2024-03-01 10:00"));  // no zone counts as UTC
  // 11:00 at +02:00 is 09:00 UTC, an hour before 10:00Z, although its clock reading is later.
  EXPECT_LT(at("2024-03-01T11:00:00+02:00"), at("2024-03-01T10:00:00Z"));
  // 00:30 at -01:00 is 01:30 UTC, half an hour after 01:00Z.
  EXPECT_GT(at("2024-03-01T00:30:00-01:00"), at("2024-03-01T01:00:00Z"));
}

// A mark in front of the opening "---" must not stop the frontmatter from being recognised: there
// are no parse errors and the H1 is found.
TEST(ByteOrderMark, SkippedOnReadKeptOnStamp) {
  ParsedFile p = parse_text(BOM + "---\na: 1\n---\n# T\n\n## S\nx\n", "f.md", false);
  EXPECT_TRUE(p.parse_errors.empty());
  EXPECT_EQ(p.h1, "T");
  // Lines still count from the first line: "## S" is the sixth (---, a: 1, ---, # T, blank, ## S),
  // so the mark adds no line.
  EXPECT_EQ(p.sections.at(0).line_number, 6u);
  // Without frontmatter the mark is skipped as well: the file is flagged as missing frontmatter,
  // yet its title is read.
  ParsedFile bare = parse_text(BOM + "# Only a title\n", "f.md", false);
  EXPECT_TRUE(bare.missing_frontmatter);
  EXPECT_EQ(bare.h1, "Only a title");

  TempDir dir;
  std::string path = dir.write("n.md", BOM + "---\r\ntitle: x\r\n---\r\n# T\r\n");
  stamp_file(path, DateTime{Date{2024, 1, 2}, 3, 4, 5, 0});
  // stamp_file adds created and modified after the existing keys, with the given time quoted, ends
  // the new lines with the file's CRLF, and leaves the mark first.
  EXPECT_EQ(dir.read("n.md"), BOM +
                                  "---\r\ntitle: x\r\ncreated: \"2024-01-02T03:04:05\"\r\nmodified: "
                                  "\"2024-01-02T03:04:05\"\r\n---\r\n# T\r\n");
}

TEST(ByteOrderMark, SchemasAndConfigsReadAndKeepIt) {
  TempDir db;
  db.write("_vesk.md", BOM + "---\ntype: database\nname: kb\n---\n");
  db.write("notes/_vesk.md", BOM + "---\ntype: schema\ntable: notes\nfrontmatter:\n  a:\n    type: int\n---\n");
  db.write("notes/r.md", BOM + "---\na: 1\n---\n# R\n");
  // The database config and the table schema both begin with the mark, so loading must read past
  // it.
  DatabaseConfig config = load_database_config(db.str());
  EXPECT_EQ(config.name, "kb");
  // Saving rewrites the config and must put the mark back first.
  save_database_config(db.str(), config);
  EXPECT_TRUE(db.read("_vesk.md").starts_with(BOM + "---\n"));

  Table t(db.file("notes"));
  // rename_field returns 1 here, with one record holding a. The schema and the record both keep
  // their mark, and only the key changes.
  EXPECT_EQ(t.rename_field("a", "b"), 1u);
  EXPECT_TRUE(db.read("notes/_vesk.md").starts_with(BOM + "---\n"));
  EXPECT_EQ(db.read("notes/r.md"), BOM + "---\nb: 1\n---\n# R\n");
}

// The intro is the text before the first "##" section, with the H1 line cut out. "above" stays,
// and so does the blank line after the title. The "## not a heading" line inside the ``` fence
// does not end the intro.
TEST(Intro, TextBeforeTheFirstSectionWithoutTheTitle) {
  ParsedFile p =
      parse_text("---\na: 1\n---\nabove\n# Title\n\nFirst line.\n\n```\n## not a heading\n```\n## S\nx\n",
                 "f.md", false);
  EXPECT_TRUE(p.has_loose_body);
  EXPECT_EQ(p.intro, "above\n\nFirst line.\n\n```\n## not a heading\n```");
  // A title with only blank lines around it gives an empty intro.
  EXPECT_EQ(parse_text("---\n---\n\n# T\n\n## S\n", "f.md", false).intro, "");
}

// Hidden cells are reachable through get by name, are left out of size and iteration, and become
// ordinary cells when set is called with their name.
TEST(HiddenCells, FoundByNameSkippedByIterationMadeVisibleBySet) {
  Row r;
  r.set("a", Value(1));
  r.set_hidden("h1", Value("Title"));
  r.set("b", Value(2));
  r.set_hidden("a", Value(9));  // a visible cell wins
  // Two visible cells, a and b; the hidden h1 is not counted.
  EXPECT_EQ(r.size(), 2u);
  std::vector<std::string> keys;
  // Iteration yields only visible cells, in insertion order.
  for (const auto& [k, v] : r) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*r.get("h1"), Value("Title"));
  // The visible a keeps 1. Because set_hidden beside a visible cell of the same name stored
  // nothing, only h1 is hidden.
  EXPECT_EQ(*r.get("a"), Value(1));
  EXPECT_EQ(r.hidden().size(), 1u);
  // The copy is independent: set on the copy moves h1 from hidden to visible (three visible, none
  // hidden), while r keeps two visible cells and its hidden h1.
  Row copy = r;
  copy.set("h1", Value("New"));
  EXPECT_EQ(copy.size(), 3u);
  EXPECT_TRUE(copy.hidden().empty());
  EXPECT_EQ(r.size(), 2u);
  // erase also finds a hidden cell, returns true and empties the hidden set.
  EXPECT_TRUE(r.erase("h1"));
  EXPECT_TRUE(r.hidden().empty());
}

// Each edit names the keys it sets and the exact file before and after.
TEST(PreserveEdit, OnlyTheChangedLinesMove) {
  // Each case lists the keys it sets, with an optional field type, and the whole file text
  // expected afterwards.
  struct Case {
    const char* name;
    std::string before;
    std::vector<FrontmatterChange> changes;
    std::string after;
  };
  // A single-quoted value stays single-quoted, with its inner quote doubled ('Dune''s end'). An
  // item holding a comma is double-quoted inside the flow list. A block list is replaced whole,
  // and a new key goes after the last entry, before the blank line and the trailing comment. A
  // value equal to the stored one (the same instant, the same int) keeps its original bytes. The
  // text "true" is quoted so it is not read back as a bool.
  std::vector<Case> cases = {
      {"comments, order and quoting stay",
       "---\n# my notes\ntitle: 'Dune'   # the book\nrating: 3 # of 5\ntags: [sf, classic]\n---\nbody\n",
       {{"rating", Value(4), FieldType::Int}},
       "---\n# my notes\ntitle: 'Dune'   # the book\nrating: 4 # of 5\ntags: [sf, classic]\n---\nbody\n"},
      {"flow list stays flow, single quotes stay",
       "---\ntitle: 'Dune'\ntags: [sf, classic]\n---\n",
       {{"tags", Value(List{"sf", "new, odd"}), FieldType::StringArray},
        {"title", Value("Dune's end"), FieldType::String}},
       "---\ntitle: 'Dune''s end'\ntags: [sf, \"new, odd\"]\n---\n"},
      {"block list replaced whole, new key after the last",
       "---\ntags:\n  - a\n  - b\n\n# trailing comment\n---\n",
       {{"tags", Value(List{"c"}), FieldType::StringArray}, {"status", Value("open"), std::nullopt}},
       "---\ntags:\n  - c\nstatus: \"open\"\n\n# trailing comment\n---\n"},
      {"CRLF and a BOM kept",
       BOM + "---\r\ntitle: Dune\r\nrating: 3\r\n---\r\n# Dune\r\n",
       {{"rating", Value(5), std::nullopt}, {"seen", Value(true), std::nullopt}},
       BOM + "---\r\ntitle: Dune\r\nrating: 5\r\nseen: true\r\n---\r\n# Dune\r\n"},
      {"an equal value keeps its bytes",
       "---\nwhen: 2024-03-01 10:00\nn:   3\n---\n",
       {{"when", Value(*parse_datetime_field("2024-03-01T10:00:00Z")), FieldType::DateTime},
        {"n", Value(3), FieldType::Int}},
       "---\nwhen: 2024-03-01 10:00\nn:   3\n---\n"},
      {"a bare text that would change type is quoted",
       "---\ntitle: Dune\n---\n",
       {{"title", Value("true"), FieldType::String}},
       "---\ntitle: \"true\"\n---\n"},
      {"empty block", "---\n---\nx\n", {{"a", Value(1), FieldType::Int}}, "---\na: 1\n---\nx\n"},
  };
  // Each edit must succeed and reproduce the expected file byte for byte; the case name labels a
  // failure.
  for (const auto& c : cases) {
    auto out = edit_frontmatter_lines(c.before, c.changes);
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(*out, c.after) << c.name;
  }
  // A block the editor cannot split into entries is left to the engine's layout.
  EXPECT_FALSE(edit_frontmatter_lines("---\n  indented: 1\n---\n", {{"a", Value(1), std::nullopt}}));
  // With a duplicated key the target line is ambiguous, and the editor returns nothing.
  EXPECT_FALSE(edit_frontmatter_lines("---\na: 1\na: 2\n---\n", {{"a", Value(3), std::nullopt}}));
  // A file without a frontmatter block also returns nothing.
  EXPECT_FALSE(edit_frontmatter_lines("# no block\n", {{"a", Value(3), std::nullopt}}));
}

// rating, tags and seen are typed, and the intro is read into the body column. write: preserve
// routes updates through the line-exact editor. require_frontmatter: false lets a note without
// frontmatter load with no findings.
const char* NOTES_SCHEMA =
    "---\ntype: schema\ntable: notes\nfrontmatter:\n  rating:\n    type: int\n  tags:\n    type: string[]\n"
    "  seen:\n    type: datetime\nsections:\n  Notes: {}\nintro: body\nwrite: preserve\n"
    "rules:\n  require_frontmatter: false\n---\n";

TEST(NotesTable, ReadsLooseNotesAndWritesInPlace) {
  TempDir dir;
  dir.write("_vesk.md", NOTES_SCHEMA);
  // A note as typed by hand: the mark, CRLF endings, a comment line, a trailing comment, a flow
  // list and a datetime with an offset. All of these must survive the update below.
  std::string hand =
      BOM +
      "---\r\n# read in March\r\nrating: 3  # out of 5\r\ntags: [sf, satire]\r\nseen: "
      "2024-03-01T10:00:00+02:00\r\n---\r\n# Dune\r\n\r\nA first thought.\r\n\r\n## Notes\r\nx\r\n";
  dir.write("dune.md", hand);
  dir.write("loose.md", "# Loose\n\nJust text.\n");
  Table t(dir.str());
  auto [rows, findings] = t.load();
  // The streamed message is built only when the assertion fails, so at(0) then has an element.
  ASSERT_TRUE(findings.empty()) << findings.at(0).message;
  ASSERT_EQ(rows.size(), 2u);
  const Row& dune = rows[0];
  // The intro becomes body without the blank lines around it.
  EXPECT_EQ(*dune.get("body"), Value("A first thought."));
  EXPECT_EQ(*dune.get("h1"), Value("Dune"));
  // The offset is displayed as written, not converted to UTC.
  EXPECT_EQ(dune.get("seen")->to_display_string(), "2024-03-01T10:00:00+02:00");
  EXPECT_EQ(*rows[1].get("body"), Value("Just text."));
  // h1 is readable through get above, but it is a hidden cell, so no row yields it in iteration.
  for (const auto& r : rows)
    for (const auto& [k, v] : r) EXPECT_NE(k, "h1");

  Row fields;
  fields.set("rating", Value(4));
  fields.set("h1", Value("Dune (1965)"));
  t.update("dune", fields, std::nullopt);
  // Only two lines may differ. "rating: 3" (9 characters) becomes "rating: 4", and "# Dune" (6
  // characters, stopping before the \r) becomes "# Dune (1965)", so the CRLF endings, the mark and
  // the comments stay.
  std::string expected = hand;
  expected.replace(expected.find("rating: 3"), 9, "rating: 4");
  expected.replace(expected.find("# Dune\r"), 6, "# Dune (1965)");
  EXPECT_EQ(dir.read("dune.md"), expected);

  // The loose note gains frontmatter holding rating, and its title line is replaced while its text
  // stays after a blank line.
  t.update("loose", fields, std::nullopt);
  std::string loose = dir.read("loose.md");
  EXPECT_NE(loose.find("rating: 4"), std::string::npos);
  EXPECT_NE(loose.find("# Dune (1965)\n\nJust text.\n"), std::string::npos);
}

// h1 can be selected and filtered but is not part of SELECT *. With required: false, a note
// without a title has a null h1.
TEST(NotesTable, TitleIsAQueryColumnButNotInStar) {
  TempDir dir;
  dir.write("_vesk.md", "---\ntype: schema\ntable: books\nh1:\n  required: false\n---\n");
  dir.write("a.md", "---\n---\n# Alpha\n");
  dir.write("b.md", "---\n---\n# Beta\n");
  dir.write("c.md", "---\n---\n");
  Table t(dir.str());
  SelectResult star = query_table(t, "SELECT * FROM books");
  // No frontmatter fields are declared, so path is the only star column.
  EXPECT_EQ(star.columns, std::vector<std::string>{"path"});
  // Alpha fails both tests. Beta matches LIKE 'B%', and c.md has no title, so ordered by path the
  // rows are b then c.
  SelectResult named =
      query_table(t, "SELECT path, h1 FROM books WHERE h1 LIKE 'B%' OR h1 IS NULL ORDER BY path");
  const auto& rows = named.rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(*rows[0].get("h1"), Value("Beta"));
  EXPECT_TRUE(rows[1].get("h1")->is_null());
}

}  // namespace
