/*
 * Tests the record parser through parse_text and parse_file, covering frontmatter extraction, the
 * H1, section splitting, code fences, line endings and heading normalization. Each case builds a
 * ParsedFile from literal text and checks its fields: parse_errors, raw_frontmatter, h1 and its
 * line number, sections and has_loose_body. Problems in the text are collected as error strings.
 * Only parse_file's read failures are thrown as Error.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vesk/util/error.hpp"
#include "vesk/format/record_parser.hpp"

using namespace vesk;

namespace {
// The file name is always "r.md". normalize defaults to false, so normalized_heading keeps any
// leading numbering unless a test passes true.
ParsedFile parse(const std::string& text, bool normalize = false) {
  return parse_text(text, "r.md", normalize);
}
}  // namespace

TEST(RecordParser, FullRecord) {
  ParsedFile p = parse(
      "---\ntitle: x\ntags: [a, b]\n---\n# My Title \n\n## Summary\nline 1\n\nline 2\n\n## Notes\n```\n## "
      "not a "
      "heading\n```\n");
  EXPECT_TRUE(p.parse_errors.empty());
  EXPECT_EQ(*p.raw_frontmatter.get("title")->as_string(), "x");
  EXPECT_EQ(p.h1, "My Title");
  EXPECT_EQ(p.h1_line_number, 5u);
  ASSERT_EQ(p.sections.size(), 2u);
  EXPECT_EQ(p.sections[0].raw_heading, "Summary");
  // Interior blank lines stay in a body, but the blank line before the next heading does not.
  EXPECT_EQ(p.sections[0].body, "line 1\n\nline 2");
  EXPECT_EQ(p.sections[0].line_number, 7u);
  // A "##" line inside a fence stays body text, so there are only two sections.
  EXPECT_EQ(p.sections[1].body, "```\n## not a heading\n```");
  EXPECT_FALSE(p.has_loose_body);
}

// Even when frontmatter fails, raw_frontmatter is still a mapping. A doubled leading prefix is
// stripped once, leaving text counted as loose body. "title: x" after an unclosed opener also
// becomes loose body. "~" yields an empty mapping, and spaces around the delimiters are tolerated.
TEST(RecordParser, FrontmatterProblems) {
  struct Case {
    std::string text;
    std::vector<std::string> errors;
    bool loose;
  } cases[] = {
      {"", {"No frontmatter found (file must start with '---')"}, false},
      {"\xEF\xBB\xBF---\na: 1\n---\n", {}, false},
      {"\xEF\xBB\xBF\xEF\xBB\xBF---\na: 1\n---\n", {"No frontmatter found (file must start with '---')"}, true},
      {"---\n---\n", {}, false},
      {"---", {"Unclosed frontmatter (no closing '---')"}, false},
      {"---\ntitle: x\n", {"Unclosed frontmatter (no closing '---')"}, true},
      {"---\n- a\n- b\n---\n", {"Frontmatter is not a mapping (got list)"}, false},
      {"---\n42\n---\n", {"Frontmatter is not a mapping (got number)"}, false},
      {"---\nhello\n---\n", {"Frontmatter is not a mapping (got str)"}, false},
      {"---\ntrue\n---\n", {"Frontmatter is not a mapping (got bool)"}, false},
      {"---\n!t x\n---\n", {"Frontmatter is not a mapping (got unknown)"}, false},
      {"---\n~\n---\n", {}, false},
      {"  ---  \na: 1\n --- \n", {}, false},
  };
  for (const auto& c : cases) {
    ParsedFile p = parse(c.text);
    EXPECT_EQ(p.parse_errors, c.errors) << c.text;
    EXPECT_EQ(p.has_loose_body, c.loose) << c.text;
    EXPECT_TRUE(p.raw_frontmatter.is_mapping());
  }
  // The YAML library's message follows the fixed prefix, and the mapping is left with no keys.
  ParsedFile bad = parse("---\na: [1\n---\n");
  ASSERT_EQ(bad.parse_errors.size(), 1u);
  EXPECT_TRUE(bad.parse_errors[0].starts_with("Malformed YAML in frontmatter: ")) << bad.parse_errors[0];
  EXPECT_TRUE(bad.raw_frontmatter.keys.empty());
}

TEST(RecordParser, HeadingsAndTitles) {
  ParsedFile p = parse("---\n---\n## 2. Results\nx\n# First\n### small\n#NoSpace\n# Second\n##  \n##\t\n");
  EXPECT_EQ(p.h1, "First");
  EXPECT_EQ(p.h1_line_number, 5u);
  EXPECT_EQ(p.parse_errors, std::vector<std::string>{"Duplicate H1 at line 8 (first was at line 5)"});
  ASSERT_EQ(p.sections.size(), 2u);
  EXPECT_EQ(p.sections[0].raw_heading, "2. Results");
  EXPECT_EQ(p.sections[0].normalized_heading, "2. Results");
  EXPECT_EQ(p.sections[0].body, "x\n### small\n#NoSpace");
  EXPECT_EQ(p.sections[1].raw_heading, "");  // two hashes and two spaces
  EXPECT_EQ(p.sections[1].body, "##");       // two hashes and one white-space character is text

  // Normalization strips the "2. " numbering only from normalized_heading; raw_heading is
  // unchanged.
  ParsedFile n = parse("---\n---\n## 2. Results\n", true);
  EXPECT_EQ(n.sections[0].raw_heading, "2. Results");
  EXPECT_EQ(n.sections[0].normalized_heading, "Results");
}

TEST(RecordParser, Fences) {
  // A fence closes only on the same marker character with at least the opening length. Three
  // backticks do not close four, and tildes do not close backticks. An info string after the
  // opener is allowed.
  ParsedFile p = parse(
      "---\n---\n## A\n````\n```\n## inside\n````\n## B\n```\n~~~\n## still inside\n```\n## "
      "C\n```python\nx\n```\n");
  ASSERT_EQ(p.sections.size(), 3u);
  EXPECT_EQ(p.sections[0].body, "````\n```\n## inside\n````");
  EXPECT_EQ(p.sections[1].body, "```\n~~~\n## still inside\n```");
  EXPECT_EQ(p.sections[2].body, "```python\nx\n```");

  // Fenced text before the first section is neither a section nor loose body; a fence left open is silent.
  ParsedFile q = parse("---\n---\n```\nloose?\n```\n## A\n```\nnever closed\n## no\n");
  EXPECT_FALSE(q.has_loose_body);
  ASSERT_EQ(q.sections.size(), 1u);
  // The unclosed fence runs to the end of the file, so "## no" is swallowed into the body.
  EXPECT_EQ(q.sections[0].body, "```\nnever closed\n## no");
  EXPECT_TRUE(q.parse_errors.empty());
}

TEST(RecordParser, CrlfLineEnds) {
  // CRLF is recognised as a line end. Heading text and the final line lose the "\r", while
  // interior line breaks in a body keep it.
  ParsedFile p = parse("---\r\na: 1\r\n---\r\n# T\r\n## S\r\nl1\r\nl2\r\n");
  EXPECT_TRUE(p.parse_errors.empty());
  EXPECT_EQ(p.raw_frontmatter.get("a")->as_i64(), 1);
  EXPECT_EQ(p.h1, "T");
  ASSERT_EQ(p.sections.size(), 1u);
  EXPECT_EQ(p.sections[0].raw_heading, "S");
  EXPECT_EQ(p.sections[0].body, "l1\r\nl2");
}

TEST(RecordParser, UnicodeWhiteSpace) {
  // U+3000 IDEOGRAPHIC SPACE separates a heading marker; U+00A0 is trimmed.
  ParsedFile p = parse("---\n---\n#\xE3\x80\x80Title\xC2\xA0\n##\xE3\x80\x80S\n");
  EXPECT_EQ(p.h1, "Title");
  ASSERT_EQ(p.sections.size(), 1u);
  EXPECT_EQ(p.sections[0].raw_heading, "S");
}

// Exactly one leading run of digits, then a period, then whitespace, is stripped before trimming.
// "3.Findings" lacks the whitespace and is kept, and "1. 2. Two" loses only the first number.
TEST(NormalizeHeading, TableOfCases) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"3. Findings", "Findings"},
      {"12.   Summary ", "Summary"},
      {"3 Findings", "3 Findings"},
      {"3.Findings", "3.Findings"},
      {"Findings 3.", "Findings 3."},
      {"  x  ", "x"},
      {"\xD9\xA3. Arabic digit", "Arabic digit"},  // U+0663 is a decimal digit
      {"1. 2. Two", "2. Two"},
      {"1.\t", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_heading(c.in), c.out) << c.in;
}

TEST(ParseFile, PathsAndReadFailures) {
  vesk::testing::TempDir dir;
  dir.write("sub/note.md", "---\n---\n");
  // The path is made relative only when the root matches on a path-component boundary. "/su" does
  // not match that way, so the full path is kept; a nullopt root also keeps the full path.
  ParsedFile p = parse_file(dir.file("sub/note.md"), dir.str(), false);
  EXPECT_EQ(p.path, "sub/note.md");
  EXPECT_EQ(parse_file(dir.file("sub/note.md"), dir.str() + "/", false).path, "sub/note.md");
  EXPECT_EQ(parse_file(dir.file("sub/note.md"), dir.str() + "/su", false).path, dir.file("sub/note.md"));
  EXPECT_EQ(parse_file(dir.file("sub/note.md"), std::nullopt, false).path, dir.file("sub/note.md"));

  dir.write("bad.md", "---\nx: \xFF\n---\n");
  // Invalid UTF-8 and a missing file both surface as ErrorKind::Parse with the same "Cannot read
  // <name>: " prefix.
  for (const std::string& name : {std::string("bad.md"), std::string("missing.md")}) {
    try {
      parse_file(dir.file(name), dir.str(), false);
      FAIL() << name;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Parse);
      EXPECT_TRUE(std::string(e.what()).starts_with("Parse error: Cannot read " + name + ": ")) << e.what();
    }
  }
}
