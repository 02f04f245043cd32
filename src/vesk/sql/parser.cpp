/*
 * A recursive-descent parser over a token vector that builds the AST of one statement or one
 * standalone condition. The Parser object holds the cursor pos, a recursion counter (depth_), the
 * height of the subtree just built (height_), the bound parameters and the positional-parameter
 * counter. Each grammar function leaves height_ set to the height of its result, and callers
 * combine child heights through node_height, which throws TooDeep past MAX_TREE_HEIGHT. A Nesting
 * guard bounds the recursion itself. Failures are thrown as Error, and the entry points catch them
 * to record a character offset before rethrowing. A parenthesis that fails to parse as a condition
 * is read again as an expression, and a per-token flag keeps each such retry to a single attempt.
 */
#include "vesk/sql/parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "vesk/util/error.hpp"
#include "vesk/util/text.hpp"

namespace vesk::sql {

namespace {

// Kept out of line: formatting needs a large buffer, which would otherwise sit in the frame of every
// recursive grammar function.
template <class... Args>
[[noreturn, gnu::noinline]] void fail(fmt::format_string<Args...> format, Args&&... args) {
  // Every grammar failure leaves through here as a QueryParse error; callers rely on [[noreturn]]
  // and write no code after the call.
  throw Error(ErrorKind::QueryParse, fmt::format(format, std::forward<Args>(args)...));
}

// Exceeding a nesting bound: unlike other failures, the parenthesis attempt never takes it back.
class TooDeep : public Error {
 public:
  // A separate type so that the parenthesis backtracking in parse_comparison can rethrow it
  // instead of swallowing it with the other errors.
  explicit TooDeep(std::string message) : Error(ErrorKind::QueryParse, std::move(message)) {}
};

[[noreturn, gnu::noinline]] void fail_too_deep(std::string_view what, int limit) {
  // The message names the kind of limit and its bound, for example "Query nested too deeply (more
  // than N levels)".
  throw TooDeep(fmt::format("{} (more than {} levels)", what, limit));
}

// Upper-cases a name for recognising function calls. Beyond ASCII only the dotless i and the long s
// upper-case to ASCII letters of a function name ("mın" is MIN, "ſum" is SUM).
std::string function_name(std::string_view value) {
  // Each ASCII lower-case letter is shifted to upper case; any other byte is copied unchanged,
  // except the two listed two-byte sequences, which are consumed whole. For example "Sum" gives
  // "SUM".
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (value.substr(i, 2) == "\u0131") {
      out += 'I';
      ++i;
    } else if (value.substr(i, 2) == "\u017f") {
      out += 'S';
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<WindowFunc> window_function_named(std::string_view name) {
  // Covers only the window functions that are not aggregates; COUNT … MAX followed by OVER are
  // recognised through aggregate_named and converted later.
  if (name == "FIRST_VALUE") return WindowFunc::FirstValue;
  if (name == "LAST_VALUE") return WindowFunc::LastValue;
  if (name == "NTILE") return WindowFunc::Ntile;
  if (name == "ROW_NUMBER") return WindowFunc::RowNumber;
  if (name == "RANK") return WindowFunc::Rank;
  if (name == "DENSE_RANK") return WindowFunc::DenseRank;
  if (name == "LAG") return WindowFunc::Lag;
  if (name == "LEAD") return WindowFunc::Lead;
  return std::nullopt;
}

std::optional<AggFunc> aggregate_named(std::string_view name) {
  if (name == "COUNT") return AggFunc::Count;
  if (name == "SUM") return AggFunc::Sum;
  if (name == "AVG") return AggFunc::Avg;
  if (name == "MIN") return AggFunc::Min;
  if (name == "MAX") return AggFunc::Max;
  return std::nullopt;
}

// The scalar functions and how many arguments each takes (at least, at most).
struct FunctionArity {
  std::string_view name;
  size_t min_args;
  size_t max_args;
};
// COALESCE is the only variadic entry and is capped at 64 arguments; for the others the bounds are
// checked in parse_function_call.
constexpr FunctionArity SCALAR_FUNCTIONS[] = {
    {"ABS", 1, 1},    {"COALESCE", 1, 64}, {"IFNULL", 2, 2},  {"LENGTH", 1, 1}, {"LOWER", 1, 1},
    {"LTRIM", 1, 2},  {"NULLIF", 2, 2},    {"REPLACE", 3, 3}, {"ROUND", 1, 2},  {"RTRIM", 1, 2},
    {"SUBSTR", 2, 3}, {"TRIM", 1, 2},      {"UPPER", 1, 1},
};

const FunctionArity* scalar_function_named(std::string_view name) {
  // A linear scan. The returned pointer addresses the constexpr table and stays valid for the
  // whole program; nullptr means the name is not a scalar function.
  for (const auto& f : SCALAR_FUNCTIONS)
    if (f.name == name) return &f;
  return nullptr;
}

std::optional<CompareOp> compare_op_named(std::string_view op) {
  if (op == "=") return CompareOp::Eq;
  // Both spellings map to NotEq. LIKE, IN, IS and BETWEEN are keywords or words and are handled in
  // parse_comparison, not here.
  if (op == "!=" || op == "<>") return CompareOp::NotEq;
  if (op == "<") return CompareOp::Lt;
  if (op == ">") return CompareOp::Gt;
  if (op == "<=") return CompareOp::LtEq;
  if (op == ">=") return CompareOp::GtEq;
  return std::nullopt;
}

std::optional<int64_t> parse_int64(std::string_view text) {
  int64_t v = 0;
  // The whole text must be consumed: "12x" stops early and gives nullopt, and a value past the
  // int64 range sets an error code and also gives nullopt.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_double(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check comes first because from_chars still advances past a well-formed number whose
  // value is out of range; text that is not a whole number is refused before the range case is
  // considered.
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large reads as infinity, too small as zero, as float parsing does elsewhere.
    bool large = text.substr(0, text.find('.')).find_first_not_of('0') != std::string_view::npos;
    return large ? std::numeric_limits<double>::infinity() : 0.0;
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// A number token's literal: a float when it has a fraction, else a 64-bit integer.
SqlValue number_literal(const std::string& text) {
  // Only the decimal point decides the type: "3.0" becomes a double and "3" an int64.
  if (text.find('.') != std::string::npos) {
    auto d = parse_double(text);
    if (!d) fail("Invalid float: {}", text);
    return SqlValue{*d};
  }
  auto i = parse_int64(text);
  if (!i) fail("Invalid int: {}", text);
  return SqlValue{*i};
}

}  // namespace

// Counts one grammar function entered within the others while it runs.
class Parser::Nesting {
 public:
  explicit Nesting(Parser& parser) : parser_(parser) {
    // The check comes before the increment, so depth_ never exceeds MAX_PARSE_DEPTH. The
    // destructor undoes the increment on both a normal return and an exception, so a backtracked
    // attempt leaves no count behind.
    if (parser_.depth_ >= MAX_PARSE_DEPTH) fail_too_deep("Query nested too deeply", MAX_PARSE_DEPTH);
    ++parser_.depth_;
  }
  ~Nesting() { --parser_.depth_; }
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;

 private:
  Parser& parser_;
};

// One retry flag per token index, all false at first; parse_comparison sets the flag at a "(" once
// reading it as a condition has failed there.
Parser::Parser(std::vector<Token> tokens_in)
    : tokens(std::move(tokens_in)), paren_condition_fails_(tokens.size(), false) {}

int Parser::node_height(int max_child) const {
  // A leaf passes 0 and gets height 1; each enclosing node adds one, and exceeding the bound
  // throws TooDeep, which the parenthesis retry never catches.
  if (max_child >= MAX_TREE_HEIGHT) fail_too_deep("Query expression too deep", MAX_TREE_HEIGHT);
  return max_child + 1;
}

// ---- cursor helpers and primitive readers

const Token* Parser::peek(size_t ahead) const {
  // Returns nullptr past the end, so every caller checks the pointer before reading the token.
  return pos + ahead < tokens.size() ? &tokens[pos + ahead] : nullptr;
}

bool Parser::at_keyword(std::string_view word, size_t ahead) const {
  const Token* t = peek(ahead);
  return t && t->kind == TokenKind::Keyword && t->value == word;
}

bool Parser::at_op(std::string_view op, size_t ahead) const {
  const Token* t = peek(ahead);
  return t && t->kind == TokenKind::Op && t->value == op;
}

bool Parser::at_word(std::string_view upper, size_t ahead) const {
  const Token* t = peek(ahead);
  // Backquoted names never match a word. The length check is done on the stored bytes before they
  // are upper-cased.
  if (!t || t->kind != TokenKind::Ident || t->raw.starts_with('`') || t->value.size() != upper.size())
    return false;
  return function_name(t->value) == upper;
}

bool Parser::at_alias() const {
  if (!at_kind(TokenKind::Ident)) return false;
  // Words that begin a clause where they are followed by what they introduce; elsewhere they stay names.
  if ((at_word("INNER") || at_word("CROSS")) && at_keyword("JOIN", 1)) return false;
  if (at_word("UNION")) return false;
  // OFFSET is a clause only when a number or placeholder follows, matching the test at the OFFSET
  // clause of parse_select_core.
  if (at_word("OFFSET") && peek(1) && (peek(1)->kind == TokenKind::Number || peek(1)->kind == TokenKind::Placeholder))
    return false;
  return true;
}

bool Parser::at_kind(TokenKind kind) const {
  const Token* t = peek();
  return t && t->kind == kind;
}

Token Parser::advance() {
  // Returns a copy, so the token outlives any later change to the cursor.
  if (pos >= tokens.size()) fail("Unexpected end of query");
  return tokens[pos++];
}

Token Parser::expect(TokenKind kind, std::optional<std::string_view> value) {
  // The wanted text goes into the error message: the literal value if one was asked for, else the
  // name of the kind. The value is compared with the token's normalised value, not its raw text.
  std::string_view wanted = value ? *value : token_kind_name(kind);
  const Token* t = peek();
  if (!t) fail("Unexpected end of query, expected {}", wanted);
  if (t->kind != kind || (value && t->value != *value))
    fail("Expected {}, got '{}' at position {}", wanted, t->raw, pos);
  return advance();
}

void Parser::expect_keyword(std::string_view word) {
  expect(TokenKind::Keyword, word);
}
void Parser::expect_op(std::string_view op) {
  expect(TokenKind::Op, op);
}

void Parser::expect_end() {
  // Used after a complete statement to reject trailing tokens, reporting the first extra token.
  if (const Token* t = peek()) fail("Unexpected token '{}' at position {}", t->raw, pos);
}

bool Parser::match_keyword(std::string_view word) {
  if (!at_keyword(word)) return false;
  ++pos;
  return true;
}

bool Parser::match_op(std::string_view op) {
  if (!at_op(op)) return false;
  ++pos;
  return true;
}

std::string Parser::parse_ident() {
  const Token* t = peek();
  if (!t) fail("Expected identifier, got end of query");
  // Keywords are accepted as names here, so a keyword can serve as a table, alias or GROUP BY
  // name.
  if (t->kind != TokenKind::Ident && t->kind != TokenKind::Keyword)
    fail("Expected identifier, got '{}'", t->raw);
  return advance().value;
}

std::string Parser::parse_string_or_ident() {
  const Token* t = peek();
  if (!t) fail("Expected field name, got end of query");
  if (t->kind != TokenKind::Ident && t->kind != TokenKind::String && t->kind != TokenKind::Keyword)
    fail("Expected field name, got '{}'", t->raw);
  return advance().value;
}

SqlValue Parser::bind_placeholder() {
  // Reads tokens[pos] without a bounds check; each caller has seen a Placeholder token there. An
  // empty value marks "?", anything else is a ":name".
  const Token& t = tokens[pos++];
  bool named = !t.value.empty();
  // Rejects mixing in either order: a name after any positional value has been bound, or a "?"
  // after any name has been seen.
  if (named ? next_positional_ > 0 : named_seen_)
    fail("Cannot mix ? and :name placeholders in one statement");
  // check_param_count has matched the values to the `?` tokens, and backtracking rewinds the count.
  if (!named) return params->positional.at(next_positional_++);
  named_seen_ = true;
  // A linear search in which the first entry with the matching name wins; an unmatched name fails
  // at the placeholder's own position.
  for (const auto& [name, value] : params->named)
    if (name == t.value) return value;
  fail("No value supplied for parameter :{}", t.value);
}

void Parser::check_param_count() {
  // Counts the "?" tokens and returns early at the first named one, leaving named placeholders to
  // bind_placeholder. first_unfilled records the index of the placeholder one past the supplied
  // values: with 3 placeholders and 2 values it is the third.
  size_t given = params->positional.size(), placeholders = 0, first_unfilled = tokens.size();
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].kind != TokenKind::Placeholder) continue;
    if (!tokens[i].value.empty()) return;  // names, and names mixed with `?`, are judged where they stand
    if (placeholders++ == given) first_unfilled = i;
  }
  if (placeholders == given) return;
  // Moves the cursor so that mark_offset reports the first unfilled placeholder, or the end of the
  // query when there are too many values. For 3 placeholders and 2 values the message reads "Not
  // enough parameters: the statement has 3 placeholders but 2 parameters were given".
  pos = placeholders > given ? first_unfilled : tokens.size();
  fail("{} parameters: the statement has {} placeholder{} but {} parameter{} given",
       placeholders > given ? "Not enough" : "Too many", placeholders, placeholders == 1 ? "" : "s", given,
       given == 1 ? " was" : "s were");
}

SqlValue Parser::parse_value() {
  // Accepts exactly one token — a string, number, NULL or placeholder — so a signed number such as
  // -5 is refused here.
  const Token* t = peek();
  if (!t) fail("Expected value, got end of query");
  if (t->kind == TokenKind::Placeholder) return bind_placeholder();
  SqlValue v;
  if (t->kind == TokenKind::String)
    v.v = t->value;
  else if (t->kind == TokenKind::Number)
    v = number_literal(t->value);
  else if (t->kind == TokenKind::Keyword && t->value == "NULL")
    v.v = SqlValue::Null{};
  else
    fail("Expected value, got '{}'", t->raw);
  ++pos;
  return v;
}

std::vector<std::string> Parser::parse_ident_list() {
  // Reads at least one name, so an empty list fails at its first element.
  std::vector<std::string> names{parse_ident()};
  while (match_op(",")) names.push_back(parse_ident());
  return names;
}

// ---- statements

namespace {

// An unclosed quote is refused where it opens.
void check_quotes_closed(Parser& p) {
  // The tokens are scanned before any grammar runs, and pos is set to the quote so that
  // mark_offset points at where it opens. Two backticks at consecutive byte offsets are an empty
  // quoted name and get their own message.
  for (size_t i = 0; i < p.tokens.size(); ++i) {
    const Token& t = p.tokens[i];
    if (t.kind != TokenKind::Op || (t.value != "'" && t.value != "`")) continue;
    p.pos = i;
    if (t.value == "`" && i + 1 < p.tokens.size() && p.tokens[i + 1].value == "`" &&
        p.tokens[i + 1].offset == t.offset + 1)
      fail("Empty quoted name ``: a quoted name needs at least one character");
    if (t.value == "'") fail("Unterminated string: close it with ' (write '' or \\' for a quote inside)");
    fail("Unterminated quoted name: close it with `");
  }
}

Statement parse_statement(Parser& p) {
  // Quotes are checked before the empty test, so a statement made of one stray quote reports the
  // quote, not "Empty query".
  check_quotes_closed(p);
  if (p.tokens.empty()) fail("Empty query");
  const Token& first = p.tokens[0];
  std::string_view kw = first.kind == TokenKind::Keyword ? std::string_view(first.value) : std::string_view();
  if (kw == "SELECT" || kw == "WITH") {
    std::vector<CteClause> ctes;
    // A WITH statement parses its CTEs, then its SELECT, then attaches the CTEs to that outer
    // query. Only this branch calls expect_end here; the other parse_* functions end their own
    // statements.
    if (kw == "WITH") ctes = p.parse_ctes();
    SelectQuery q = p.parse_select();
    q.ctes = std::move(ctes);
    p.expect_end();
    return Statement{std::move(q)};
  }
  if (kw == "INSERT") return p.parse_insert();
  if (kw == "UPDATE") return p.parse_update();
  if (kw == "DELETE") return p.parse_delete();
  if (kw == "ALTER") return p.parse_alter();
  if (kw == "CREATE") return p.parse_create_view();
  if (kw == "DROP") return p.parse_drop_view();
  fail("Expected SELECT, INSERT, UPDATE, DELETE, ALTER, CREATE, or DROP, got '{}'", first.raw);
}

// Notes on a parse error where it happened: the token the parser stood at, counted in characters.
void mark_offset(Error& e, const Parser& p, std::string_view sql) {
  // Counts UTF-8 lead bytes (bytes not of the form 10xxxxxx) up to the byte offset of the current
  // token, or up to the end of the text when the cursor is past the last token. For "é = 1" with
  // the cursor at "=", the first 3 bytes hold 2 lead bytes, so the offset is 2.
  size_t bytes = p.pos < p.tokens.size() ? p.tokens[p.pos].offset : sql.size();
  size_t chars = 0;
  for (size_t i = 0; i < bytes && i < sql.size(); ++i)
    if ((static_cast<unsigned char>(sql[i]) & 0xC0) != 0x80) ++chars;
  // Keeps an offset that is already set, so a more precise position recorded before the catch is
  // not overwritten.
  if (!e.offset()) e.set_offset(chars);
}

}  // namespace

Statement parse_query(std::string_view sql, const QueryParams& params) {
  Parser p(tokenize(sql, true));
  p.params = &params;
  try {
    bool has_placeholder = std::any_of(p.tokens.begin(), p.tokens.end(),
                                       [](const Token& t) { return t.kind == TokenKind::Placeholder; });
    // A CREATE statement with any placeholder is refused before counting parameters.
    if (has_placeholder && !p.tokens.empty() && p.tokens[0].kind == TokenKind::Keyword &&
        p.tokens[0].value == "CREATE")
      fail("CREATE VIEW cannot take parameters: a view is stored as its SQL text");
    // The count is checked before parsing, so the positional values can be taken by index as
    // placeholders are met.
    p.check_param_count();
    return parse_statement(p);
  } catch (Error& e) {
    mark_offset(e, p, sql);
    throw;
  }
}

WhereClause parse_condition(std::string_view text) {
  // No parameters are attached to this parser, and the whole text must form a single condition.
  Parser p(tokenize(text));
  try {
    check_quotes_closed(p);
    if (p.tokens.empty()) fail("Empty condition");
    WhereClause w = p.parse_or_expr();
    p.expect_end();
    return w;
  } catch (Error& e) {
    mark_offset(e, p, text);
    throw;
  }
}

Statement parse_query(std::string_view sql) {
  // This overload attaches no parameters and runs no parameter count.
  Parser p(tokenize(sql));
  try {
    return parse_statement(p);
  } catch (Error& e) {
    mark_offset(e, p, sql);
    throw;
  }
}

Statement Parser::parse_insert() {
  expect_keyword("INSERT");
  expect_keyword("INTO");
  InsertQuery q;
  q.table = parse_ident();
  expect_op("(");
  q.columns = parse_ident_list();
  expect_op(")");
  expect_keyword("VALUES");
  expect_op("(");
  // A single row of values, each read by parse_value. The column and value counts are compared
  // only after both lists are complete, so a mismatch is reported at the closing parenthesis.
  q.values.push_back(parse_value());
  while (match_op(",")) q.values.push_back(parse_value());
  expect_op(")");
  if (q.columns.size() != q.values.size())
    fail("Column count ({}) does not match value count ({})", q.columns.size(), q.values.size());
  expect_end();
  return Statement{std::move(q)};
}

Statement Parser::parse_update() {
  expect_keyword("UPDATE");
  UpdateQuery q;
  q.table = parse_ident();
  expect_keyword("SET");
  // The do-while requires at least one assignment. A repeated column is kept as a separate entry,
  // in source order.
  do {
    std::string column = parse_ident();
    expect_op("=");
    q.assignments.emplace_back(std::move(column), parse_value());
  } while (match_op(","));
  if (match_keyword("WHERE")) q.where_clause = parse_or_expr();
  expect_end();
  return Statement{std::move(q)};
}

Statement Parser::parse_delete() {
  expect_keyword("DELETE");
  expect_keyword("FROM");
  DeleteQuery q;
  q.table = parse_ident();
  if (match_keyword("WHERE")) q.where_clause = parse_or_expr();
  // The delete mode is read after WHERE, so it must come last: "DELETE FROM t WHERE a = 1
  // CASCADE".
  if (match_keyword("CASCADE"))
    q.mode = DeleteMode::Cascade;
  else if (match_keyword("RESTRICT"))
    q.mode = DeleteMode::Restrict;
  expect_end();
  return Statement{std::move(q)};
}

Statement Parser::parse_alter() {
  expect_keyword("ALTER");
  expect_keyword("TABLE");
  std::string table = parse_ident();
  // The token after the table name is kept so that the final error can quote it. The pointer stays
  // valid because the token vector is never modified.
  const Token* t = peek();
  if (!t) fail("Expected RENAME, DROP, or MERGE after table name");
  if (match_keyword("RENAME")) {
    expect_keyword("FIELD");
    std::string old_name = parse_string_or_ident();
    expect_keyword("TO");
    std::string new_name = parse_string_or_ident();
    expect_end();
    return Statement{AlterRenameFieldQuery{std::move(table), std::move(old_name), std::move(new_name)}};
  }
  if (match_keyword("DROP")) {
    expect_keyword("FIELD");
    std::string field = parse_string_or_ident();
    expect_end();
    return Statement{AlterDropFieldQuery{std::move(table), std::move(field)}};
  }
  if (match_keyword("MERGE")) {
    expect_keyword("FIELDS");
    std::vector<std::string> sources{parse_string_or_ident()};
    while (match_op(",")) sources.push_back(parse_string_or_ident());
    expect_keyword("INTO");
    std::string into = parse_string_or_ident();
    expect_end();
    return Statement{AlterMergeFieldsQuery{std::move(table), std::move(sources), std::move(into)}};
  }
  fail("Expected RENAME, DROP, or MERGE, got '{}'", t->raw);
}

Statement Parser::parse_create_view() {
  expect_keyword("CREATE");
  expect_keyword("VIEW");
  std::string name = parse_ident();
  std::optional<std::vector<std::string>> columns;
  if (match_op("(")) {
    columns = parse_ident_list();
    expect_op(")");
  }
  expect_keyword("AS");
  // The byte offset of the first token after AS, or 0 when no token is there; in that case
  // parse_select fails next anyway.
  size_t query_offset = pos < tokens.size() ? tokens[pos].offset : 0;
  SelectQuery query = parse_select();
  expect_end();
  return Statement{
      Statement::CreateView{std::move(name), std::move(columns), std::move(query), query_offset}};
}

Statement Parser::parse_drop_view() {
  expect_keyword("DROP");
  expect_keyword("VIEW");
  std::string name = parse_ident();
  expect_end();
  return Statement{Statement::DropView{std::move(name)}};
}

// ---- SELECT

SelectQuery Parser::parse_select() {
  Nesting nesting(*this);
  SelectQuery q = parse_select_core();
  int h = height_;
  while (at_word("UNION") && (at_keyword("SELECT", 1) || at_word("ALL", 1))) {
    // Every part before the one being added must lack ORDER BY, LIMIT and OFFSET; only the final
    // core may carry them.
    const SelectQuery& last = q.unions.empty() ? q : *q.unions.back().query;
    if (last.order_by || last.limit || last.offset)
      fail("ORDER BY, LIMIT and OFFSET go after the last SELECT of a UNION");
    ++pos;
    bool all = at_word("ALL");
    if (all) ++pos;
    q.unions.push_back(UnionPart{all, parse_select_core()});
    // Each added union part raises the combined height by one level.
    h = node_height(std::max(h, height_));
  }
  // Reached when UNION is followed by something other than SELECT or ALL SELECT; the cursor is
  // moved past UNION and ALL so the error points at what follows.
  if (at_word("UNION")) {
    ++pos;
    if (at_word("ALL")) ++pos;
    fail("Expected SELECT after UNION");
  }
  if (!q.unions.empty()) {
    SelectQuery& last = *q.unions.back().query;
    // The final core's ORDER BY, LIMIT and OFFSET are moved to the combined query. For example,
    // "SELECT a FROM t UNION SELECT a FROM u ORDER BY a LIMIT 5" sorts and limits all rows, not
    // just u's.
    q.order_by = std::move(last.order_by);
    q.limit = last.limit;
    q.offset = last.offset;
    last.order_by.reset();
    last.limit.reset();
    last.offset.reset();
  }
  height_ = h;
  return q;
}

// DISTINCT is a word, not a keyword: it stays a column name where it is followed by what ends or extends a
// projection item (a comma, FROM, AS, an operator), as it always was.
bool Parser::at_distinct_modifier() const {
  if (!at_word("DISTINCT")) return false;
  const Token* next = peek(1);
  if (!next) return false;
  // A minus sign after DISTINCT opens a negated item: a column named DISTINCT would need quoting to be
  // subtracted from.
  if (next->kind == TokenKind::Op)
    return next->value == "(" || next->value == "-" || (next->value == "*" && at_keyword("FROM", 2));
  if (next->kind == TokenKind::Keyword) return next->value != "FROM" && next->value != "AS";
  return true;
}

SelectQuery Parser::parse_select_core() {
  Nesting nesting(*this);
  expect_keyword("SELECT");
  SelectQuery q;
  int h = 0;
  // Records the highest child subtree: call child() right after each sub-parse, while height_
  // still holds that child's height.
  auto child = [&] { h = std::max(h, height_); };
  if (at_distinct_modifier()) {
    ++pos;
    q.distinct = true;
  }
  if (match_op("*")) {
    q.columns.node = ColumnList::All{};
  } else {
    std::vector<SelectExpr> items;
    do {
      items.push_back(parse_select_expr());
      child();
    } while (match_op(","));
    q.columns.node = ColumnList::Named{std::move(items)};
  }
  expect_keyword("FROM");
  if (match_op("(")) {
    q.from_subquery = parse_select();
    child();
    expect_op(")");
    q.table = "_subquery";
  } else {
    q.table = parse_ident();
  }
  if (match_keyword("AS"))
    q.table_alias = parse_ident();
  else if (at_alias())
    q.table_alias = advance().value;
  // The clauses are read in a fixed order: list, FROM, alias, joins, WHERE, GROUP BY, HAVING,
  // ORDER BY, LIMIT, OFFSET; a clause out of that order is left for the caller's expect_end to
  // refuse.
  while (at_keyword("LEFT") || at_keyword("JOIN") ||
         ((at_word("INNER") || at_word("CROSS")) && at_keyword("JOIN", 1))) {
    JoinClause join;
    if (match_keyword("LEFT")) {
      // OUTER is an optional word, skipped only when JOIN follows it.
      if (at_word("OUTER") && at_keyword("JOIN", 1)) ++pos;
      expect_keyword("JOIN");
      join.join_type = JoinType::Left;
    } else if (at_word("CROSS")) {
      // Skips both CROSS and JOIN, which the loop condition has already checked.
      pos += 2;
      join.join_type = JoinType::Cross;
    } else {
      if (at_word("INNER")) ++pos;
      // Skips the JOIN keyword, after an optional INNER.
      ++pos;
    }
    // UNNEST is recognised only after CROSS JOIN and only when "(" follows; otherwise it is read
    // as a table name.
    if (join.join_type == JoinType::Cross && at_word("UNNEST") && at_op("(", 1)) {
      pos += 2;
      join.unnest = parse_additive();
      child();
      expect_op(")");
    } else {
      join.table = parse_ident();
    }
    if (match_keyword("AS"))
      join.alias = parse_ident();
    else if (at_alias())
      join.alias = advance().value;
    if (join.unnest && !join.alias) fail("UNNEST needs a name for its items: UNNEST(list) AS item");
    // Only a CROSS JOIN may omit ON, and then has_on is false; any other join requires ON.
    if (join.join_type == JoinType::Cross && !at_keyword("ON")) {
      join.has_on = false;
    } else {
      expect_keyword("ON");
      join.on = parse_or_expr();
      child();
    }
    q.joins.push_back(std::move(join));
  }
  if (match_keyword("WHERE")) {
    q.where_clause = parse_or_expr();
    child();
  }
  if (match_keyword("GROUP")) {
    expect_keyword("BY");
    // GROUP BY takes plain names only, never expressions.
    q.group_by = parse_ident_list();
  }
  if (match_keyword("HAVING")) {
    q.having = parse_or_expr();
    child();
  }
  if (match_keyword("ORDER")) {
    expect_keyword("BY");
    q.order_by = parse_order_by();
    child();
  }
  if (match_keyword("LIMIT")) {
    if (at_kind(TokenKind::Placeholder)) {
      SqlValue v = bind_placeholder();
      const int64_t* limit = v.get_if<int64_t>();
      // A bound LIMIT must be a non-negative int64; a double, string or NULL parameter is refused.
      // A literal LIMIT is a number token and is read by parse_int64.
      if (!limit || *limit < 0) fail("LIMIT parameter must be a non-negative integer");
      q.limit = *limit;
    } else {
      Token n = expect(TokenKind::Number);
      auto limit = parse_int64(n.value);
      if (!limit) fail("Invalid LIMIT value: {}", n.value);
      q.limit = *limit;
    }
  }
  // OFFSET is a word, not a keyword, so it starts a clause only when a placeholder or number
  // follows, as at_alias also assumes.
  if (at_word("OFFSET") && peek(1) && peek(1)->kind == TokenKind::Placeholder) {
    ++pos;
    SqlValue v = bind_placeholder();
    const int64_t* offset = v.get_if<int64_t>();
    if (!offset || *offset < 0) fail("OFFSET parameter must be a non-negative integer");
    q.offset = *offset;
  } else if (at_word("OFFSET") && peek(1) && peek(1)->kind == TokenKind::Number) {
    ++pos;
    Token m = advance();
    auto offset = parse_int64(m.value);
    if (!offset) fail("Invalid OFFSET value: {}", m.value);
    q.offset = *offset;
  }
  // The query node sits one level above its highest clause.
  height_ = node_height(h);
  return q;
}

SelectExpr Parser::parse_select_expr() {
  if (!peek()) fail("Expected column or aggregate, got end of query");
  // A bare identifier after the expression is taken as an alias without AS. Keywords are not
  // taken, so FROM still ends the item.
  Expr e = parse_additive();
  std::optional<std::string> alias;
  if (match_keyword("AS"))
    alias = parse_ident();
  else if (at_kind(TokenKind::Ident))
    alias = advance().value;
  // A plain aggregate becomes SelectExpr::Aggregate, its boxed argument expression moved out. An
  // aggregate with OVER was already turned into a WindowFunction by parse_aggregate_call, so it
  // falls through to the Expr case.
  if (auto a = std::get_if<Expr::Aggregate>(&e.node)) {
    std::optional<Expr> arg_expr;
    if (a->arg_expr) arg_expr = std::move(**a->arg_expr);
    return SelectExpr{SelectExpr::Aggregate{a->func, std::move(a->arg), std::move(arg_expr), std::move(alias),
                                            a->distinct}};
  }
  // Only an unaliased bare column becomes SelectExpr::Column; an aliased column becomes
  // SelectExpr::Expr so the alias is kept.
  if (auto c = std::get_if<Expr::Column>(&e.node); c && !alias)
    return SelectExpr{SelectExpr::Column{c->name}};
  return SelectExpr{SelectExpr::Expr{std::move(e), std::move(alias)}};
}

std::vector<CteClause> Parser::parse_ctes() {
  expect_keyword("WITH");
  std::vector<CteClause> ctes;
  // Each CTE's body is a full SELECT, unions included, parsed through parse_select so that nesting
  // is counted.
  do {
    std::string name = parse_ident();
    expect_keyword("AS");
    expect_op("(");
    SelectQuery query = parse_select();
    expect_op(")");
    ctes.push_back({std::move(name), std::move(query)});
  } while (match_op(","));
  return ctes;
}

std::vector<OrderSpec> Parser::parse_order_by() {
  std::vector<OrderSpec> specs;
  int h = 0;
  do {
    specs.push_back(parse_order_spec());
    // The list's height is that of its highest item; the list itself adds no level.
    h = std::max(h, height_);
  } while (match_op(","));
  height_ = h;
  return specs;
}

OrderSpec Parser::parse_order_spec() {
  OrderSpec order;
  order.expr = parse_additive();
  // column is filled only for a bare column, so ordering by an expression leaves it empty while
  // expr holds the tree.
  if (auto c = order.expr->get_if<Expr::Column>()) order.column = c->name;
  if (match_keyword("DESC"))
    order.descending = true;
  else
    match_keyword("ASC");
  return order;
}

// ---- conditions

WhereClause Parser::parse_or_expr() {
  return parse_bool_chain("OR", LogicalOp::Or, &Parser::parse_and_expr);
}

WhereClause Parser::parse_and_expr() {
  return parse_bool_chain("AND", LogicalOp::And, &Parser::parse_comparison);
}

WhereClause Parser::parse_bool_chain(std::string_view keyword, LogicalOp op,
                                     WhereClause (Parser::*operand)()) {
  // The chain is built left-nested: "a OR b OR c" becomes ((a OR b) OR c), and each link adds a
  // level through node_height.
  WhereClause left = (this->*operand)();
  int h = height_;
  while (match_keyword(keyword)) {
    WhereClause right = (this->*operand)();
    h = node_height(std::max(h, height_));
    left = WhereClause{BoolOp{op, std::move(left), std::move(right)}};
  }
  height_ = h;
  return left;
}

WhereClause Parser::parse_comparison() {
  Nesting nesting(*this);
  // NOT binds looser than a comparison and tighter than AND, as in SQL: NOT a = 1 AND b = 2 negates a = 1.
  if (match_keyword("NOT")) {
    Comparison c;
    c.op = CompareOp::Not;
    // Recursive, so "NOT NOT a = 1" nests two Not comparisons, each one level above the last.
    c.negated = parse_comparison();
    height_ = node_height(height_);
    return WhereClause{std::move(c)};
  }
  if (at_word("EXISTS") && at_op("(", 1) && at_keyword("SELECT", 2)) {
    pos += 2;
    Comparison c;
    c.op = CompareOp::Exists;
    c.right_expr = Expr{Expr::Subquery{parse_select()}};
    // Counts two levels above the subquery: one for the Subquery expression and one for the
    // comparison.
    height_ = node_height(node_height(height_));
    expect_op(")");
    return WhereClause{std::move(c)};
  }
  // A "(" may open a condition, "(a = 1 OR b = 2)", or an expression, "(a + b) > 3": try the condition
  // first, and on any failure read the same tokens again as an expression.
  if (at_op("(") && !paren_condition_fails_[pos]) {
    size_t start = pos++, bound = next_positional_;
    try {
      WhereClause inner = parse_or_expr();
      // The condition reading wins only if a ")" follows it. "(a + b) > 3" fails inside, at the
      // ")" where a comparison operator was expected, and so falls back.
      if (match_op(")")) return inner;
    } catch (const TooDeep&) {
      throw;
    } catch (const Error&) {
    }
    // Records the failure, rewinds the cursor and resets the positional counter, so placeholders
    // consumed by the failed attempt are bound again from the same values.
    paren_condition_fails_[start] = true;
    pos = start;
    next_positional_ = bound;
  }

  Comparison c;
  Expr left = parse_additive();
  int h = height_;
  if (auto col = left.get_if<Expr::Column>()) c.column = col->name;
  const Token* t = peek();
  std::optional<CompareOp> op = t && t->kind == TokenKind::Op ? compare_op_named(t->value) : std::nullopt;
  if (op) {
    ++pos;
    c.op = *op;
    Expr right = parse_additive();
    h = std::max(h, height_);
    // value is copied only when the right side is a literal, including a bound placeholder or a
    // negated number folded into a literal; right_expr is kept either way.
    if (auto lit = right.get_if<Expr::Literal>()) c.value = lit->value;
    c.right_expr = std::move(right);
  } else if (match_keyword("LIKE")) {
    c.op = CompareOp::Like;
    // The LIKE pattern must be a single literal or placeholder, read by parse_value.
    c.value = parse_value();
  } else if (at_keyword("NOT") && (at_keyword("IN", 1) || at_word("BETWEEN", 1))) {
    ++pos;
    if (at_word("BETWEEN")) {
      ++pos;
      return parse_between(std::move(left), h, true);
    }
    ++pos;
    parse_in_list(c, h);
    c.op = CompareOp::NotIn;
  } else if (match_keyword("NOT")) {
    if (!match_keyword("LIKE")) fail("Expected LIKE after NOT");
    c.op = CompareOp::NotLike;
    c.value = parse_value();
  } else if (match_keyword("IS")) {
    // NULL is required after IS or IS NOT; IS with any other value is refused.
    c.op = match_keyword("NOT") ? CompareOp::IsNotNull : CompareOp::IsNull;
    expect_keyword("NULL");
  } else if (at_word("BETWEEN")) {
    ++pos;
    return parse_between(std::move(left), h, false);
  } else if (match_keyword("IN")) {
    c.op = CompareOp::In;
    parse_in_list(c, h);
  } else {
    // The message quotes the left side through display_name, for example "Expected operator after
    // 'a + b', got 'end'".
    fail("Expected operator after '{}', got '{}'", display_name(left), t ? t->raw : "end");
  }
  c.left_expr = std::move(left);
  height_ = node_height(h);
  return WhereClause{std::move(c)};
}

// The right side of IN: a parenthesised subquery or list of literals, or (for membership in a list field) a
// column name.
void Parser::parse_in_list(Comparison& c, int& h) {
  // A name not followed by "(" is a column holding a list, for example "x IN tags"; it is stored
  // as right_expr with no value.
  if (at_kind(TokenKind::Ident) && !at_op("(", 1)) {
    c.right_expr = Expr{Expr::Column{advance().value}};
    return;
  }
  expect_op("(");
  {
    if (at_keyword("SELECT")) {
      SelectQuery sub = parse_select();
      // items() is empty for "SELECT *", so a star subquery passes this check.
      if (sub.columns.items().size() > 1)
        fail("IN (SELECT ...) compares with one column, but the subquery selects {}: keep one",
             sub.columns.items().size());
      c.right_expr = Expr{Expr::Subquery{std::move(sub)}};
      // The Subquery expression adds one level over the inner query.
      h = std::max(h, node_height(height_));
    } else {
      SqlValue::List items{parse_value()};
      while (match_op(",")) items.push_back(parse_value());
      c.value = SqlValue{std::move(items)};
    }
    expect_op(")");
  }
}

// x BETWEEN a AND b reads as x >= a AND x <= b; NOT BETWEEN as x < a OR x > b.
WhereClause Parser::parse_between(Expr left, int h, bool negated) {
  // The left side is copied into both comparisons. For example "x NOT BETWEEN 1 AND 5" becomes x <
  // 1 OR x > 5; the two comparisons and the BoolOp add two levels.
  Expr low = parse_additive();
  h = std::max(h, height_);
  expect_keyword("AND");
  Expr high = parse_additive();
  h = std::max(h, height_);
  auto compare = [&](CompareOp op, Expr right) {
    Comparison c;
    if (auto col = left.get_if<Expr::Column>()) c.column = col->name;
    c.op = op;
    if (auto lit = right.get_if<Expr::Literal>()) c.value = lit->value;
    c.left_expr = left;
    c.right_expr = std::move(right);
    return WhereClause{std::move(c)};
  };
  WhereClause lower = compare(negated ? CompareOp::Lt : CompareOp::GtEq, std::move(low));
  WhereClause upper = compare(negated ? CompareOp::Gt : CompareOp::LtEq, std::move(high));
  height_ = node_height(node_height(h));
  return WhereClause{BoolOp{negated ? LogicalOp::Or : LogicalOp::And, std::move(lower), std::move(upper)}};
}

// ---- expressions

Expr Parser::parse_additive() {
  // Left-associative: "a - b - c" builds ((a - b) - c). A "+" or "-" followed by INTERVAL builds a
  // DateAdd instead of a BinaryOp.
  Expr left = parse_multiplicative();
  int h = height_;
  while (at_op("+") || at_op("-")) {
    bool minus = advance().value == "-";
    if (match_keyword("INTERVAL")) {
      Expr days = parse_multiplicative();
      int days_height = height_;
      // Either DAY or DAYS closes the interval; "d - INTERVAL 3 DAY" gives DateAdd(d, -(3)), with
      // the minus wrapped around the days expression and not folded into it.
      if (!match_keyword("DAY") && !match_keyword("DAYS")) fail("Expected DAY after INTERVAL value");
      if (minus) {
        days = Expr{Expr::UnaryMinus{std::move(days)}};
        days_height = node_height(days_height);
      }
      h = node_height(std::max(h, days_height));
      left = Expr{Expr::DateAdd{std::move(left), std::move(days)}};
    } else {
      Expr right = parse_multiplicative();
      h = node_height(std::max(h, height_));
      left = Expr{Expr::BinaryOp{std::move(left), minus ? ArithOp::Sub : ArithOp::Add, std::move(right)}};
    }
  }
  height_ = h;
  return left;
}

Expr Parser::parse_multiplicative() {
  Expr left = parse_unary();
  int h = height_;
  // Binds tighter than parse_additive: "a + b * c" reads as a + (b * c).
  while (at_op("*") || at_op("/") || at_op("%")) {
    std::string op = advance().value;
    Expr right = parse_unary();
    h = node_height(std::max(h, height_));
    ArithOp arith = op == "*" ? ArithOp::Mul : op == "/" ? ArithOp::Div : ArithOp::Mod;
    left = Expr{Expr::BinaryOp{std::move(left), arith, std::move(right)}};
  }
  height_ = h;
  return left;
}

Expr Parser::parse_unary() {
  // Takes only one leading minus, applied to an atom, so "-a * b" reads as (-a) * b.
  if (!match_op("-")) return parse_atom();
  Expr operand = parse_atom();
  if (auto lit = std::get_if<Expr::Literal>(&operand.node)) {
    // Negated through unsigned arithmetic: the most negative integer has no positive literal to come from.
    if (auto i = std::get_if<int64_t>(&lit->value.v)) {
      *i = static_cast<int64_t>(0 - static_cast<uint64_t>(*i));
      return operand;
    }
    if (auto d = std::get_if<double>(&lit->value.v)) {
      *d = -*d;
      return operand;
    }
  }
  height_ = node_height(height_);
  return Expr{Expr::UnaryMinus{std::move(operand)}};
}

Expr Parser::parse_atom() {
  Nesting nesting(*this);
  const Token* t = peek();
  if (!t) fail("Expected expression, got end of query");
  // A name followed by "(" is tried as a window function, then an aggregate, then a scalar
  // function. Keyword tokens may name window functions and aggregates, but scalar functions must
  // be unquoted identifiers.
  if (at_op("(", 1)) {
    std::string name = function_name(t->value);
    if (auto f = window_function_named(name)) return parse_window_call(*f);
    if (auto f = aggregate_named(name)) return parse_aggregate_call(*f);
    if (t->kind == TokenKind::Ident && !t->raw.starts_with('`'))
      if (const FunctionArity* f = scalar_function_named(name))
        return parse_function_call(std::string(f->name), f->min_args, f->max_args);
  }
  if (at_op("(")) {
    ++pos;
    if (at_keyword("SELECT")) {
      Expr sub{Expr::Subquery{parse_select()}};
      height_ = node_height(height_);
      expect_op(")");
      return sub;
    }
    // A parenthesised expression returns its inner tree directly, so parentheses add no node and
    // no level.
    Expr inner = parse_additive();
    expect_op(")");
    return inner;
  }
  if (t->kind == TokenKind::Keyword) {
    if (t->value == "CASE") return parse_case_expr();
    if (t->value == "DATEDIFF") return parse_date_diff();
  }
  Expr leaf;
  if (t->kind == TokenKind::Ident)
    leaf.node = Expr::Column{t->value};
  else if (t->kind == TokenKind::Number)
    leaf.node = Expr::Literal{number_literal(t->value)};
  else if (t->kind == TokenKind::String)
    leaf.node = Expr::Literal{SqlValue{t->value}};
  else if (t->kind == TokenKind::Placeholder) {
    // bind_placeholder has already moved past the token, so this branch returns before the shared
    // ++pos below.
    leaf.node = Expr::Literal{bind_placeholder()};
    height_ = node_height(0);
    return leaf;
  } else if (at_keyword("NULL"))
    leaf.node = Expr::Literal{SqlValue{SqlValue::Null{}}};
  else if (at_keyword("CURRENT_DATE"))
    leaf.node = Expr::CurrentDate{};
  else if (at_keyword("CURRENT_TIMESTAMP"))
    leaf.node = Expr::CurrentTimestamp{};
  else if (t->kind == TokenKind::Keyword && !is_reserved_keyword(t->value))
    leaf.node = Expr::Column{t->value};
  else
    fail("Expected expression, got '{}'", t->raw);
  ++pos;
  height_ = node_height(0);
  return leaf;
}

// The name of a call, then its parenthesised arguments; `h` gets the height of the highest argument.
std::vector<Expr> Parser::parse_call_args(int& h) {
  // Skips the function name; the caller has seen "(" after it. An empty argument list is allowed
  // here and left to the caller's arity check.
  ++pos;
  expect_op("(");
  std::vector<Expr> args;
  h = 0;
  if (!at_op(")")) {
    do {
      args.push_back(parse_additive());
      h = std::max(h, height_);
    } while (match_op(","));
  }
  expect_op(")");
  return args;
}

Expr Parser::parse_window_call(WindowFunc func) {
  int h = 0;
  std::string name(window_func_name(func));
  std::vector<Expr> args = parse_call_args(h);
  auto literal_int = [&](size_t i) -> const int64_t* {
    const auto* lit = args[i].get_if<Expr::Literal>();
    return lit ? lit->value.get_if<int64_t>() : nullptr;
  };
  switch (func) {
    case WindowFunc::RowNumber:
    case WindowFunc::Rank:
    case WindowFunc::DenseRank:
      if (!args.empty()) fail("{}() takes no arguments, got {}", name, args.size());
      break;
    case WindowFunc::FirstValue:
    case WindowFunc::LastValue:
      if (args.size() != 1) fail("{} takes 1 argument, got {}", name, args.size());
      break;
    case WindowFunc::Lag:
    case WindowFunc::Lead:
      if (args.empty() || args.size() > 2) fail("{} takes 1 to 2 arguments, got {}", name, args.size());
      // Only an int64 literal is required, so a negative offset folded by parse_unary, such as
      // LAG(x, -1), passes this check.
      if (args.size() == 2 && !literal_int(1))
        fail("{}'s offset must be a whole number, got {}", name, display_name(args[1]));
      break;
    case WindowFunc::Ntile:
      if (args.size() != 1) fail("NTILE takes 1 argument, got {}", args.size());
      // The bucket count must be a literal greater than zero: NTILE(0) and NTILE(n) with a column
      // n are both refused.
      if (const int64_t* n = literal_int(0); !n || *n <= 0)
        fail("NTILE takes a positive whole number of buckets, got {}", display_name(args[0]));
      break;
    default:
      break;
  }
  expect_keyword("OVER");
  WindowSpec window = parse_window_spec();
  height_ = node_height(std::max(h, height_));
  return Expr{Expr::WindowFunction{func, std::move(args), std::move(window)}};
}

Expr Parser::parse_aggregate_call(AggFunc func) {
  ++pos;
  expect_op("(");
  Expr::Aggregate agg{func, "*", std::nullopt};
  int h = 0;
  // DISTINCT followed by ")" or an operator is a column of that name, as it always was.
  const Token* after = peek(1);
  // Examples: COUNT(DISTINCT x) and COUNT(DISTINCT (a)) are distinct aggregates, COUNT(DISTINCT)
  // and COUNT(DISTINCT + 1) use a column named DISTINCT, and COUNT(DISTINCT CASE …) is distinct
  // because CASE is exempted.
  if (at_word("DISTINCT") && after && (after->kind != TokenKind::Op || after->value == "(") &&
      !(after->kind == TokenKind::Keyword && is_reserved_keyword(after->value) && after->value != "CASE" &&
        after->value != "DATEDIFF" && after->value != "CURRENT_DATE" &&
        after->value != "CURRENT_TIMESTAMP")) {
    ++pos;
    Expr arg = parse_additive();
    h = height_;
    agg.distinct = true;
    agg.arg = "DISTINCT " + display_name(arg);
    agg.arg_expr = std::move(arg);
  } else if (!match_op("*")) {
    Expr arg = parse_additive();
    h = height_;
    // A bare column is kept by name only, with no arg_expr; any other argument stores both its
    // display text and its tree.
    if (auto c = arg.get_if<Expr::Column>()) {
      agg.arg = c->name;
    } else {
      agg.arg = display_name(arg);
      agg.arg_expr = std::move(arg);
    }
  }
  expect_op(")");
  // With OVER the aggregate becomes a window function of the same position in WindowFunc. Its
  // single argument is the expression or the column, and COUNT(*) gets no arguments.
  if (match_keyword("OVER")) {
    WindowSpec window = parse_window_spec();
    height_ = node_height(std::max(h, height_));
    std::vector<Expr> args;
    if (agg.arg_expr)
      args.push_back(std::move(**agg.arg_expr));
    else if (agg.arg != "*")
      args.push_back(Expr{Expr::Column{agg.arg}});
    return Expr{Expr::WindowFunction{window_func_of(func), std::move(args), std::move(window)}};
  }
  height_ = node_height(h);
  return Expr{std::move(agg)};
}

Expr Parser::parse_function_call(std::string name, size_t min_args, size_t max_args) {
  int h = 0;
  std::vector<Expr> args = parse_call_args(h);
  // The message depends on whether the bounds differ: "ABS takes 1 argument, got 2" against "ROUND
  // takes 1 to 2 arguments, got 3".
  if (args.size() < min_args || args.size() > max_args) {
    if (min_args == max_args)
      fail("{} takes {} argument{}, got {}", name, min_args, min_args == 1 ? "" : "s", args.size());
    fail("{} takes {} to {} arguments, got {}", name, min_args, max_args, args.size());
  }
  height_ = node_height(h);
  return Expr{Expr::Function{std::move(name), std::move(args)}};
}

Expr Parser::parse_case_expr() {
  expect_keyword("CASE");
  Expr::Case c;
  int h = 0;
  // Each WHEN takes a full condition, not a value to compare, and the check after the loop
  // requires at least one WHEN.
  while (match_keyword("WHEN")) {
    WhereClause condition = parse_or_expr();
    h = std::max(h, height_);
    expect_keyword("THEN");
    Expr result = parse_additive();
    h = std::max(h, height_);
    c.whens.push_back({std::move(condition), std::move(result)});
  }
  if (c.whens.empty()) fail("CASE requires at least one WHEN clause");
  if (match_keyword("ELSE")) {
    c.else_expr = parse_additive();
    h = std::max(h, height_);
  }
  expect_keyword("END");
  height_ = node_height(h);
  return Expr{std::move(c)};
}

Expr Parser::parse_date_diff() {
  ++pos;
  expect_op("(");
  // Exactly two arguments, separated by a comma, with no arity table entry.
  Expr left = parse_additive();
  int h = height_;
  expect_op(",");
  Expr right = parse_additive();
  expect_op(")");
  height_ = node_height(std::max(h, height_));
  return Expr{Expr::DateDiff{std::move(left), std::move(right)}};
}

WindowSpec Parser::parse_window_spec() {
  expect_op("(");
  WindowSpec window;
  int h = 0;
  // Both clauses are optional, so "OVER ()" gives an empty spec. PARTITION BY takes names only,
  // while ORDER BY takes expressions.
  if (match_keyword("PARTITION")) {
    expect_keyword("BY");
    window.partition_by = parse_ident_list();
  }
  if (match_keyword("ORDER")) {
    expect_keyword("BY");
    window.order_by = parse_order_by();
    h = height_;
  }
  expect_op(")");
  // Only ORDER BY contributes height; a window with none leaves height_ at 0.
  height_ = h;
  return window;
}

namespace {
// Removes every leading repetition of `prefix`.
std::string_view strip_repeated(std::string_view s, std::string_view prefix) {
  // Without this guard an empty prefix would loop forever, since every string starts with the
  // empty string.
  if (prefix.empty()) return s;
  while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

}  // namespace

std::string view_query_text(std::string_view sql, const std::string& view_name) {
  // Each word is stripped by exact spelling, upper or lower case only, along with any repetitions.
  // For example "CREATE VIEW v AS SELECT a FROM t" with name v gives "SELECT a FROM t".
  std::string_view s = trim_start(strip_repeated(strip_repeated(sql, "CREATE"), "create"));
  s = trim_start(strip_repeated(strip_repeated(s, "VIEW"), "view"));
  s = trim_start(strip_repeated(s, view_name));
  // Only one AS is removed, then the rest is trimmed on both sides.
  if (s.starts_with("AS") || s.starts_with("as")) s.remove_prefix(2);
  return std::string(trim(s));
}

}  // namespace vesk::sql
