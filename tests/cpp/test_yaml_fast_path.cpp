/*
 * Tests read_simple_yaml, a fast reader for flat frontmatter that returns an empty optional for
 * text it does not handle. Whatever it does accept is compared with read_yaml_events. same_tree
 * compares two trees exactly, down to float bits and both integer fields. expect_agreement fails
 * when the fast reader accepts a text the full parser rejects or reads differently. The tests
 * cover a typical block, declined forms, the node cap on a long flow list, 30000 generated
 * documents, and float rounding checked against strtod.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vesk/format/yaml.hpp"

using namespace vesk;

namespace {

// Structural equality that also tells NaNs and the two integer forms apart exactly.
bool same_tree(const YamlNode& a, const YamlNode& b) {
  // Kind, text and the counts of children and keys are checked before any field that depends on
  // the kind.
  if (a.kind != b.kind || a.text != b.text || a.children.size() != b.children.size() ||
      a.keys.size() != b.keys.size())
    return false;
  switch (a.kind) {
    case YamlNode::Kind::Bool:
      if (a.boolean != b.boolean) return false;
      break;
    case YamlNode::Kind::Int:
      // The sign and both stored integer forms are compared, so the same number held in a
      // different form counts as different.
      if (a.negative != b.negative || a.int_value != b.int_value || a.uint_value != b.uint_value)
        return false;
      break;
    case YamlNode::Kind::Float:
      // The bitwise compare tells -0.0 from 0.0. Any two NaNs, each unequal to itself, count as
      // the same whatever their bits.
      if (std::memcmp(&a.float_value, &b.float_value, sizeof(double)) != 0 &&
          !(a.float_value != a.float_value && b.float_value != b.float_value))
        return false;
      break;
    default:
      break;
  }
  for (size_t i = 0; i < a.children.size(); ++i)
    if (!same_tree(a.children[i], b.children[i])) return false;
  for (size_t i = 0; i < a.keys.size(); ++i)
    if (!same_tree(a.keys[i], b.keys[i])) return false;
  return true;
}

// Fails when the fast reader answers a text differently from the full parser (or where it rejects it).
void expect_agreement(const std::string& text) {
  // An empty result means the fast reader declined, so there is nothing to compare.
  std::optional<YamlNode> fast = read_simple_yaml(text);
  if (!fast) return;
  try {
    YamlNode full = read_yaml_events(text);
    EXPECT_TRUE(same_tree(*fast, full))
        << "text:\n"
        << text << "\nfast: " << render_yaml(*fast) << "\nfull: " << render_yaml(full);
  } catch (const YamlError& e) {
    // The full parser threw on a text the fast reader answered, so the fast reader took something
    // it should have declined.
    ADD_FAILURE() << "fast reader accepted what the parser rejects (" << e.what() << "):\n" << text;
  }
}

}  // namespace

TEST(YamlFastPath, AnswersTypicalFrontmatter) {
  const std::string typical =
      "title: Migrate exports 12\n"
      "status: in-progress   # still going\n"
      "priority: 3\n"
      "estimate: 5.5\n"
      "due: 2025-03-14\n"
      "created: 2024-11-02T09:15:00\n"
      "owner: \"dana: k\"\n"
      "note: 'it''s here'\n"
      "tags:\n"
      "  - backend\n"
      "  - 7\n"
      "empty:\n"
      "flow: [a, b c, -1, .5]\n"
      "none: []\n"
      "done: false\n"
      "url: https://example.com/a#frag\n"
      "résumé: naïve ☃\n";
  // In the expected rendering the comment after status is gone, and quoted values lose their
  // quotes. The doubled single quote reads as one, the empty value is null, and .5 shows as 0.5. A
  // # not preceded by a space stays part of the URL.
  auto fast = read_simple_yaml(typical);
  ASSERT_TRUE(fast);
  EXPECT_EQ(
      render_yaml(*fast),
      "{title: Migrate exports 12, status: in-progress, priority: 3, estimate: 5.5, due: 2025-03-14, "
      "created: 2024-11-02T09:15:00, owner: dana: k, note: it's here, tags: [backend, 7], empty: null, "
      "flow: [a, b c, -1, 0.5], none: [], done: false, url: https://example.com/a#frag, résumé: naïve ☃}");
  expect_agreement(typical);
  // Each of these texts is read as null rather than declined.
  for (const char* empty : {"", "\n", "# only a comment\n", "  \n"}) {
    auto node = read_simple_yaml(empty);
    ASSERT_TRUE(node) << empty;
    EXPECT_TRUE(node->is_null());
  }
}

TEST(YamlFastPath, DeclinesWhatItDoesNotHandle) {
  // Each of these texts is declined, not misread. They include nesting, block scalars, anchors,
  // tags, continuation lines, a tab or CR, quoted keys, escapes, a top-level list or scalar, a
  // double colon, flow mappings, nested lists, directives, document markers and explicit keys.
  for (const char* text :
       {"a:\n  b: 1\n", "a: |\n  x\n", "a: &x 1\nb: *x\n", "a: !t x\n", "a: x\n  more\n", "a:\tx\n",
        "a: x\r\n", "\"q\": 1\n", "a: \"x\\ty\"\n", "- a\n", "scalar\n", "a: b: c\n", "a: {b: 1}\n",
        "a: [x, [y]]\n", "%YAML 1.2\n---\na: 1\n", "a: 1\n...\n", "? a\n: b\n", "a: 1\n... ..b: 2\n"})
    EXPECT_FALSE(read_simple_yaml(text)) << text;
}

// The reader checks each line's characters as it reaches it: a flow list too long to build is refused only
// when the whole text is one it reads, and a character it does not take after that list still declines.
TEST(YamlFastPath, ALongFlowListIsRefusedOnlyInATextItReads) {
  // A flow list of one million x's. Together with the mapping, its keys and the list node, it
  // passes the cap.
  std::string list = "list: [x";
  for (int i = 1; i < 1'000'000; ++i) list += ", x";
  list += "]\n";
  try {
    // Every line here is one the reader takes, so it reaches the list and throws, naming the node
    // count.
    read_simple_yaml("a: 1\n" + list + "b: 2\n");
    FAIL();
  } catch (const YamlError& e) {
    EXPECT_STREQ(e.what(), "document too large: more than 1000000 nodes");
  }
  // A tab, a CR or a control character after the list makes the reader decline the whole text,
  // returning empty rather than throwing over the list's size.
  for (const char* after : {"b:\tx\n", "b: x\r\n", "b: \x01\n"})
    EXPECT_FALSE(read_simple_yaml("a: 1\n" + list + after)) << after;
}

TEST(YamlFastPath, AgreesWithTheFullParserOnGeneratedText) {
  // Mostly ordinary pieces, so that many documents reach the fast reader, salted with tricky ones.
  const std::vector<std::string> keys = {"title", "a b",  "k",   "true", "7", "null",
                                         "~",     "it's", "x-y", "é",    "k"};
  const std::vector<std::string> odd_keys = {"-k", "k ",    "a:b", "[k]",  "&a k",
                                             "?k", "\"q\"", "a#b", "a #b", std::string(300, 'k')};
  const std::vector<std::string> seps = {": ", ":  ", ": # c "};
  const std::vector<std::string> odd_seps = {":", " : ", ":\t", ":x"};
  const std::vector<std::string> values = {"v",
                                           "hello world",
                                           "3",
                                           "-3",
                                           "+3",
                                           "-.5",
                                           "0x1F",
                                           "0o17",
                                           "1e3",
                                           "1.",
                                           ".inf",
                                           "-.inf",
                                           ".nan",
                                           ".NaN",
                                           "null",
                                           "Null",
                                           "~",
                                           "true",
                                           "False",
                                           "2024-01-15",
                                           "12:30",
                                           "a #c",
                                           "a#c",
                                           "#c",
                                           "'s''q'",
                                           "''",
                                           "\"dq\"",
                                           "\"\"",
                                           "\"a\" #c",
                                           "[a, b]",
                                           "[]",
                                           "[ ]",
                                           "[-1, .5, x y]",
                                           "[a] # c",
                                           "é ü",
                                           "a\xc2\xa0",
                                           "9223372036854775808",
                                           "-9223372036854775809",
                                           "99999999999999999999",
                                           "a  b",
                                           "a, b",
                                           "a{b}",
                                           "=",
                                           "<<",
                                           "...",
                                           "it's",
                                           "a - b",
                                           "x:y"};
  const std::vector<std::string> odd_values = {"a: b",
                                               "a:",
                                               "'un",
                                               "\"d\\\"q\"",
                                               "\"a\" x",
                                               "'a'#c",
                                               "[a,]",
                                               "[a, [b]]",
                                               "[a, 'b']",
                                               "[a:b]",
                                               "{a: 1}",
                                               "{}",
                                               "|",
                                               ">",
                                               "&x v",
                                               "*x",
                                               "!t v",
                                               "@v",
                                               "`v",
                                               "%v",
                                               "- a",
                                               "-",
                                               "--x",
                                               "a\xe2\x80\xa8"
                                               "b",
                                               "\xef\xbb\xbfv",
                                               "a\tb",
                                               "a\rb",
                                               "",
                                               "  ",
                                               "x: y",
                                               "?x",
                                               ":x",
                                               ",x",
                                               "a\x7f"};
  // A fixed seed gives the same 30000 documents on every run, so any failure can be repeated.
  std::mt19937 rng(12345);
  auto pick = [&](const std::vector<std::string>& usual, const std::vector<std::string>& odd) {
    // One pick in 12 comes from the odd list, and the rest come from the usual one.
    const auto& v = rng() % 12 == 0 ? odd : usual;
    return v[rng() % v.size()];
  };
  for (int doc = 0; doc < 30000; ++doc) {
    std::string text;
    // Each document has 1 to 8 lines.
    size_t lines = 1 + rng() % 8;
    for (size_t i = 0; i < lines; ++i) {
      // Of 12 outcomes, one each gives a list item, a bare dash, a comment, a ---, empty or
      // continued line, or a key with no value. The other 7 give key, separator and value.
      switch (rng() % 12) {
        case 0:
          text += std::string(rng() % 4, ' ') + "- " + pick(values, odd_values);
          break;
        case 1:
          text += std::string(rng() % 3, ' ') + "-";
          break;
        case 2:
          text += (rng() % 2 ? "# comment" : "   # indented");
          break;
        case 3:
          text += (rng() % 4 == 0 ? "---" : rng() % 3 ? "" : "  continued");
          break;
        case 4:
          text += pick(keys, odd_keys) + ":";
          break;
        default:
          text += pick(keys, odd_keys) + pick(seps, odd_seps) + pick(values, odd_values);
          break;
      }
      // The last line ends with a newline only half the time.
      if (i + 1 < lines || rng() % 2) text += '\n';
    }
    expect_agreement(text);
    // Stops at the first failure, so the output shows one failing text rather than thousands.
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(YamlFloats, ValuesAreTheCorrectlyRoundedOnesIncludingOverflowAndSign) {
  for (const char* text : {"0.1", "+1.5", "-0.0", ".5", "1.", "-.25", "1e3", "2.2250738585072011e-308",
                           "4.9e-324", "1e-400", "-1e-400", "1e400", "-1e400",
                           "179769313486231580793728971405301e276", "123456789012345678901234567890.5"}) {
    YamlNode v = read_yaml(std::string("v: ") + text).children.at(0);
    ASSERT_EQ(v.kind, YamlNode::Kind::Float) << text;
    // strtod gives the correctly rounded double, including infinities for 1e400 and -1e400 and
    // signed zeros for the underflowing 1e-400 and -1e-400. The bits are compared so that the sign
    // of zero counts.
    double expected = std::strtod(text, nullptr);
    EXPECT_EQ(std::memcmp(&v.float_value, &expected, sizeof(double)), 0) << text << " gave " << v.float_value;
  }
}
