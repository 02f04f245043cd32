// The SQL parser: recursive descent over the token list, one statement per text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/sql/ast.hpp"
#include "vesk/sql/tokenizer.hpp"

namespace vesk::sql {

// Nesting bounds that keep the parser, and every later walk over the tree, well inside the stack:
// grammar functions entered within one another (parentheses, subqueries, CASE, calls) ...
inline constexpr int MAX_PARSE_DEPTH = 200;
// ... and the height of the resulting tree, which long operator chains also raise (a OR b OR c nests left).
inline constexpr int MAX_TREE_HEIGHT = 1000;

// Parses one statement; every failure is an Error of kind QueryParse.
Statement parse_query(std::string_view sql);

// Values for the placeholders of one statement: `?` takes `positional` in order, `:name` the value of that
// name in `named`. A bound value becomes a literal of the tree; it is never spliced into the SQL text.
struct QueryParams {
  std::vector<SqlValue> positional;
  std::vector<std::pair<std::string, SqlValue>> named;
};

// As above with placeholders read and bound: a statement uses one style, every positional value and every
// named placeholder must find its counterpart, and CREATE VIEW takes none (a view is stored as text).
Statement parse_query(std::string_view sql, const QueryParams& params);

// A condition alone, as written after WHERE (a row filter given as text): anything after it is an error.
WhereClause parse_condition(std::string_view text);

// The cursor over a token list and the grammar functions reading from it. Every function reads from the
// current token and leaves `pos` after what it consumed; a failure throws and ends the parse.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens);

  const std::vector<Token> tokens;
  size_t pos = 0;  // index of the next unread token; messages report positions as this index (the error's
                   // offset() gives the place in characters)
  const QueryParams* params = nullptr;  // set when the tokens may hold placeholders

  // The value bound to the placeholder at `pos`, which it consumes.
  SqlValue bind_placeholder();
  // Fails unless the `?` placeholders and the positional values are as many (before reading starts, so
  // the message can count both); the error points at the first placeholder without a value.
  void check_param_count();

  // Primitive readers.
  Token advance();
  Token expect(TokenKind kind, std::optional<std::string_view> value = std::nullopt);
  void expect_end();
  bool match_keyword(std::string_view word);
  std::string parse_ident();
  std::string parse_string_or_ident();
  SqlValue parse_value();

  // SELECT, conditions and expressions.
  SelectQuery parse_select();
  std::vector<CteClause> parse_ctes();
  WhereClause parse_or_expr();
  Expr parse_additive();

  // Statements that change data or schema; each checks that nothing follows.
  Statement parse_insert();
  Statement parse_update();
  Statement parse_delete();
  Statement parse_alter();
  Statement parse_create_view();
  Statement parse_drop_view();

 private:
  class Nesting;

  const Token* peek(size_t ahead = 0) const;
  bool at_keyword(std::string_view word, size_t ahead = 0) const;
  bool at_op(std::string_view op, size_t ahead = 0) const;
  bool at_kind(TokenKind kind) const;
  // An unquoted identifier spelling `upper` in any case: the words (DISTINCT, UNION, BETWEEN, ...) that
  // are read by their place, so that columns named by them keep working.
  bool at_word(std::string_view upper, size_t ahead = 0) const;
  bool at_alias() const;
  bool at_distinct_modifier() const;
  bool match_op(std::string_view op);
  void expect_keyword(std::string_view word);
  void expect_op(std::string_view op);
  std::vector<std::string> parse_ident_list();

  SelectQuery parse_select_core();
  SelectExpr parse_select_expr();
  std::vector<OrderSpec> parse_order_by();
  OrderSpec parse_order_spec();
  WhereClause parse_and_expr();
  WhereClause parse_comparison();
  void parse_in_list(Comparison& c, int& h);
  WhereClause parse_between(Expr left, int h, bool negated);
  WhereClause parse_bool_chain(std::string_view keyword, LogicalOp op, WhereClause (Parser::*operand)());
  Expr parse_multiplicative();
  Expr parse_unary();
  Expr parse_atom();
  std::vector<Expr> parse_call_args(int& h);
  Expr parse_window_call(WindowFunc func);
  Expr parse_aggregate_call(AggFunc func);
  Expr parse_function_call(std::string name, size_t min_args, size_t max_args);
  Expr parse_case_expr();
  Expr parse_date_diff();
  WindowSpec parse_window_spec();

  // The height of a node over children whose greatest height is `max_child`; rejects a tree too high.
  int node_height(int max_child) const;

  size_t next_positional_ = 0;  // the positional value the next `?` takes
  bool named_seen_ = false;
  int depth_ = 0;   // grammar functions currently entered within one another
  int height_ = 0;  // height of the subtree the last grammar function returned
  // Positions where reading a parenthesised condition is known to fail; without this, nested
  // parentheses would be read again for each enclosing attempt, exponentially often.
  std::vector<bool> paren_condition_fails_;
};

// The text a parsed CREATE VIEW shows as its query: the statement after "CREATE VIEW name AS" when those
// words are written in upper or lower case, the rest of the text otherwise. It is a display text only; the
// SELECT a view saves is cut at the offset the parser records.
std::string view_query_text(std::string_view sql, const std::string& view_name);

}  // namespace vesk::sql
