// One row at a time: expressions and conditions evaluated over a row, never failing (NULL or false where
// nothing fits), with LIKE patterns compiled once per query in an EvalContext.
#pragma once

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

 private:
  std::unordered_map<std::string, std::unique_ptr<LikePattern>> like_cache_;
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
bool like_match(const Value& row_value, const sql::SqlValue& pattern, EvalContext& ctx);
bool like_match(const Value& row_value, const sql::SqlValue& pattern);

// The value a plain literal stands for (lists and NULL give Null).
Value sql_literal_value(const sql::SqlValue& literal);

// Arithmetic of two evaluated operands, shared by row and group evaluation.
Value apply_arith(sql::ArithOp op, const Value& left, const Value& right);
Value negate(const Value& v);

}  // namespace vesk
