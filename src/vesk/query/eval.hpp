// One row at a time: expressions and conditions evaluated over a row, never failing (NULL or false where
// nothing fits), with LIKE patterns compiled once per query in an EvalContext.
#pragma once

#include <array>
#include <compare>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "vesk/format/model.hpp"
#include "vesk/sql/ast.hpp"

namespace vesk {

class LikePattern;
class InSet;

// Per-query evaluation state: compiles each LIKE pattern once, however many rows it meets. Not shared
// between threads.
class EvalContext {
 public:
  EvalContext();
  ~EvalContext();
  EvalContext(const EvalContext&) = delete;
  EvalContext& operator=(const EvalContext&) = delete;

  // The compiled form of a LIKE pattern; null when it does not compile.
  LikePattern* like_pattern(const std::string& pattern);
  // A hash set over a long IN list, built once per list (the list must outlive the context); null for a
  // short list, which a loop tests as fast.
  InSet* in_set(const sql::SqlValue::List& items);
  // The cell of a row under exactly `name`, as Row::get finds it, with the slot each name was last found
  // in tried first: rows met one after another mostly share a shape, and a check of one name is cheaper
  // than a lookup. `name` should be one kept by the query, which is what the hint is remembered by.
  const Value* cell(const Row& row, const std::string& name);

 private:
  struct SlotHint {
    const std::string* name = nullptr;
    size_t slot = 0;
  };
  std::array<SlotHint, 64> slot_hints_{};
  std::unordered_map<std::string, std::unique_ptr<LikePattern>> like_cache_;
  std::unordered_map<const void*, std::unique_ptr<InSet>> in_cache_;
};

// Expression value over one row; never fails (NULL where nothing fits).
Value evaluate_expr(const sql::Expr& expr, const Row& row, EvalContext& ctx);
Value evaluate_expr(const sql::Expr& expr, const Row& row);

// Condition over one row; never fails (false where nothing fits).
bool evaluate(const sql::WhereClause& where, const Row& row, EvalContext& ctx);
bool evaluate(const sql::WhereClause& where, const Row& row);
bool evaluate_comparison(const sql::Comparison& cmp, const Row& row, EvalContext& ctx);

// Steers a query literal toward the kind of the row value it meets.
Value coerce_sql_to_value(const sql::SqlValue& literal, Value::Kind target);
std::partial_ordering compare_values(const Value& row_value, const sql::SqlValue& literal);
bool eq_match(const Value& row_value, const sql::SqlValue& literal);
// One item of an IN list against a value: as eq_match, or equal as = compares them, so that IN (a, b) and
// = a OR = b agree. A list value matches an item it holds.
bool in_item_matches(const Value& value, const sql::SqlValue& item);
bool like_match(const Value& row_value, const sql::SqlValue& pattern, EvalContext& ctx);
bool like_match(const Value& row_value, const sql::SqlValue& pattern);
// The regular-expression form of a LIKE match alone, which the literal matcher must agree with (tests).
bool like_match_by_regex(std::string_view text, const std::string& pattern);

// The cell a column name reads: the exact key first; otherwise the first dotted prefix naming a dict
// decides (NULL when the dict lacks the rest). Null when nothing is found.
const Value* read_column(const Row& row, const std::string& name);
const Value* read_column(const Row& row, const std::string& name, EvalContext& ctx);

// The value a plain literal stands for (lists and NULL give Null).
Value sql_literal_value(const sql::SqlValue& literal);

// The row key a window function's value is kept under while a query runs: the node itself, since windows
// that read alike (ROW_NUMBER() over different windows) differ.
std::string window_key(const sql::Expr& window);

// Arithmetic of two evaluated operands, shared by row and group evaluation.
Value apply_arith(sql::ArithOp op, const Value& left, const Value& right);
Value negate(const Value& v);

}  // namespace vesk
