// The SELECT pipeline over rows already gathered: WHERE, grouping and aggregates, HAVING, windows, ORDER BY,
// LIMIT and projection; also the sort keys and aggregates the other stages share.
#pragma once

#include <compare>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vesk/format/model.hpp"
#include "vesk/format/schema.hpp"
#include "vesk/query/eval.hpp"
#include "vesk/sql/ast.hpp"

namespace vesk {

// Rows and their column names; every row holds exactly the columns, but for those its reader said it
// would not read (`ColumnsRead`), which a row may lack.
struct SelectResult {
  std::vector<Row> rows;
  std::vector<std::string> columns;
};

// The result columns the reader of a nested query (a FROM subquery, a UNION part, a WITH item) can read,
// lower-cased; none: every one. The pipeline leaves the others out of the rows where that cannot change
// which rows come out (not under DISTINCT), computing none of them, so that a COUNT(*) over a subquery
// makes rows without cells. `columns` still names every column, for the reader's names to resolve against.
using ColumnsRead = std::optional<std::set<std::string>>;

// Runs a SELECT over rows already gathered: a FROM subquery first, then WHERE, grouping, HAVING,
// windows, ORDER BY, LIMIT and projection. Throws QueryExecution for duplicate output names and for
// SELECT * in a grouped query.
SelectResult execute_query(const sql::SelectQuery& query, const std::vector<Row>& rows,
                           const ColumnsRead& read = std::nullopt);
// The same over the rows of one table typed by `schema`: SELECT * shows its columns in the schema's order
// (`ordered_columns`), so that the header does not depend on which file comes first.
SelectResult execute_query(const sql::SelectQuery& query, const std::vector<Row>& rows, const Schema& schema,
                           const ColumnsRead& read = std::nullopt);
// The same without the FROM subquery step: `rows` are the query's input as they are.
SelectResult execute_inner(const sql::SelectQuery& query, const std::vector<Row>& rows,
                           const ColumnsRead& read = std::nullopt);

// `distinct` counts each value once (by kind and text).
Value compute_aggregate(sql::AggFunc func, const std::string& arg, const sql::Expr* arg_expr,
                        const std::vector<const Row*>& rows, EvalContext& ctx, bool distinct = false);
Value evaluate_agg_expr(const sql::Expr& expr, const std::vector<const Row*>& rows, EvalContext& ctx);

// The value an ORDER BY spec sorts a row by: its expression, else its column (NULL when missing).
Value sort_value(const sql::OrderSpec& spec, const Row& row, EvalContext& ctx);
// One spec's comparison of two sort values: NULL sorts after every value ascending, before descending;
// unordered counts as equal.
std::weak_ordering compare_sort_values(const Value& a, const Value& b, bool descending);

// Each row's ORDER BY values, computed once before a sort rather than at every comparison: a column's value
// is read where the row holds it, an expression's value is kept here. The rows must not change while the
// keys are in use.
class SortKeys {
 public:
  SortKeys(const std::vector<Row>& rows, const std::vector<sql::OrderSpec>& specs, EvalContext& ctx);
  SortKeys(const std::vector<const Row*>& rows, const std::vector<sql::OrderSpec>& specs, EvalContext& ctx);

  // Two rows by the specs in turn; equivalent when they tie on every one.
  std::weak_ordering compare(size_t x, size_t y) const;
  // Whether two rows hold structurally equal values for every spec (peers of a window).
  bool same(size_t x, size_t y) const;
  // Whether every spec's values are of one ordered family (NULLs aside), so that compare is a strict weak
  // order and any correct sort gives the one stable order; mixed kinds compare by text beside numbers and
  // NaN is unordered, where only the stable sort's own sequence of comparisons defines the result.
  bool totally_ordered() const { return totally_ordered_; }
  // Asks for a row's values ahead of its comparisons (a hint, as Row::prefetch).
  void prefetch(size_t row) const {
    for (size_t s = 0; s < specs_.size(); ++s) prefetch_value(at(row, s));
  }

 private:
  template <class T>
  void gather(const std::vector<T>& rows, EvalContext& ctx);
  const Value& at(size_t row, size_t spec) const { return *cells_[row * specs_.size() + spec]; }

  const std::vector<sql::OrderSpec>& specs_;
  size_t rows_;
  std::vector<Value> computed_;      // the values of expressions, which no row holds
  std::vector<const Value*> cells_;  // row by row, one per spec
  bool totally_ordered_ = true;
};

// Stable sort of row positions by their keys.
void stable_sort_by_keys(std::vector<size_t>& positions, const SortKeys& keys);

// A value's identity for DISTINCT: equal kind and display text.
std::string distinct_key(const Value& v);

// UNION [ALL]: the head's and the parts' results (already run) as one, the parts' columns renamed by
// position to the head's, duplicates dropped at each plain UNION, then the query's ORDER BY, OFFSET and
// LIMIT by output column. Throws QueryExecution when the parts differ in their number of columns.
SelectResult combine_union(const sql::SelectQuery& query, SelectResult head, std::vector<SelectResult> parts);
// The head of a UNION as a query of its own: without the parts and the ordering and limits of the whole.
sql::SelectQuery union_head(const sql::SelectQuery& query);

// Rows put in groups by their key values: two keys are one when their values' display texts are equal one
// by one (a missing value counts as NULL, whose text is empty), so 1 and '1' group together. Groups are
// numbered in the order their first row came. A text value is read in place and only a new group's key is
// kept, so that the rows of a large table are grouped without building a text per row.
class Grouping {
 public:
  // The group of the key values (null: missing), numbered size() before when it is new.
  size_t group_of(const std::vector<const Value*>& key);
  size_t size() const { return groups_.size(); }

 private:
  using Texts = std::vector<std::string_view>;
  struct Hash {
    size_t operator()(const Texts& texts) const;
  };
  // Keys of groups, as views into `kept_`, whose texts never move.
  std::unordered_map<Texts, size_t, Hash> groups_;
  std::vector<std::unique_ptr<std::string>> kept_;
  Texts texts_;                        // the key being looked up
  std::vector<std::string> rendered_;  // the texts of its values that are not texts already
};

}  // namespace vesk
