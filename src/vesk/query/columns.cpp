#include "vesk/query/columns.hpp"

namespace vesk {

using namespace sql;

namespace {

// The column names a query reads from its rows. Lookups that read a name nobody typed as a column (the
// empty name of IN, LIKE or IS NULL over an expression; an aggregate inside CASE, INTERVAL or DATEDIFF,
// read as a column named like it) are not gathered, and neither is anything inside a subquery, which is
// checked against its own table when it runs.
class ColumnNames {
 public:
  // With `every_read`, also the arguments of aggregates inside CASE, INTERVAL and DATEDIFF, which read the
  // rows when the aggregate is computed.
  explicit ColumnNames(bool every_read) : every_read_(every_read) {}

  std::vector<std::string> names;

  void expr(const Expr& e, bool aggregate_is_column = false) {
    if (const auto* c = e.get_if<Expr::Column>()) {
      names.push_back(c->name);
    } else if (const auto* b = e.get_if<Expr::BinaryOp>()) {
      expr(*b->left, aggregate_is_column);
      expr(*b->right, aggregate_is_column);
    } else if (const auto* u = e.get_if<Expr::UnaryMinus>()) {
      expr(*u->operand, aggregate_is_column);
    } else if (const auto* k = e.get_if<Expr::Case>()) {
      for (const auto& w : k->whens) {
        where(*w.condition, true);
        expr(*w.result, true);
      }
      if (k->else_expr) expr(**k->else_expr, true);
    } else if (const auto* d = e.get_if<Expr::DateAdd>()) {
      expr(*d->date, true);
      expr(*d->days, true);
    } else if (const auto* d = e.get_if<Expr::DateDiff>()) {
      expr(*d->left, true);
      expr(*d->right, true);
    } else if (const auto* a = e.get_if<Expr::Aggregate>()) {
      if (!aggregate_is_column || every_read_) aggregate(a->arg, a->arg_expr ? a->arg_expr->get() : nullptr);
    } else if (const auto* w = e.get_if<Expr::WindowFunction>()) {
      for (const auto& arg : w->args) expr(arg, aggregate_is_column);
      for (const auto& p : w->window.partition_by) names.push_back(p);
      for (const auto& o : w->window.order_by) order(o);
    } else if (const auto* f = e.get_if<Expr::Function>()) {
      for (const auto& arg : f->args) expr(arg, aggregate_is_column);
    }
  }

  void aggregate(const std::string& arg, const Expr* arg_expr) {
    if (arg_expr)
      expr(*arg_expr);
    else if (arg != "*")
      names.push_back(arg);
  }

  void where(const WhereClause& w, bool aggregate_is_column = false) {
    if (const auto* b = w.get_if<BoolOp>()) {
      where(*b->left, aggregate_is_column);
      where(*b->right, aggregate_is_column);
      return;
    }
    const auto& c = *w.get_if<Comparison>();
    if (every_read_ && !c.column.empty()) names.push_back(c.column);
    if (c.negated) where(**c.negated, aggregate_is_column);
    if (c.left_expr) expr(*c.left_expr, aggregate_is_column);
    if (c.right_expr) expr(*c.right_expr, aggregate_is_column);
  }

  void order(const OrderSpec& o) {
    if (o.expr)
      expr(*o.expr);
    else if (!o.column.empty())
      names.push_back(o.column);
  }
 private:
  bool every_read_;
};

ColumnNames gather(const SelectQuery& query, bool every_read) {
  ColumnNames used(every_read);
  for (const auto& item : query.columns.items()) {
    if (const auto* c = item.get_if<SelectExpr::Column>()) used.names.push_back(c->name);
    if (const auto* a = item.get_if<SelectExpr::Aggregate>())
      used.aggregate(a->arg, a->arg_expr ? &*a->arg_expr : nullptr);
    if (const auto* x = item.get_if<SelectExpr::Expr>()) used.expr(x->expr);
  }
  if (query.where_clause) used.where(*query.where_clause);
  if (query.group_by)
    for (const auto& g : *query.group_by) used.names.push_back(g);
  if (query.having) used.where(*query.having);
  if (query.order_by)
    for (const auto& o : *query.order_by) used.order(o);
  for (const auto& j : query.joins) {
    if (j.unnest) used.expr(*j.unnest);
    if (j.has_on) used.where(j.on);
  }
  return used;
}

}  // namespace

std::vector<std::string> typed_column_names(const SelectQuery& query) {
  return gather(query, false).names;
}

std::optional<std::set<std::string>> keys_read(const SelectQuery& query) {
  if (query.columns.is_all()) return std::nullopt;
  std::set<std::string> keys;
  for (const auto& name : gather(query, true).names) {
    keys.insert(name);
    // A dotted name may read inside a dict held under any of its prefixes.
    for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1))
      keys.insert(name.substr(0, dot));
  }
  return keys;
}

}  // namespace vesk
