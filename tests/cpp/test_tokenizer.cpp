/*
 * Pins the SQL tokenizer's output for a table of inputs and checks its two keyword classifiers.
 * The helper show renders each token as its kind name and value, adding the raw source text where
 * it differs. The cases fix how keywords, quoted names, strings, numbers, comments, operators,
 * Unicode and unclosed quotes come out.
 */
#include <gtest/gtest.h>

#include "vesk/sql/tokenizer.hpp"

using namespace vesk::sql;

namespace {

// Tokens as "kind:value" joined by spaces; the raw text is added as "kind:value/raw" where it differs.
std::string show(std::string_view sql) {
  std::string out;
  for (const Token& t : tokenize(sql)) {
    if (!out.empty()) out += ' ';
    out += std::string(token_kind_name(t.kind)) + ":" + t.value;
    // For "select", the value is SELECT and the raw text is select, so it shows as
    // keyword:SELECT/select; identical pairs print once.
    if (t.raw != t.value) out += "/" + t.raw;
  }
  return out;
}

}  // namespace

TEST(Tokenizer, TableOfInputs) {
  struct Case {
    std::string sql;
    std::string tokens;
  } cases[] = {
      {"", ""},
      {"   \t\n ", ""},
      {"select * from Notes", "keyword:SELECT/select op:* keyword:FROM/from ident:Notes"},
      {"`order`", "ident:order/`order`"},
      {"`a b 'c` x", "ident:a b 'c/`a b 'c` ident:x"},
      {"'O\\'Brien'", "string:O\\'Brien/'O\\'Brien'"},
      {"a<=b", "ident:a op:<= ident:b"},
      {"a>=b!=c", "ident:a op:>= ident:b op:!= ident:c"},
      {"a<>b", "ident:a op:<> ident:b"},
      {"a -- c\nb /* c */ c --d /* x", "ident:a ident:b ident:c op:- op:- ident:d"},
      {"a!b", "ident:a ident:b"},
      {"x.y/z-1", "ident:x.y/z-1"},
      {"3.14", "number:3.14"},
      {".5", "number:5"},
      {"1.2.3", "number:1.2 number:3"},
      {"1.", "number:1"},
      {"2024-01-15", "number:2024 op:- number:01 op:- number:15"},
      {"café", "ident:caf"},
      {"élan", "ident:lan"},
      {"'it''s'", "string:it/'it' string:s/'s'"},
      {"\"name\"", "ident:name"},
      // An unclosed quote stays a token of its own, for the parser to refuse.
      {"; . : ! | [ ] ``", "op:` op:`"},
      {"'unclosed", "op:' ident:unclosed"},
      {"`unclosed", "op:` ident:unclosed"},
      {"`` x`", "op:` ident: x/` x`"},
      {"'a\\\nb' c", "op:' ident:a ident:b op:' ident:c"},
      {"'line\nbreak'", "string:line\nbreak/'line\nbreak'"},
      {"'a\\'", "op:' ident:a op:'"},
      {"''", "string:/''"},
      {"=<>,*()+-/%", "op:= op:<> op:, op:* op:( op:) op:+ op:- op:/ op:%"},
      {"_x1 A9-b", "ident:_x1 ident:A9-b"},
      {"Current_Date left NULL", "keyword:CURRENT_DATE/Current_Date keyword:LEFT/left keyword:NULL"},
      {"count distinct true", "ident:count ident:distinct ident:true"},
      // Unicode white space separates; Unicode digits make numbers.
      {"a\u00a0b\u3000c", "ident:a ident:b ident:c"},
      {"\u0661\u0662.\u0663", "number:\u0661\u0662.\u0663"},
      {"x1\u0661", "ident:x1 number:\u0661"},
      // Invalid UTF-8 is skipped like any other unmatched character.
      {"a\xff\xfe b", "ident:a ident:b"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.sql), c.tokens) << c.sql;
}

TEST(Tokenizer, Classifiers) {
  // NULL, LEFT and COUNT are keywords but not reserved. Lower-case "select" fails, so this check
  // compares the exact spelling.
  for (const char* w : {"SELECT", "WITH", "DAYS", "LEAD", "OVER"}) EXPECT_TRUE(is_reserved_keyword(w)) << w;
  for (const char* w : {"NULL", "LEFT", "COUNT", "select", "DISTINCT"})
    EXPECT_FALSE(is_reserved_keyword(w)) << w;

  auto tokens = tokenize("where Order limit group join left on having `where` select");
  std::string clause;
  for (const Token& t : tokens) clause += is_clause_keyword(t) ? '1' : '0';
  // There are ten tokens. The first seven, where through on, are clause keywords regardless of
  // case. having is not one, the backquoted `where` is an identifier, and select is not one
  // either.
  EXPECT_EQ(clause, "1111111000");
}
