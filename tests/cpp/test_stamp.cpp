/*
 * Checks stamp_file, which writes a quoted created and modified date-time into the frontmatter
 * block of a Markdown file and rewrites the file in place. Each test writes a file into a fresh
 * TempDir, stamps it with the fixed time TODAY or with the local clock, and compares the bytes
 * read back. The tests also pin the cases that are left alone: files with no complete frontmatter
 * block stay byte for byte as they were. Inputs the stamper refuses, or cannot read, raise an
 * error and leave the file unchanged.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vesk/util/error.hpp"
#include "vesk/util/datetime.hpp"
#include "vesk/format/stamp.hpp"

using namespace vesk;

namespace {

// The nanoseconds are nonzero, yet the expected lines C and M carry no fraction, so every case
// also shows that the stamp is written to whole seconds.
const DateTime TODAY{Date{2024, 5, 1}, 10, 20, 30, 123456789};
const std::string C = "created: \"2024-05-01T10:20:30\"";
const std::string M = "modified: \"2024-05-01T10:20:30\"";

}  // namespace

TEST(Stamp, AddsOrRefreshesTheTwoKeys) {
  struct Case {
    std::string input;
    std::string expected;
    // True only when the stamper had to add created. The second case shows that "created : x",
    // with a space before the colon, already counts as present. In that case only the last of its
    // two modified lines is replaced; the first one stays.
    bool created_set;
  } cases[] = {
      {"---\ntitle: T\n---\n# T\n", "---\ntitle: T\n" + C + "\n" + M + "\n---\n# T\n", true},
      {"---\nmodified: a\ncreated : x\nmodified: b\n---", "---\nmodified: a\ncreated : x\n" + M + "\n---",
       false},
      // Only "created" itself counts, not a longer key.
      {"---\ncreated_by: me\n---\n", "---\ncreated_by: me\n" + C + "\n" + M + "\n---\n", true},
      // Only top-level keys count: a nested one is another field's.
      {"---\nmeta:\n  created: x\n---\n", "---\nmeta:\n  created: x\n" + C + "\n" + M + "\n---\n", true},
      // Delimiters come out as plain "---", with the file's line ends; every other byte stays.
      {"--- \r\ntitle: T\r\n---\r\n\r\nbody \r\n",
       "---\r\ntitle: T\r\n" + C + "\r\n" + M + "\r\n---\r\n\r\nbody \r\n", true},
      // A multi-line value is replaced whole, a block list too.
      {"---\nmodified: >-\n  2020-01-01\n\n  10:00\ntitle: T\n---\n",
       "---\n" + M + "\ntitle: T\n" + C + "\n---\n", true},
      {"---\ncreated: x\nmodified:\n- a\n- b\n# note\n---\n", "---\ncreated: x\n" + M + "\n# note\n---\n",
       false},
      {"\xEF\xBB\xBF---\ntitle: T\n---\n", "\xEF\xBB\xBF---\ntitle: T\n" + C + "\n" + M + "\n---\n", true},
      {"---\n---", "---\n" + C + "\n" + M + "\n---", true},
  };
  for (const auto& c : cases) {
    vesk::testing::TempDir dir;
    std::string path = dir.write("r.md", c.input);
    StampResult r = stamp_file(path, TODAY);
    EXPECT_EQ(r.created_set, c.created_set) << c.input;
    EXPECT_TRUE(r.modified_updated) << c.input;
    EXPECT_EQ(dir.read("r.md"), c.expected) << c.input;
  }
}

TEST(Stamp, FilesWithoutCompleteFrontmatterAreLeftAlone) {
  // In order: an opening delimiter that is never closed, a lone delimiter, delimiters that do not
  // start the file, and an empty file.
  for (const char* text : {"---\ntitle: T\n", "---", "title: T\n---\n---\n", ""}) {
    vesk::testing::TempDir dir;
    std::string path = dir.write("r.md", text);
    StampResult r = stamp_file(path, TODAY);
    EXPECT_FALSE(r.created_set);
    EXPECT_FALSE(r.modified_updated);
    EXPECT_EQ(dir.read("r.md"), text);
  }
}

TEST(Stamp, UsesTheLocalClockWhenNoTimeIsGiven) {
  vesk::testing::TempDir dir;
  std::string path = dir.write("r.md", "---\n---\n");
  DateTime before = now_local();
  // The stamp holds whole seconds only, so before is truncated too; otherwise a stamp taken in the
  // same second would compare below it.
  before.nanosecond = 0;
  stamp_file(path);
  DateTime after = now_local();
  std::string text = dir.read("r.md");
  // The 11 skips the text modified: and its opening quote, and the next 19 characters are the
  // YYYY-MM-DDTHH:MM:SS stamp.
  auto start = text.find("modified: \"") + 11;
  auto stamped = parse_datetime_seconds(text.substr(start, 19));
  ASSERT_TRUE(stamped) << text;
  EXPECT_LE(before, *stamped);
  EXPECT_LE(*stamped, after);
}

TEST(Stamp, UnreadableFilesAreIoErrors) {
  vesk::testing::TempDir dir;
  std::string bad = dir.write("bad.md", "---\n\xc3\n---\n");
  for (const std::string& path : {dir.file("missing.md"), bad}) {
    try {
      stamp_file(path, TODAY);
      FAIL() << path;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Io);
    }
  }
  // The file that could not be read keeps its exact bytes after the failed attempt.
  EXPECT_EQ(dir.read("bad.md"), "---\n\xc3\n---\n");
}

TEST(Stamp, RefusesWhatItCannotStampInPlace) {
  struct Case {
    std::string name, text;
  } cases[] = {
      {"r.md", "---\n{title: T,\n tags: [a]}\n---\n"},
      {"r.md", "---\n{title: T}\n---\n"},
      {"r.md", "---\n- a\n---\n"},
      {"r.md", "---\ntitle: [a\n---\n"},
      // An indented "modified" line continues the value above it, which then does not read.
      {"r.md", "---\ncreated: x\n  modified: 2020-01-01\n---\n"},
      {"_vesk.md", "---\ntype: schema\ntable: t\n---\n"},
  };
  // Refusals are ErrorKind::Other with "Cannot stamp" in the message. They cover flow mappings, a
  // top-level list, an unclosed flow list, and the schema file _vesk.md, which is refused even
  // though its frontmatter reads.
  for (const auto& c : cases) {
    vesk::testing::TempDir dir;
    std::string path = dir.write(c.name, c.text);
    try {
      stamp_file(path, TODAY);
      FAIL() << c.text;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Other) << e.what();
      EXPECT_NE(std::string(e.what()).find("Cannot stamp"), std::string::npos) << e.what();
    }
    EXPECT_EQ(dir.read(c.name), c.text);
  }
}
