#include "vesk/query/columns.hpp"

#include "vesk/sql/walk.hpp"

namespace vesk {

using namespace sql;

std::optional<std::set<std::string>> keys_read(const SelectQuery& query) {
  if (query.columns.is_all()) return std::nullopt;
  std::set<std::string> keys;
  auto add = [&](const std::string& name) {
    if (name.empty()) return;
    keys.insert(name);
    // A dotted name may read inside a dict held under any of its prefixes.
    for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1))
      keys.insert(name.substr(0, dot));
  };
  auto aggregate_arg = [&](const std::string& arg, bool has_expr) {
    if (!has_expr && arg != "*") add(arg);
  };
  for (const auto& item : query.columns.items()) {
    if (const auto* c = item.get_if<SelectExpr::Column>()) add(c->name);
    if (const auto* a = item.get_if<SelectExpr::Aggregate>()) aggregate_arg(a->arg, a->arg_expr.has_value());
  }
  if (query.group_by)
    for (const auto& g : *query.group_by) add(g);
  if (query.order_by)
    for (const auto& o : *query.order_by)
      if (!o.expr) add(o.column);
  for_each_clause(query, [&](const auto& clause) {
    walk(clause, [&](const auto& node) {
      using N = std::remove_cvref_t<decltype(node)>;
      if constexpr (std::is_same_v<N, Expr>) {
        if (const auto* c = node.template get_if<Expr::Column>()) add(c->name);
        if (const auto* a = node.template get_if<Expr::Aggregate>()) aggregate_arg(a->arg, a->arg_expr.has_value());
        if (const auto* w = node.template get_if<Expr::WindowFunction>())
          for (const auto& p : w->window.partition_by) add(p);
      } else if (const auto* c = node.template get_if<Comparison>()) {
        add(c->column);
      }
      return true;
    });
  });
  return keys;
}

}  // namespace vesk
