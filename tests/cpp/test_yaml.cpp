/*
 * Tests read_yaml and write_yaml. They cover how plain and tagged scalars resolve to kinds, and
 * how integers keep their sign and range. They cover how repeated keys keep their first place but
 * take the later value, and how aliases and tags are looked through. They check that malformed
 * input throws YamlError, that nesting and node counts are capped, and that written text reads
 * back as the same tree. value_of puts a scalar as the value of key v and returns that value.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>

#include "vesk/format/yaml.hpp"

using namespace vesk;
using K = YamlNode::Kind;

namespace {
// The text "v: <scalar>" reads as a one-key mapping, and children.at(0) is its value. An empty
// scalar gives "v: ", which resolves to Null.
YamlNode value_of(const std::string& scalar) {
  return read_yaml("v: " + scalar).children.at(0);
}
}  // namespace

TEST(YamlRead, CoreSchemaResolutionOfPlainScalars) {
  struct Case {
    const char* text;
    K kind;
  } cases[] = {
      {"~", K::Null},        {"null", K::Null},       {"NULL", K::Null},
      {"", K::Null},         {"true", K::Bool},       {"False", K::Bool},
      {"yes", K::String},    {"on", K::String},       {"12", K::Int},
      {"-12", K::Int},       {"+7", K::Int},          {"0x1F", K::Int},
      {"0o17", K::Int},      {"012", K::Int},         {"1.5", K::Float},
      {".5", K::Float},      {"1e3", K::Float},       {"-.inf", K::Float},
      {".NaN", K::Float},    {"1_000", K::String},    {"2024-01-15", K::String},
      {"'12'", K::String},   {"\"true\"", K::String}, {"!!str 12", K::String},
      {"!!int '7'", K::Int}, {"!!float 3", K::Float}, {"!foo bar", K::Tagged},
      {"! 12", K::String},   {"[a, b]", K::Sequence}, {"{a: 1}", K::Mapping},
  };
  // In this table, yes and on stay strings, and so do 1_000 and the date. Quotes always make a
  // string, while !!int '7' forces an Int. The non-specific tag "! 12" gives a String, and "!foo"
  // gives Tagged.
  for (const auto& c : cases) EXPECT_EQ(value_of(c.text).kind, c.kind) << c.text;
}

TEST(YamlRead, IntegersKeepTheirSign) {
  // The largest 64-bit unsigned value fits in uint_value with negative false. as_i64 is then
  // empty, because the value exceeds the signed range.
  YamlNode big = value_of("18446744073709551615");
  EXPECT_EQ(big.kind, K::Int);
  EXPECT_FALSE(big.negative);
  EXPECT_EQ(big.uint_value, 18446744073709551615ull);
  EXPECT_FALSE(big.as_i64());
  // INT64_MIN is marked negative and still fits as_i64.
  YamlNode neg = value_of("-9223372036854775808");
  EXPECT_TRUE(neg.negative);
  EXPECT_EQ(neg.as_i64(), INT64_MIN);
  EXPECT_EQ(value_of("0x1F").as_i64(), 31);
  // An integer too big for 64 bits resolves to Float instead.
  EXPECT_EQ(value_of("99999999999999999999999").kind, K::Float);
  EXPECT_TRUE(std::isinf(value_of("-.inf").float_value));
}

TEST(YamlRead, MappingsKeepOrderAndRepeatedKeysTakeTheLaterValue) {
  // The repeated key b stays in first place with its later value 3, so there are two keys, not
  // three.
  YamlNode m = read_yaml("b: 1\na: 2\nb: 3\n");
  ASSERT_EQ(m.keys.size(), 2u);
  EXPECT_EQ(m.keys[0].text, "b");
  EXPECT_EQ(m.get("b")->as_i64(), 3);
  EXPECT_EQ(m.keys[1].text, "a");
}

TEST(YamlRead, RepeatedKeysInLongMappingsTakeTheLaterValueInTheirFirstPlace) {
  // Past the length where keys are found by hash, in both readers (the nested key sends the text to the
  // event reader), repeated keys of every kind, a mapping key among them.
  for (const std::string& tail : {std::string(), std::string("z:\n  n: 1\n")}) {
    // There are 40 keys k0 to k39, then k3 again, then the integer key 1, the float key 1.0, 1
    // again, and -0.0 and 0.0. The count is 40 + 1 + 1.0 + -0.0 = 43. Position 40 holds "uno", the
    // value given to 1 later. 1.0 stays separate, and 0.0 counts as the same key as -0.0, so
    // position 42 holds "cero". The tail adds key z, making 44.
    std::string text;
    for (int i = 0; i < 40; ++i) text += fmt::format("k{}: {}\n", i, i);
    text += "k3: again\n1: one\n1.0: float\n1: uno\n-0.0: zero\n0.0: cero\n" + tail;
    YamlNode m = read_yaml(text);
    ASSERT_EQ(m.keys.size(), tail.empty() ? 43u : 44u) << tail;
    EXPECT_EQ(*m.get("k3")->as_string(), "again");
    EXPECT_EQ(m.keys[3].text, "k3");
    EXPECT_EQ(*m.children[40].as_string(), "uno");
    EXPECT_EQ(*m.children[42].as_string(), "cero");
  }
  // The complex key is compared by structure, so its second occurrence replaces the value in first
  // place.
  YamlNode flow = read_yaml("? [a, {b: 1}]\n: first\nx: 0\n? [a, {b: 1}]\n: second\n");
  ASSERT_EQ(flow.keys.size(), 2u);
  EXPECT_EQ(*flow.children[0].as_string(), "second");
}

TEST(YamlRead, AnchorsAliasesAndTagsLookThrough) {
  // *b resolves to the mapping anchored as b. The tagged node keeps kind Tagged, but get reaches
  // through it.
  YamlNode m = read_yaml("base: &b {x: 1}\ncopy: *b\ntagged: !thing {k: v}\n");
  EXPECT_EQ(m.get("copy")->get("x")->as_i64(), 1);
  EXPECT_EQ(m.get("tagged")->kind, K::Tagged);
  EXPECT_EQ(*m.get("tagged")->get("k")->as_string(), "v");
}

TEST(YamlRead, EmptyStreamIsNull) {
  // A stream with no content, or only a comment, reads as null rather than an empty mapping.
  EXPECT_TRUE(read_yaml("").is_null());
  EXPECT_TRUE(read_yaml("# only a comment\n").is_null());
}

TEST(YamlRead, MalformedInputIsAnErrorNeverACrash) {
  // The inputs are a nested mapping on one line, an unclosed list, an unclosed quote, a tab
  // indent, an undefined alias, and a second document. Each must throw YamlError.
  for (const char* bad : {"a: b: c", "[1, 2", "key: \"open", "a:\n\tb: 1", "x: *nope", "a: 1\n---\nb: 2"})
    EXPECT_THROW(read_yaml(bad), YamlError) << bad;
}

TEST(YamlRead, NestingAndAliasExpansionAreCapped) {
  // 100000 nested open brackets exceed the nesting cap.
  std::string deep(100000, '[');
  EXPECT_THROW(read_yaml(deep), YamlError);
  std::string block;
  // 300 block mappings, each indented two spaces deeper, exceed it as well.
  for (int i = 0; i < 300; ++i) block += std::string(static_cast<size_t>(i) * 2, ' ') + "k:\n";
  EXPECT_THROW(read_yaml(block), YamlError);
  // Each level doubles the size of the last: a classic expansion bomb.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // a lists 10 scalars, and each of b to k lists the previous alias 10 times. Every level is
  // therefore 10 times the last, and k would expand to 10^11 nodes.
  for (char c = 'b'; c <= 'k'; ++c) {
    std::string prev = std::string("*") + static_cast<char>(c - 1);
    bomb += std::string(1, c) + ": &" + c + " [" + prev;
    for (int i = 0; i < 9; ++i) bomb += ", " + prev;
    bomb += "]\n";
  }
  try {
    read_yaml(bomb);
    FAIL();
  } catch (const YamlError& e) {
    EXPECT_STREQ(e.what(), "document too large: aliases expand it to more than 1000000 nodes");
  }
  // A long list is refused alike by either reader, naming its size, not aliases.
  std::string items;
  // Each item line is 6 characters. A million items plus the mapping and its key exceed the cap.
  for (int i = 0; i < 1'000'000; ++i) items += "  - x\n";
  for (const std::string& head : {std::string("list:\n"), std::string("a:\n  b: 1\nlist:\n")}) {
    try {
      read_yaml(head + items);
      FAIL() << head;
    } catch (const YamlError& e) {
      EXPECT_STREQ(e.what(), "document too large: more than 1000000 nodes") << head;
    }
  }
  // Exactly at the cap is still read: the mapping, one key and its list make 3 of the nodes.
  std::string at_cap = "list:\n" + items.substr(0, items.size() - 3 * 6);
  EXPECT_EQ(read_yaml(at_cap).children.at(0).children.size(), 999'997u);
}

TEST(YamlWrite, RoundTripsEveryValue) {
  // Strings that look like integers, booleans or null must be written so that they read back as
  // strings, and the float 2.0 must come back as a Float, not an Int.
  YamlNode m = YamlNode::mapping();
  m.set("s", YamlNode::string("plain text"));
  m.set("looks_int", YamlNode::string("12"));
  m.set("looks_bool", YamlNode::string("true"));
  m.set("looks_null", YamlNode::string(""));
  m.set("quote", YamlNode::string("say \"hi\": now\nnext line"));
  m.set("unicode", YamlNode::string("héllo ✓"));
  m.set("n", YamlNode::integer(-5));
  YamlNode f;
  f.kind = K::Float;
  f.float_value = 2.0;
  m.set("f", f);
  YamlNode seq = YamlNode::sequence();
  seq.children.push_back(YamlNode::string("SELECT * FROM t WHERE a = 'x'"));
  m.set("q", seq);
  std::string text = write_yaml(m);
  // The text ends with a newline, and non-ASCII text is written as it is, not escaped.
  EXPECT_TRUE(text.ends_with("\n"));
  EXPECT_NE(text.find("héllo ✓"), std::string::npos);
  EXPECT_EQ(read_yaml(text), m);
}
