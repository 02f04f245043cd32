// The SQL tokenizer: cuts a statement into identifiers, strings, numbers, operators and keywords.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk::sql {

// Placeholder tokens (`?`, `:name`) exist only when a caller binds parameters; value is the name, or empty.
enum class TokenKind { Ident, String, Number, Op, Keyword, Placeholder };

// "ident", "string", "number", "op", "keyword" or "placeholder": the names parser messages use.
std::string_view token_kind_name(TokenKind kind);

struct Token {
  TokenKind kind;
  std::string value;  // identifiers unquoted, strings without their quotes, keywords upper-cased
  std::string raw;    // the text as written, for messages
  size_t offset = 0;  // where the token starts in the statement text, in bytes
};

// Never fails: characters that start no token are skipped. With `placeholders`, `?` and `:name` (outside
// strings and quoted names) are Placeholder tokens; without, they are skipped as they always were, so that
// text written before parameters existed keeps its meaning.
std::vector<Token> tokenize(std::string_view sql, bool placeholders = false);

// WHERE, ORDER, LIMIT, GROUP, JOIN, LEFT, ON as keyword tokens.
bool is_clause_keyword(const Token& token);
// Every keyword except NULL and LEFT; `word` is an upper-cased keyword value.
bool is_reserved_keyword(std::string_view word);

}  // namespace vesk::sql
