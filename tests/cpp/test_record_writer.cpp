/*
 * Tests turning a record row into a frontmatter block and reading, writing and validating record
 * files. serialize_frontmatter emits declared fields and undeclared extras, skips path, h1,
 * section names and any stale modified value, and ends with created and modified stamps. Strings
 * are written bare or with quote_yaml, and the tests prove this by reading the text back through
 * parse_text and yaml_to_value. read_existing splits a file into frontmatter texts and an
 * untouched body. write_and_validate writes a file and restores the previous state when validation
 * fails, and slugify builds length-bounded slugs.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>

#include "test_support.hpp"
#include "vesk/util/error.hpp"
#include "vesk/format/record_parser.hpp"
#include "vesk/format/record_writer.hpp"
#include "vesk/table/record_write.hpp"
#include "vesk/util/fs.hpp"

using namespace vesk;

namespace {

// This fixed timestamp is passed as the now argument, so created and modified are predictable.
constexpr const char* NOW = "2024-05-01T13:45:07";

// The declared type of each field drives how serialize_frontmatter writes its value. "Summary" is
// declared as a section, so a row key of that name is never written as frontmatter.
Schema make_schema() {
  Schema s;
  s.table = "t";
  for (auto [name, type] : std::initializer_list<std::pair<const char*, FieldType>>{
           {"title", FieldType::String},
           {"count", FieldType::Int},
           {"tags", FieldType::StringArray},
           {"meta", FieldType::Dict},
           {"when", FieldType::Date},
           {"at", FieldType::DateTime},
           {"ratio", FieldType::Float},
           {"flag", FieldType::Bool},
           {"other", FieldType::StringArray},
           {"nothing", FieldType::String},
           {"note", FieldType::String},
           {"created", FieldType::DateTime},
       })
    s.frontmatter.set(name, FieldDef{type, false, std::nullopt});
  s.sections.set("Summary", SectionDef{});
  return s;
}

Dict dict(std::initializer_list<std::pair<std::string, Value>> entries) {
  Dict d;
  for (const auto& [k, v] : entries) d.set(k, v);
  return d;
}

Row row(std::initializer_list<std::pair<std::string, Value>> entries) {
  Row r;
  for (const auto& [k, v] : entries) r.set(k, v);
  return r;
}

// The frontmatter read back the way a loaded record's row is built: each value by its declared type,
// "created" and "modified" as date-times when undeclared.
Row read_back(const std::string& text, const Schema& schema) {
  // Each value is converted using its schema type as the hint. A key that is not a string fails
  // the test instead of being dropped.
  ParsedFile parsed = parse_text(text, "r.md", false);
  EXPECT_TRUE(parsed.parse_errors.empty()) << text;
  Row out;
  const YamlNode& fm = parsed.raw_frontmatter;
  for (size_t i = 0; i < fm.keys.size(); ++i) {
    const std::string* key = fm.keys[i].as_string();
    if (!key) {
      ADD_FAILURE() << "a key that is not a string in\n" << text;
      continue;
    }
    std::optional<FieldType> hint;
    if (const FieldDef* def = schema.frontmatter.get(*key)) hint = def->field_type;
    out.set(*key, yaml_to_value(fm.children[i], hint));
  }
  return out;
}

}  // namespace

TEST(SerializeFrontmatter, LayoutOfEveryValueKind) {
  Row r = row({
      {"title", "Hello"},
      {"count", "5"},
      {"tags", List{"a", "b"}},
      {"meta", dict({{"x", 1}, {"y", dict({{"z", "q"}})}, {"e", List{}}, {"d", Dict{}}, {"l", List{"i"}}})},
      {"when", Date{2024, 1, 2}},
      {"at", DateTime{Date{2024, 1, 2}, 3, 4, 5, 600}},
      {"ratio", 2.0},
      {"flag", true},
      {"other", List{}},
      {"nothing", Null{}},
      {"note", List{"a"}},
      {"extra", 5},
      {"path", "x.md"},
      {"h1", "Title"},
      {"Summary", "body"},
      {"modified", "old"},
  });
  EXPECT_EQ(serialize_frontmatter(r, make_schema(), std::nullopt, NOW),
            "---\n"
            "title: \"Hello\"\n"
            "count: 5\n"
            "tags:\n  - a\n  - b\n"
            "meta:\n  x: 1\n  y:\n    z: \"q\"\n  e: []\n  d: {}\n  l:\n    - i\n"
            "when: \"2024-01-02\"\n"
            "at: \"2024-01-02T03:04:05\"\n"
            "ratio: 2\n"
            "flag: true\n"
            "other: []\n"
            "nothing: null\n"
            "note: \n  - a\n"
            "extra: 5\n"
            "created: \"2024-05-01T13:45:07\"\n"
            "modified: \"2024-05-01T13:45:07\"\n"
            "---\n");
}

// Created is chosen in this order: an explicit created argument verbatim, then a DateTime already
// in the row, then now. In the third case the argument overrides the row's "2020-01-01".
TEST(SerializeFrontmatter, CreatedStampPreference) {
  Schema schema = make_schema();
  struct Case {
    std::optional<std::string> created;
    Row r;
    std::string expected;
  } cases[] = {
      {std::nullopt, Row{}, NOW},
      {std::nullopt, row({{"created", DateTime{Date{2020, 1, 1}, 1, 2, 3, 0}}}), "2020-01-01T01:02:03"},
      {"kept verbatim", row({{"created", "2020-01-01"}}), "kept verbatim"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(serialize_frontmatter(c.r, schema, c.created, NOW),
              "---\ncreated: \"" + c.expected + "\"\nmodified: \"" + NOW + "\"\n---\n");

  // Without a now argument the current time is used, and the equality below shows both stamps get
  // the same instant.
  std::string block = serialize_frontmatter(Row{}, Schema{}, std::nullopt);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(block, m,
                       std::regex("---\ncreated: \"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d)\"\n"
                                  "modified: \"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d)\"\n---\n")))
      << block;
  EXPECT_EQ(m[1], m[2]);
}

// Text under a non-string type stays bare unless it would read back differently, as with " #", a
// line break or a flow sequence. List items and keys are quoted when they contain ": ", look
// numeric, are empty or start with "- ". Values of undeclared keys like "a b" are quoted.
TEST(SerializeFrontmatter, BareTextStaysBareUnlessItWouldNotReadBack) {
  Schema schema = make_schema();
  struct Case {
    std::string field;
    Value value;
    std::string line;
  } cases[] = {
      {"count", "5", "count: 5"},
      {"count", "abc", "count: abc"},
      {"count", "", "count: "},
      {"count", "5 # comment", "count: \"5 # comment\""},
      {"count", "1\nflag: true", "count: \"1\\nflag: true\""},
      {"count", "[1, 2]", "count: \"[1, 2]\""},
      {"tags", List{"a b", "x: y", "5", "", "- z"},
       "tags:\n  - a b\n  - \"x: y\"\n  - \"5\"\n  - \"\"\n  - \"- z\""},
      {"title", "say \"hi\"\\", "title: \"say \\\"hi\\\"\\\\\""},
      {"a b", "v", "a b: \"v\""},
      {"1", "v", "\"1\": \"v\""},
      {"k: v", "v", "\"k: v\": \"v\""},
      {"line\nbreak", "v", "\"line\\nbreak\": \"v\""},
  };
  for (const auto& c : cases) {
    // Passing NOW as created makes every expected block end with the same two stamps.
    std::string block = serialize_frontmatter(row({{c.field, c.value}}), schema, NOW, NOW);
    EXPECT_EQ(block, "---\n" + c.line + "\ncreated: \"" + NOW + "\"\nmodified: \"" + NOW + "\"\n---\n");
  }
}

TEST(SerializeFrontmatter, EscapesAreTheOnesYamlReads) {
  struct Case {
    std::string text, quoted;
  } cases[] = {
      {"plain é 😀", "\"plain é 😀\""},
      {"\"\\", R"("\"\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x07\x1b\x7f", 4), R"("\x00\x07\x1B\x7F")"},
      {"\xC2\x85\xC2\x9F\xE2\x80\xA8\xE2\x80\xA9\xEF\xBB\xBF\xEF\xBF\xBE",
       R"("\x85\x9F\u2028\u2029\uFEFF\uFFFE")"},
      {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_yaml(c.text), c.quoted);
}

namespace {

// Writes `s` everywhere a string can go — a string field, a list item, a dict key and value, an extra
// key and its value, the created stamp — and checks that each reads back as exactly `s` and that no
// other key appeared.
void expect_round_trip(const std::string& s) {
  // When s names a reserved or declared key, setting it would overwrite or be dropped, so that
  // write is skipped. The expected count is 6 (title, tags, meta, extra, created, modified), or 7
  // with s as its own key.
  Schema schema = make_schema();
  Row r = row({{"title", s}, {"tags", List{s, "plain"}}, {"meta", dict({{s, s}, {"k", List{s}}})}});
  bool reserved_key = s == "created" || s == "modified" || s == "path" || s == "h1" || s == "Summary" ||
                      schema.frontmatter.contains(s) || s == "extra";
  if (!reserved_key) r.set(s, s);
  r.set("extra", s);
  // s is also the created argument. Appending an H1 and a section checks that s cannot end the
  // block early, as "x\n---\n# H1" would if written bare.
  std::string text = serialize_frontmatter(r, schema, s, NOW) + "# Title\n\n## Summary\nbody\n";
  Row back = read_back(text, schema);
  SCOPED_TRACE(text);
  EXPECT_EQ(back.size(), reserved_key ? 6u : 7u);
  ASSERT_TRUE(back.contains("title") && back.contains("tags") && back.contains("meta"));
  EXPECT_EQ(*back.get("title"), Value(s));
  EXPECT_EQ(*back.get("tags"), Value(List{s, "plain"}));
  EXPECT_EQ(*back.get("meta"), Value(dict({{s, s}, {"k", List{s}}})));
  EXPECT_EQ(*back.get("extra"), Value(s));
  if (!reserved_key) {
    EXPECT_EQ(*back.get(s), Value(s));
  }
  ParsedFile parsed = parse_text(text, "r.md", false);
  // created is read from the raw node because read_back would convert it by its DateTime hint.
  EXPECT_EQ(*parsed.raw_frontmatter.get("created")->as_string(), s);
  EXPECT_EQ(parsed.h1, "Title");
  ASSERT_EQ(parsed.sections.size(), 1u);
  EXPECT_EQ(parsed.sections[0].body, "body");
}

}  // namespace

TEST(SerializeFrontmatter, NastyStringsReadBackExactly) {
  // These cover YAML indicators, scalars that resolve to other types, control and special code
  // points, a long string and reserved names.
  const std::string nasty[] = {
      "",
      " ",
      "  lead",
      "trail  ",
      "\"",
      "\\",
      "\\n",
      "a\nb",
      "a\nkey: injected",
      "x\n---\n# H1",
      "\r\n",
      "\t",
      "x: y",
      "- item",
      "#hash",
      "a #b",
      "---",
      "...",
      "? q",
      "[a, b]",
      "{a: 1}",
      "&anchor x",
      "*alias",
      "!tag x",
      "!!str 1",
      "|",
      ">",
      "%YAML 1.2",
      "@",
      "`",
      "'single'",
      "\"double\"",
      "null",
      "~",
      "true",
      "False",
      "1",
      "-1",
      "0x1F",
      "1e3",
      ".nan",
      "2024-01-02",
      "<<",
      "é",
      "\xC2\x85",
      "\xE2\x80\xA8",
      "\xEF\xBB\xBF",
      std::string("\0", 1),
      "\x07",
      "\x7F",
      "\xC2\x80",
      "😀",
      "\xEF\xBF\xBE",
      std::string(1500, 'k'),
      "a\"b\\c\nd",
      "created",
      "title",
  };
  for (const auto& s : nasty) expect_round_trip(s);
}

TEST(SerializeFrontmatter, RandomStringsReadBackExactly) {
  const std::string pieces[] = {
      "a",
      "Z",
      "0",
      "7",
      " ",
      "  ",
      "\t",
      "\n",
      "\r",
      "\"",
      "'",
      "\\",
      ":",
      ": ",
      "#",
      " #",
      "-",
      "- ",
      "?",
      "[",
      "]",
      "{",
      "}",
      ",",
      "&",
      "*",
      "!",
      "|",
      ">",
      "%",
      "@",
      "`",
      "---",
      "...",
      "null",
      "true",
      "~",
      "é",
      "ß",
      "\xC2\x85",
      "\xE2\x80\xA8",
      "\xEF\xBB\xBF",
      std::string("\0", 1),
      "\x01",
      "\x1b",
      "\x7F",
      "\xC2\x9F",
      "😀",
      "\xEF\xBF\xBE",
      "\\x41",
      "\\u00e9",
  };
  // The fixed seed makes every run the same. Each string joins 0 to 12 pieces, and the loop stops
  // at the first failure to avoid flooding the log.
  std::mt19937 rng(20240501);
  std::uniform_int_distribution<size_t> length(0, 12), pick(0, std::size(pieces) - 1);
  for (int i = 0; i < 1500; ++i) {
    std::string s;
    for (size_t n = length(rng); n > 0; --n) s += pieces[pick(rng)];
    expect_round_trip(s);
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(FormatYamlDict, BeginsWithANewline) {
  // Output starts with a newline so it can follow "key:" directly. Each indent level is two
  // spaces, so level 2 gives four, and an empty dict yields just "\n".
  EXPECT_EQ(format_yaml_dict(Dict{}, 0), "\n");
  EXPECT_EQ(format_yaml_dict(dict({{"a", Null{}}, {"b", 1.5}, {"c", false}}), 2),
            "\n    a: null\n    b: 1.5\n    c: false");
}

TEST(ReadExisting, FrontmatterTextsAndBody) {
  vesk::testing::TempDir dir;
  std::string body = "\n# Title\r\n\n## S\ntext\n\n";
  std::string path = dir.write(
      "a.md", " --- \nb: true\ni: -3\nu: 18446744073709551615\nf: 2.50\ns: text\nn: null\n---\n" + body);
  // Values come back as text. The largest unsigned 64-bit integer is kept exactly, and "2.50"
  // becomes "2.5". The null's text is not pinned. The body is everything after the closing
  // delimiter, byte for byte, including CRLF.
  ExistingRecord rec = read_existing(path);
  EXPECT_EQ(rec.frontmatter, (std::map<std::string, std::string>{{"b", "true"},
                                                                 {"i", "-3"},
                                                                 {"u", "18446744073709551615"},
                                                                 {"f", "2.5"},
                                                                 {"s", "text"},
                                                                 {"n", rec.frontmatter["n"]}}));
  EXPECT_EQ(rec.body, body);
  // A new block followed by the old body keeps everything after the frontmatter byte for byte.
  EXPECT_EQ(serialize_frontmatter(Row{}, Schema{}, std::nullopt, NOW) + rec.body,
            "---\ncreated: \"" + std::string(NOW) + "\"\nmodified: \"" + NOW + "\"\n---\n" + body);

  // Malformed YAML does not throw: frontmatter is left empty and the body is still split off.
  rec = read_existing(dir.write("bad.md", "---\n: : [\n---\nbody"));
  EXPECT_TRUE(rec.frontmatter.empty());
  EXPECT_EQ(rec.body, "body");

  struct Case {
    std::string content, message;
  } failures[] = {
      {"\n---\na: 1\n---\n", "No frontmatter in c.md"},
      {"---\na: 1\n", "Unclosed frontmatter in c.md"},
  };
  for (const auto& c : failures) {
    try {
      read_existing(dir.write("c.md", c.content));
      ADD_FAILURE() << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Other);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  try {
    read_existing(dir.file("missing.md"));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Io);
  }
}

// after_valid is called with the path and content only when validation passes. On failure the
// previous content is rewritten, or the new file is deleted if none existed. Validation messages
// are joined with "; ".
TEST(WriteAndValidate, InvalidRecordsAreUndone) {
  vesk::testing::TempDir dir;
  dir.write("_vesk.md",
            "---\ntype: schema\ntable: notes\nfrontmatter:\n  status:\n    type: string\n    required: true\n"
            "    enum: [open, done]\n---\n");
  Schema schema = load_schema(dir.str());
  std::string path = dir.file("n.md");
  std::vector<std::string> accepted;
  auto after_valid = [&](const std::string& p, std::string_view content) {
    accepted.push_back(p + "|" + std::string(content));
  };
  const std::string good = "---\nstatus: open\n---\n# N\n";

  write_and_validate(path, good, schema, dir.str(), after_valid);
  EXPECT_EQ(dir.read("n.md"), good);
  EXPECT_EQ(accepted, std::vector<std::string>{path + "|" + good});

  struct Case {
    std::string content;
    std::optional<std::string> previous;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {"---\nstatus: later\n---\n", good, ErrorKind::Other,
       "Validation failed: Field 'status' value 'later' not in allowed values: [\"open\", \"done\"]; Missing "
       "required H1 "
       "heading"},
      {"---\nstatus: open\n---\n# \xFF\n", good, ErrorKind::Parse,
       "Cannot read n.md: stream did not contain valid UTF-8"},
      {"---\n---\n# New\n", std::nullopt, ErrorKind::Other,
       "Validation failed: Missing required frontmatter field 'status'"},
  };
  for (const auto& c : cases) {
    try {
      if (c.previous)
        dir.write("n.md", *c.previous);
      else
        std::filesystem::remove(path);
      write_and_validate(path, c.content, schema, dir.str(), after_valid);
      ADD_FAILURE() << c.content;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      if (!c.message.empty()) {
        EXPECT_EQ(e.message(), c.message);
      }
    }
    if (c.previous)
      EXPECT_EQ(dir.read("n.md"), *c.previous);
    else
      EXPECT_FALSE(std::filesystem::exists(path));
  }
  // Only the first, valid write reached the callback.
  EXPECT_EQ(accepted.size(), 1u);

  // Content longer than a read may take would not read back: refused with the reader's own words.
  setenv(MAX_FILE_BYTES_VARIABLE, "20", 1);
  try {
    write_and_validate(path, good, schema, dir.str(), after_valid);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Cannot read n.md: " + path + ": file is larger than 20 bytes; set " +
                               MAX_FILE_BYTES_VARIABLE + " to a larger number of bytes to read it");
  }
  unsetenv(MAX_FILE_BYTES_VARIABLE);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Text is lower-cased fully and word characters (letters, digits, marks, connector punctuation)
// are kept. Other punctuation is removed rather than hyphenated, runs of whitespace, underscores
// and hyphens become one hyphen, and edge hyphens are trimmed. max is in bytes and never splits a
// character: "ééé" at 5 gives "éé" (4 bytes), and "abc-def" at 4 gives "abc-", then "abc".
TEST(Slugify, PatternSemantics) {
  struct Case {
    std::string text;
    size_t max;
    std::string slug;
  } cases[] = {
      {"  Hello, World!  ", 80, "hello-world"},
      {"a_b  c", 80, "a-b-c"},
      {"---", 80, ""},
      {"Café Menu!", 80, "café-menu"},
      {"x - y", 80, "x-y"},
      {"x -!- y", 80, "x-y"},
      {"a!b", 80, "ab"},
      {"tab\tand\nnewline\xC2\xA0nbsp", 80, "tab-and-newline-nbsp"},
      {"ÀÉÎ Straße ΣΑΣ", 80, "àéî-straße-σας"},
      {"İ", 80, "i\xCC\x87"},  // full lower-casing keeps the combining dot, a word character
      {"e\xCC\x81t\xC3\xA9", 80, "e\xCC\x81t\xC3\xA9"},  // marks stay
      {"a\xE2\x80\xBF"
       "b",
       80,
       "a\xE2\x80\xBF"
       "b"},  // connector punctuation stays
      {"١٢٣ 日本語", 80, "١٢٣-日本語"},
      {"C++ & C#", 80, "c-c"},
      {"abc-def", 4, "abc"},
      {"ééé", 5, "éé"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(slugify(c.text, c.max), c.slug) << c.text;

  // A 100-character title is cut to SLUG_MAX_LENGTH, and the cut leaves no trailing hyphen.
  std::string title;
  for (int i = 0; i < 20; ++i) title += "word ";
  std::string slug = slugify(title, SLUG_MAX_LENGTH);
  EXPECT_LE(slug.size(), 80u);
  EXPECT_NE(slug.back(), '-');
}
