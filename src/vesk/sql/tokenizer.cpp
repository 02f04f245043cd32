#include "vesk/sql/tokenizer.hpp"

#include <algorithm>
#include <array>

#include "vesk/util/text.hpp"

namespace vesk::sql {

namespace {

// Sorted, for binary search.
constexpr std::array<std::string_view, 58> KEYWORDS = {
    "ALTER",    "AND",        "AS",        "ASC",          "BY",
    "CASCADE",  "CASE",       "CREATE",    "CURRENT_DATE", "CURRENT_TIMESTAMP",
    "DATEDIFF", "DAY",        "DAYS",      "DELETE",       "DENSE_RANK",
    "DESC",     "DROP",       "ELSE",      "END",          "FIELD",
    "FIELDS",   "FROM",       "GROUP",     "HAVING",       "IN",
    "INSERT",   "INTERVAL",   "INTO",      "IS",           "JOIN",
    "LAG",      "LEAD",       "LEFT",      "LIKE",         "LIMIT",
    "MERGE",    "NOT",        "NULL",      "ON",           "OR",
    "ORDER",    "OVER",       "PARTITION", "RANK",         "RENAME",
    "RESTRICT", "ROW_NUMBER", "SELECT",    "SET",          "TABLE",
    "THEN",     "TO",         "UPDATE",    "VALUES",       "VIEW",
    "WHEN",     "WHERE",      "WITH",
};

static_assert(std::is_sorted(KEYWORDS.begin(), KEYWORDS.end()));

bool is_keyword(std::string_view upper) {
  return std::binary_search(KEYWORDS.begin(), KEYWORDS.end(), upper);
}

bool is_ascii_alpha(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_word_start(char c) {
  return is_ascii_alpha(c) || c == '_';
}
bool is_word_char(char c) {
  return is_word_start(c) || is_ascii_digit(c) || c == '.' || c == '/' || c == '-';
}

// Each matcher returns the length of its token at `pos`, or 0 when its alternative does not match there.

// A backtick, one or more other characters, a backtick.
size_t match_backtick(std::string_view s, size_t pos) {
  if (s[pos] != '`') return 0;
  size_t close = s.find('`', pos + 1);
  return close == std::string_view::npos || close == pos + 1 ? 0 : close + 1 - pos;
}

// A single-quoted literal in which a backslash takes the next character (but not a line feed) along.
size_t match_string(std::string_view s, size_t pos) {
  if (s[pos] != '\'') return 0;
  for (size_t p = pos + 1; p < s.size(); ++p) {
    if (s[p] == '\'') return p + 1 - pos;
    if (s[p] == '\\') {
      if (p + 1 >= s.size() || s[p + 1] == '\n') return 0;
      ++p;
    }
  }
  return 0;
}

// Length of the run of Unicode decimal digits at `pos`.
size_t digit_run(std::string_view s, size_t pos) {
  size_t p = pos;
  while (p < s.size()) {
    if (static_cast<unsigned char>(s[p]) < 0x80) {
      if (!is_ascii_digit(s[p])) break;
      ++p;
      continue;
    }
    size_t next = p;
    if (!is_unicode_digit(decode_utf8(s, next))) break;
    p = next;
  }
  return p - pos;
}

// Digits with an optional fraction of at least one digit.
size_t match_number(std::string_view s, size_t pos) {
  size_t len = digit_run(s, pos);
  if (len == 0) return 0;
  size_t p = pos + len;
  if (p < s.size() && s[p] == '.') {
    size_t fraction = digit_run(s, p + 1);
    if (fraction > 0) p += 1 + fraction;
  }
  return p - pos;
}

size_t match_op(std::string_view s, size_t pos) {
  char c = s[pos];
  if ((c == '<' || c == '>' || c == '!') && pos + 1 < s.size() && s[pos + 1] == '=') return 2;
  if (c == '<' && pos + 1 < s.size() && s[pos + 1] == '>') return 2;
  return std::string_view("=<>,*()+-/%").find(c) == std::string_view::npos ? 0 : 1;
}

// A comment's length at `pos`: "/*" to the next "*/" (or the end), and "--" followed by white space or the
// end to the end of the line. A "--" glued to what follows ("a --b") stays two minus signs, as it always
// read; "/*" could never start anything that parses, so it is always a comment.
size_t match_comment(std::string_view s, size_t pos) {
  if (s.substr(pos, 2) == "/*") {
    size_t close = s.find("*/", pos + 2);
    return close == std::string_view::npos ? s.size() - pos : close + 2 - pos;
  }
  if (s.substr(pos, 2) != "--") return 0;
  size_t after = pos + 2;
  if (after < s.size()) {
    size_t next = after;
    if (!is_unicode_space(decode_utf8(s, next))) return 0;
  }
  size_t eol = s.find('\n', pos);
  return eol == std::string_view::npos ? s.size() - pos : eol - pos;
}

size_t match_word(std::string_view s, size_t pos) {
  if (!is_word_start(s[pos])) return 0;
  size_t p = pos + 1;
  while (p < s.size() && is_word_char(s[p])) ++p;
  return p - pos;
}

// `?`, or `:` and a name of ASCII letters, digits and underscores that starts with a letter or underscore.
size_t match_placeholder(std::string_view s, size_t pos) {
  if (s[pos] == '?') return 1;
  if (s[pos] != ':' || pos + 1 >= s.size() || !is_word_start(s[pos + 1])) return 0;
  size_t p = pos + 2;
  while (p < s.size() && (is_word_start(s[p]) || is_ascii_digit(s[p]))) ++p;
  return p - pos;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

std::string_view token_kind_name(TokenKind kind) {
  switch (kind) {
    case TokenKind::Ident:
      return "ident";
    case TokenKind::String:
      return "string";
    case TokenKind::Number:
      return "number";
    case TokenKind::Op:
      return "op";
    case TokenKind::Keyword:
      return "keyword";
    case TokenKind::Placeholder:
      return "placeholder";
  }
  return "";
}

// One pass: at each position the alternatives are tried in a fixed order (quoted name, string, number,
// operator, word); where none matches, one character is skipped without complaint.
std::vector<Token> tokenize(std::string_view sql, bool placeholders) {
  std::vector<Token> tokens;
  size_t pos = 0;
  // Adds the token of `len` bytes at `pos`; `quote` is the width of the delimiter on each side.
  auto add = [&](TokenKind kind, size_t len, size_t quote) {
    std::string_view raw = sql.substr(pos, len);
    tokens.push_back({kind, std::string(raw.substr(quote, len - 2 * quote)), std::string(raw), pos});
    pos += len;
  };
  while (pos < sql.size()) {
    if (size_t len = match_comment(sql, pos)) {
      pos += len;
    } else if ((len = match_backtick(sql, pos))) {
      add(TokenKind::Ident, len, 1);
    } else if ((len = match_string(sql, pos))) {
      add(TokenKind::String, len, 1);
    } else if ((len = match_number(sql, pos))) {
      add(TokenKind::Number, len, 0);
    } else if ((len = match_op(sql, pos))) {
      add(TokenKind::Op, len, 0);
    } else if (placeholders && (len = match_placeholder(sql, pos))) {
      add(TokenKind::Placeholder, len, 0);
      tokens.back().value.erase(0, 1);  // "?" leaves no name, ":name" its name
    } else if ((len = match_word(sql, pos))) {
      add(TokenKind::Ident, len, 0);
      Token& word = tokens.back();
      std::string upper = ascii_upper(word.value);
      if (is_keyword(upper)) {
        word.kind = TokenKind::Keyword;
        word.value = std::move(upper);
      }
    } else if (sql[pos] == '\'' || sql[pos] == '`') {
      // A quote that never closes stays a token of its own, for the parser to refuse: read as a name, the
      // text after it would silently mean something else.
      add(TokenKind::Op, 1, 0);
    } else {
      decode_utf8(sql, pos);  // skips one character
    }
  }
  return tokens;
}

bool is_clause_keyword(const Token& token) {
  if (token.kind != TokenKind::Keyword) return false;
  for (std::string_view w : {"WHERE", "ORDER", "LIMIT", "GROUP", "JOIN", "LEFT", "ON"})
    if (token.value == w) return true;
  return false;
}

bool is_reserved_keyword(std::string_view word) {
  return word != "NULL" && word != "LEFT" && is_keyword(word);
}

}  // namespace vesk::sql
