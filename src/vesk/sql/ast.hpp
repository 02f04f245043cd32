// The query AST: what the SQL parser produces and everything downstream reads. Plain owned data with
// value semantics (copying a node copies its whole subtree); recursion goes through `Box`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vesk::sql {

// An owning pointer with value semantics: copies deep-copy the pointee. Used for the recursive members
// of the AST, whose types are incomplete where the member is declared.
template <class T>
class Box {
 public:
  Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  T* get() { return ptr_.get(); }
  const T* get() const { return ptr_.get(); }

 private:
  std::unique_ptr<T> ptr_;
};

enum class ArithOp { Add, Sub, Mul, Div, Mod };
enum class AggFunc { Count, Sum, Avg, Min, Max };
// The aggregates first, in the order of AggFunc, so that an aggregate used with OVER maps by position.
enum class WindowFunc {
  Count,
  Sum,
  Avg,
  Min,
  Max,
  RowNumber,
  Rank,
  DenseRank,
  Lag,
  Lead,
  FirstValue,
  LastValue,
  Ntile
};
// NotIn, Not and Exists came later than the others and keep their places at the end. Not negates the
// condition in `Comparison::negated`; Exists holds its subquery in `right_expr` until the runner turns it
// into the literal 1 or 0 in `value`.
enum class CompareOp {
  Eq,
  NotEq,
  Lt,
  Gt,
  LtEq,
  GtEq,
  Like,
  NotLike,
  In,
  IsNull,
  IsNotNull,
  NotIn,
  Not,
  Exists
};
enum class LogicalOp { And, Or };
enum class JoinType { Inner, Left, Cross };
enum class DeleteMode { Default, Cascade, Restrict };

std::string_view arith_op_text(ArithOp op);       // "+", "-", "*", "/", "%"
std::string_view agg_func_name(AggFunc f);        // "COUNT" ...
std::string_view window_func_name(WindowFunc f);  // "COUNT" ... "ROW_NUMBER" ... "LEAD"
std::string_view compare_op_text(CompareOp op);   // "=", ..., "NOT LIKE", "IS NOT NULL"
std::string_view logical_op_text(LogicalOp op);   // "AND", "OR"
std::string_view join_type_text(JoinType t);      // "JOIN", "LEFT JOIN", "CROSS JOIN"
WindowFunc window_func_of(AggFunc f);

// A literal: string, 64-bit int, double, NULL, or a list of literals (IN lists only). A bool comes only from
// a bound parameter: SQL text has no boolean literal.
struct SqlValue {
  struct Null {};
  using List = std::vector<SqlValue>;
  std::variant<std::string, int64_t, double, Null, List, bool> v;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }
  bool is_null() const { return std::holds_alternative<Null>(v); }
};

struct Expr;
struct WhereClause;
struct SelectQuery;
struct OrderSpec;

struct WindowSpec {
  std::vector<std::string> partition_by;
  std::vector<OrderSpec> order_by;
};

struct Expr {
  struct Literal {
    SqlValue value;
  };
  struct Column {
    std::string name;  // possibly qualified ("t.title"); a non-reserved keyword arrives upper-cased
  };
  struct BinaryOp {
    Box<Expr> left;
    ArithOp op;
    Box<Expr> right;
  };
  struct UnaryMinus {
    Box<Expr> operand;
  };
  struct CaseWhen {
    Box<WhereClause> condition;
    Box<Expr> result;
  };
  struct Case {
    std::vector<CaseWhen> whens;  // never empty
    std::optional<Box<Expr>> else_expr;
  };
  struct DateAdd {
    Box<Expr> date;
    Box<Expr> days;  // wrapped in UnaryMinus for "date - INTERVAL n DAY"
  };
  struct DateDiff {
    Box<Expr> left;
    Box<Expr> right;
  };
  struct CurrentDate {};
  struct CurrentTimestamp {};
  struct Aggregate {
    AggFunc func;
    std::string arg;                    // "*", a column name, or the display name of arg_expr
    std::optional<Box<Expr>> arg_expr;  // only when the argument is more than a bare column
    bool distinct = false;              // then `arg` is "DISTINCT " and the argument's text; arg_expr is set
  };
  struct Subquery {
    Box<SelectQuery> query;
  };
  struct WindowFunction {
    WindowFunc func;
    std::vector<Expr> args;
    WindowSpec window;
  };
  // A scalar function call (COALESCE, LOWER, LENGTH, ...); `name` is upper-cased and known to the parser.
  struct Function {
    std::string name;
    std::vector<Expr> args;
  };

  std::variant<Literal, Column, BinaryOp, UnaryMinus, Case, DateAdd, DateDiff, CurrentDate, CurrentTimestamp,
               Aggregate, Subquery, WindowFunction, Function>
      node;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&node);
  }
};

struct OrderSpec {
  std::string column;        // the name when the ordering expression is a bare column, else empty
  std::optional<Expr> expr;  // always present when parsed
  bool descending = false;
};

struct Comparison {
  std::string column;  // the name when the left side is a bare column, else empty
  CompareOp op = CompareOp::Eq;
  std::optional<SqlValue> value;  // the literal right side, when there is one
  std::optional<Expr> left_expr;  // always present when parsed, except for Not and Exists
  std::optional<Expr> right_expr;
  std::optional<Box<WhereClause>> negated;  // the condition under NOT (op Not only)
};

// Chains are left-nested: a AND b AND c is ((a AND b) AND c).
struct BoolOp {
  LogicalOp op;
  Box<WhereClause> left;
  Box<WhereClause> right;
};

struct WhereClause {
  using Comparison = sql::Comparison;
  using BoolOp = sql::BoolOp;
  std::variant<Comparison, BoolOp> node;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&node);
  }
};

struct SelectExpr {
  struct Column {
    std::string name;
  };
  struct Aggregate {
    AggFunc func;
    std::string arg;
    std::optional<sql::Expr> arg_expr;
    std::optional<std::string> alias;
    bool distinct = false;
  };
  struct Expr {
    sql::Expr expr;
    std::optional<std::string> alias;
  };
  std::variant<Column, Aggregate, Expr> node;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&node);
  }
};

struct ColumnList {
  struct All {};
  struct Named {
    std::vector<SelectExpr> items;  // never empty
  };
  std::variant<All, Named> node;

  bool is_all() const { return std::holds_alternative<All>(node); }
  // The items of a named projection; empty for "*".
  const std::vector<SelectExpr>& items() const;
};

struct JoinClause {
  JoinType join_type = JoinType::Inner;
  std::string table;  // empty for UNNEST
  std::optional<std::string> alias;
  WhereClause on;      // unused by a CROSS JOIN without ON
  bool has_on = true;  // false for a CROSS JOIN written without ON
  // CROSS JOIN UNNEST(expr) AS name: one row per item of the list `expr` gives, the item under `alias`.
  std::optional<Expr> unnest;
};

struct UnionPart {
  bool all = false;  // UNION ALL keeps duplicates
  Box<SelectQuery> query;
};

struct CteClause {
  std::string name;
  Box<SelectQuery> query;
};

struct SelectQuery {
  bool distinct = false;
  ColumnList columns;
  std::string table;  // "_subquery" when FROM is a parenthesised subquery
  std::optional<std::string> table_alias;
  std::optional<Box<SelectQuery>> from_subquery;
  std::vector<JoinClause> joins;
  std::optional<WhereClause> where_clause;
  std::optional<std::vector<std::string>> group_by;
  // Set by name resolution: the GROUP BY names that no source has and that alias an expression of the list
  // (without aggregates or windows), each with that expression, which rows are grouped by.
  std::vector<std::pair<std::string, Expr>> group_by_aliases;
  std::optional<WhereClause> having;
  std::optional<std::vector<OrderSpec>> order_by;
  std::optional<int64_t> limit;
  std::optional<int64_t> offset;
  std::vector<CteClause> ctes;  // only on the outermost query of a WITH statement
  // The SELECTs after UNION [ALL], in order. When there are any, this query's ORDER BY, LIMIT and OFFSET
  // apply to the combined rows (by output column), and the parts carry none of their own.
  std::vector<UnionPart> unions;
};

struct InsertQuery {
  std::string table;
  std::vector<std::string> columns;
  std::vector<SqlValue> values;  // same length as columns
};

struct UpdateQuery {
  std::string table;
  std::vector<std::pair<std::string, SqlValue>> assignments;  // source order; a name may repeat
  std::optional<WhereClause> where_clause;
};

struct DeleteQuery {
  std::string table;
  std::optional<WhereClause> where_clause;
  DeleteMode mode = DeleteMode::Default;
};

struct AlterRenameFieldQuery {
  std::string table;
  std::string old_name;
  std::string new_name;
};

struct AlterDropFieldQuery {
  std::string table;
  std::string field_name;
};

struct AlterMergeFieldsQuery {
  std::string table;
  std::vector<std::string> sources;  // at least one
  std::string into;
};

struct Statement {
  using Select = SelectQuery;
  using Insert = InsertQuery;
  using Update = UpdateQuery;
  using Delete = DeleteQuery;
  using AlterRenameField = AlterRenameFieldQuery;
  using AlterDropField = AlterDropFieldQuery;
  using AlterMergeFields = AlterMergeFieldsQuery;
  struct CreateView {
    std::string view_name;
    std::optional<std::vector<std::string>> columns;
    Box<SelectQuery> query;
    size_t query_offset = 0;  // where the SELECT starts in the statement text, in bytes
  };
  struct DropView {
    std::string view_name;
  };
  std::variant<Select, Insert, Update, Delete, AlterRenameField, AlterDropField, AlterMergeFields, CreateView,
               DropView>
      node;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&node);
  }
};

// The text of an expression as it names result columns and aggregate arguments. Never adds parentheses.
std::string display_name(const Expr& e);
// The result column name of a projection item: its alias, else its display text.
std::string output_name(const SelectExpr& item);
// The SQL text of a condition (shown for join conditions). Never adds parentheses.
std::string where_clause_to_sql(const WhereClause& w);
// Looks through arithmetic and unary minus only.
bool contains_window(const Expr& e);
// Looks through arithmetic, unary minus, CASE results and function arguments; an aggregate with OVER is a
// window function.
bool contains_aggregate(const Expr& e);

}  // namespace vesk::sql
