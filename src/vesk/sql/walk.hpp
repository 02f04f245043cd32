// The one walk over the query tree: the children of every expression, condition and query clause, in
// source order, for every pass that looks at or rewrites the tree (names read, aggregates, windows,
// subqueries, resolution). A pass says what it does at a node; the walk says where the children are.
#pragma once

#include <type_traits>

#include "vesk/sql/ast.hpp"

namespace vesk::sql {

// Calls `f` on each direct child of `e`: every sub-expression (`Expr&`), condition (`WhereClause&`) and
// subquery (`SelectQuery&`), const when `e` is. Window PARTITION BY names are names, not children.
template <class E, class F>
  requires std::is_same_v<std::remove_const_t<E>, Expr>
void for_each_child(E& e, F&& f) {
  std::visit(
      [&](auto& n) {
        using N = std::remove_const_t<std::remove_reference_t<decltype(n)>>;
        if constexpr (std::is_same_v<N, Expr::BinaryOp>) {
          f(*n.left);
          f(*n.right);
        } else if constexpr (std::is_same_v<N, Expr::UnaryMinus>) {
          f(*n.operand);
        } else if constexpr (std::is_same_v<N, Expr::Case>) {
          for (auto& w : n.whens) {
            f(*w.condition);
            f(*w.result);
          }
          if (n.else_expr) f(**n.else_expr);
        } else if constexpr (std::is_same_v<N, Expr::DateAdd>) {
          f(*n.date);
          f(*n.days);
        } else if constexpr (std::is_same_v<N, Expr::DateDiff>) {
          f(*n.left);
          f(*n.right);
        } else if constexpr (std::is_same_v<N, Expr::Aggregate>) {
          if (n.arg_expr) f(**n.arg_expr);
        } else if constexpr (std::is_same_v<N, Expr::Subquery>) {
          f(*n.query);
        } else if constexpr (std::is_same_v<N, Expr::WindowFunction>) {
          for (auto& a : n.args) f(a);
          for (auto& o : n.window.order_by)
            if (o.expr) f(*o.expr);
        } else if constexpr (std::is_same_v<N, Expr::Function>) {
          for (auto& a : n.args) f(a);
        }
      },
      e.node);
}

template <class W, class F>
  requires std::is_same_v<std::remove_const_t<W>, WhereClause>
void for_each_child(W& w, F&& f) {
  if (auto* b = std::get_if<BoolOp>(&w.node)) {
    f(*b->left);
    f(*b->right);
    return;
  }
  auto& c = std::get<Comparison>(w.node);
  if (c.negated) f(**c.negated);
  if (c.left_expr) f(*c.left_expr);
  if (c.right_expr) f(*c.right_expr);
}

// The expressions and conditions of one SELECT's own clauses (projection, JOIN ... ON and UNNEST, WHERE,
// HAVING, ORDER BY), not those of its FROM subquery, UNION parts or WITH items, which are queries of their
// own with their own sources.
template <class Q, class F>
  requires std::is_same_v<std::remove_const_t<Q>, SelectQuery>
void for_each_clause(Q& q, F&& f) {
  if (auto* named = std::get_if<ColumnList::Named>(&q.columns.node)) {
    for (auto& item : named->items) {
      if (auto* e = std::get_if<SelectExpr::Expr>(&item.node)) f(e->expr);
      if (auto* a = std::get_if<SelectExpr::Aggregate>(&item.node); a && a->arg_expr) f(*a->arg_expr);
    }
  }
  for (auto& j : q.joins) {
    if (j.unnest) f(*j.unnest);
    if (j.has_on) f(j.on);
  }
  if (q.where_clause) f(*q.where_clause);
  if (q.having) f(*q.having);
  if (q.order_by)
    for (auto& o : *q.order_by)
      if (o.expr) f(*o.expr);
}

// Pre-order over `node` and everything below it that is not inside a subquery: `visit` is called with each
// `Expr&` and `WhereClause&` (const when `node` is) and returns whether to go below it. Subqueries are
// queries of their own: a pass that needs them meets them as `Expr::Subquery` nodes.
template <class Node, class V>
void walk(Node& node, V&& visit) {
  if (!visit(node)) return;
  for_each_child(node, [&](auto& child) {
    using C = std::remove_const_t<std::remove_reference_t<decltype(child)>>;
    if constexpr (!std::is_same_v<C, SelectQuery>) walk(child, visit);
  });
}

// Whether anything below `node` (itself included, subqueries excluded) satisfies `pred` over expressions.
template <class Node, class P>
bool any_expr(const Node& node, P&& pred) {
  bool found = false;
  walk(node, [&](const auto& n) {
    using N = std::remove_const_t<std::remove_reference_t<decltype(n)>>;
    if (found) return false;
    if constexpr (std::is_same_v<N, Expr>) found = pred(n);
    return !found;
  });
  return found;
}

}  // namespace vesk::sql
