/*
 * Turns AST nodes back into text and answers structural questions about them: the spellings of
 * operators and functions, the display and output names of expressions and projection items, the
 * SQL text of conditions, and whether an expression holds a window function or an aggregate.
 * display_name, where_clause_to_sql, contains_window and contains_aggregate recurse through the
 * Box members of the tree. output_name and agg_func_name build on display_name and
 * window_func_name. The only shared state is the static empty list that ColumnList::items returns.
 */
#include "vesk/sql/ast.hpp"

#include <fmt/format.h>

#include "vesk/util/number.hpp"

namespace vesk::sql {

namespace {

// Merges the lambdas into one callable so that std::visit picks the lambda taking the active
// alternative. Every lambda given to it below returns std::string, because std::visit needs one
// return type for all alternatives.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The checks run in a fixed order and a list falls through to the placeholder text "list". For
// example, int 42 gives "42", string abc gives "'abc'", true gives "TRUE", and a double goes
// through format_float.
std::string literal_display(const SqlValue& v) {
  if (auto s = v.get_if<std::string>()) return fmt::format("'{}'", *s);
  if (auto i = v.get_if<int64_t>()) return std::to_string(*i);
  if (auto d = v.get_if<double>()) return format_float(*d);
  if (v.is_null()) return "NULL";
  if (auto b = v.get_if<bool>()) return *b ? "TRUE" : "FALSE";
  return "list";
}

// An item of an IN list in condition texts: a nested list has no text of its own.
std::string condition_literal(const SqlValue& v) {
  // Called for each item of an IN list, so an item that is itself a list prints as NULL rather
  // than as "list".
  return v.get_if<SqlValue::List>() ? "NULL" : literal_display(v);
}

}  // namespace

std::string_view arith_op_text(ArithOp op) {
  switch (op) {
    case ArithOp::Add:
      return "+";
    case ArithOp::Sub:
      return "-";
    case ArithOp::Mul:
      return "*";
    case ArithOp::Div:
      return "/";
    case ArithOp::Mod:
      return "%";
  }
  // Reached only if op holds a value outside the enumerators, which none of the switch cases
  // match.
  return "";
}

std::string_view agg_func_name(AggFunc f) {
  // Goes through window_func_of, so both enums share one set of spellings: AggFunc::Avg maps to
  // WindowFunc::Avg and then to "AVG".
  return window_func_name(window_func_of(f));
}

std::string_view window_func_name(WindowFunc f) {
  switch (f) {
    case WindowFunc::Count:
      return "COUNT";
    case WindowFunc::Sum:
      return "SUM";
    case WindowFunc::Avg:
      return "AVG";
    case WindowFunc::Min:
      return "MIN";
    case WindowFunc::Max:
      return "MAX";
    case WindowFunc::RowNumber:
      return "ROW_NUMBER";
    case WindowFunc::Rank:
      return "RANK";
    case WindowFunc::DenseRank:
      return "DENSE_RANK";
    case WindowFunc::Lag:
      return "LAG";
    case WindowFunc::Lead:
      return "LEAD";
    case WindowFunc::FirstValue:
      return "FIRST_VALUE";
    case WindowFunc::LastValue:
      return "LAST_VALUE";
    case WindowFunc::Ntile:
      return "NTILE";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

std::string_view compare_op_text(CompareOp op) {
  switch (op) {
    case CompareOp::Eq:
      return "=";
    case CompareOp::NotEq:
      return "!=";
    case CompareOp::Lt:
      return "<";
    case CompareOp::Gt:
      return ">";
    case CompareOp::LtEq:
      return "<=";
    case CompareOp::GtEq:
      return ">=";
    case CompareOp::Like:
      return "LIKE";
    case CompareOp::NotLike:
      return "NOT LIKE";
    case CompareOp::In:
      return "IN";
    case CompareOp::IsNull:
      return "IS NULL";
    case CompareOp::IsNotNull:
      return "IS NOT NULL";
    case CompareOp::NotIn:
      return "NOT IN";
    case CompareOp::Not:
      return "NOT";
    case CompareOp::Exists:
      return "EXISTS";
  }
  return "";
}

std::string_view logical_op_text(LogicalOp op) {
  // Any value other than And gives "OR".
  return op == LogicalOp::And ? "AND" : "OR";
}

std::string_view join_type_text(JoinType t) {
  switch (t) {
    case JoinType::Inner:
      return "JOIN";
    case JoinType::Left:
      return "LEFT JOIN";
    case JoinType::Cross:
      return "CROSS JOIN";
  }
  return "";
}

WindowFunc window_func_of(AggFunc f) {
  switch (f) {
    case AggFunc::Count:
      return WindowFunc::Count;
    case AggFunc::Sum:
      return WindowFunc::Sum;
    case AggFunc::Avg:
      return WindowFunc::Avg;
    case AggFunc::Min:
      return WindowFunc::Min;
    case AggFunc::Max:
      return WindowFunc::Max;
  }
  // Only a value outside the five enumerators reaches this fallback.
  return WindowFunc::Count;
}

const std::vector<SelectExpr>& ColumnList::items() const {
  // A function-local static, so the reference returned for "*" stays valid after the ColumnList is
  // gone. For a named list the reference points into this object's node.
  static const std::vector<SelectExpr> none;
  auto named = std::get_if<Named>(&node);
  return named ? named->items : none;
}

std::string display_name(const Expr& e) {
  // Operands are joined without parentheses, so (a + b) * c prints as "a + b * c". An aggregate's
  // arg already carries any "DISTINCT " prefix, so COUNT(DISTINCT x) prints as "COUNT(DISTINCT
  // x)".
  return std::visit(
      Overloaded{
          [](const Expr::Literal& l) { return literal_display(l.value); },
          [](const Expr::Column& c) { return c.name; },
          [](const Expr::BinaryOp& b) {
            return fmt::format("{} {} {}", display_name(*b.left), arith_op_text(b.op),
                               display_name(*b.right));
          },
          [](const Expr::UnaryMinus& u) { return fmt::format("-{}", display_name(*u.operand)); },
          [](const Expr::Case&) { return std::string("CASE"); },
          [](const Expr::DateAdd& d) {
            return fmt::format("DATE_ADD({}, {})", display_name(*d.date), display_name(*d.days));
          },
          [](const Expr::DateDiff& d) {
            return fmt::format("DATEDIFF({}, {})", display_name(*d.left), display_name(*d.right));
          },
          [](const Expr::CurrentDate&) { return std::string("CURRENT_DATE"); },
          [](const Expr::CurrentTimestamp&) { return std::string("CURRENT_TIMESTAMP"); },
          [](const Expr::Aggregate& a) { return fmt::format("{}({})", agg_func_name(a.func), a.arg); },
          [](const Expr::Subquery&) { return std::string("(subquery)"); },
          [](const Expr::WindowFunction& w) {
            // Arguments are joined with ", " and the OVER clause is left out: SUM(x) OVER
            // (PARTITION BY g) prints as "SUM(x)".
            std::string args;
            for (size_t i = 0; i < w.args.size(); ++i) {
              if (i) args += ", ";
              args += display_name(w.args[i]);
            }
            return fmt::format("{}({})", window_func_name(w.func), args);
          },
          [](const Expr::Function& f) {
            std::string args;
            for (size_t i = 0; i < f.args.size(); ++i) {
              if (i) args += ", ";
              args += display_name(f.args[i]);
            }
            return fmt::format("{}({})", f.name, args);
          },
      },
      e.node);
}

std::string output_name(const SelectExpr& item) {
  // A bare column is named by its own text even when qualified. An unaliased SUM over price gives
  // "SUM(price)"; with AS total it gives "total".
  return std::visit(Overloaded{
                        [](const SelectExpr::Column& c) { return c.name; },
                        [](const SelectExpr::Aggregate& a) {
                          return a.alias ? *a.alias : fmt::format("{}({})", agg_func_name(a.func), a.arg);
                        },
                        [](const SelectExpr::Expr& x) { return x.alias ? *x.alias : display_name(x.expr); },
                    },
                    item.node);
}

std::string where_clause_to_sql(const WhereClause& w) {
  // Recurses into both sides of AND and OR with no parentheses, so "a = 1 OR b = 2 AND c = 3" can
  // stand for either grouping.
  if (auto b = w.get_if<BoolOp>()) {
    return fmt::format("{} {} {}", where_clause_to_sql(*b->left), logical_op_text(b->op),
                       where_clause_to_sql(*b->right));
  }
  // A WhereClause that is not a BoolOp holds a Comparison, so this dereference reads the active
  // alternative.
  const Comparison& c = *w.get_if<Comparison>();
  std::string_view op = compare_op_text(c.op);
  // The Not case dereferences negated, which the parser sets for every Not comparison.
  if (c.op == CompareOp::Not) return fmt::format("NOT ({})", where_clause_to_sql(**c.negated));
  if (c.op == CompareOp::Exists) return "EXISTS (subquery)";
  if (c.op == CompareOp::IsNull || c.op == CompareOp::IsNotNull) {
    // Uses the expression text when there is one, else the stored column name; for example "price
    // IS NOT NULL".
    return fmt::format("{} {}", c.left_expr ? display_name(*c.left_expr) : c.column, op);
  }
  // Checked before the literal value: a parsed comparison stores its right side as right_expr even
  // when it also copies a literal into value, so this branch prints it from the expressions.
  if (c.left_expr && c.right_expr) {
    return fmt::format("{} {} {}", display_name(*c.left_expr), op, display_name(*c.right_expr));
  }
  if (!c.value) return fmt::format("{} {}", c.column, op);
  // An IN list holds a value but no right_expr, so it prints here: x IN (1, 'a') gives "x IN (1,
  // 'a')".
  if (auto list = c.value->get_if<SqlValue::List>()) {
    std::string items;
    for (size_t i = 0; i < list->size(); ++i) {
      if (i) items += ", ";
      items += condition_literal((*list)[i]);
    }
    return fmt::format("{} {} ({})", c.column, op, items);
  }
  return fmt::format("{} {} {}", c.column, op, literal_display(*c.value));
}

bool contains_window(const Expr& e) {
  // Only arithmetic and unary minus are searched; a window call inside CASE or a function argument
  // is not found.
  if (e.get_if<Expr::WindowFunction>()) return true;
  if (auto b = e.get_if<Expr::BinaryOp>()) return contains_window(*b->left) || contains_window(*b->right);
  if (auto u = e.get_if<Expr::UnaryMinus>()) return contains_window(*u->operand);
  return false;
}

bool contains_aggregate(const Expr& e) {
  // Searches further than contains_window: CASE results, the ELSE branch and scalar function
  // arguments. CASE conditions are not searched.
  if (e.get_if<Expr::Aggregate>()) return true;
  if (auto b = e.get_if<Expr::BinaryOp>())
    return contains_aggregate(*b->left) || contains_aggregate(*b->right);
  if (auto u = e.get_if<Expr::UnaryMinus>()) return contains_aggregate(*u->operand);
  if (auto c = e.get_if<Expr::Case>()) {
    for (const auto& w : c->whens)
      if (contains_aggregate(*w.result)) return true;
    return c->else_expr && contains_aggregate(**c->else_expr);
  }
  if (auto f = e.get_if<Expr::Function>())
    for (const auto& arg : f->args)
      if (contains_aggregate(arg)) return true;
  return false;
}

}  // namespace vesk::sql
