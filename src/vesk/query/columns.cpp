#include "vesk/query/columns.hpp"

#include "vesk/sql/walk.hpp"
#include "vesk/util/text.hpp"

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

std::set<std::string> result_names_read(const SelectQuery& query) {
  // The clauses that may name a result column, over a projection cut to its windows (whose partitions and
  // orderings may name any alias); WHERE, ON and the rest of the projection read only the sources.
  SelectQuery clauses = query;
  if (auto* named = std::get_if<ColumnList::Named>(&clauses.columns.node))
    std::erase_if(named->items, [](const SelectExpr& item) {
      const auto* e = item.get_if<SelectExpr::Expr>();
      return !e ||
             !any_expr(e->expr, [](const Expr& x) { return x.get_if<Expr::WindowFunction>() != nullptr; });
    });
  else
    clauses.columns.node = ColumnList::Named{};
  clauses.where_clause.reset();
  clauses.joins.clear();
  std::set<std::string> names;
  std::optional<std::set<std::string>> keys = keys_read(clauses);  // never all: the projection is named
  for (const auto& key : *keys) names.insert(to_lower(key));
  return names;
}

std::optional<std::set<std::string>> from_columns_read(const SelectQuery& query) {
  std::optional<std::set<std::string>> keys = keys_read(query);
  if (!keys) return std::nullopt;
  std::string label = to_lower(query.table_alias ? *query.table_alias : query.table) + ".";
  std::set<std::string> names;
  for (const auto& key : *keys) {
    std::string lower = to_lower(key);
    if (lower.starts_with(label)) names.insert(lower.substr(label.size()));
    names.insert(std::move(lower));
  }
  return names;
}

namespace {

// Adds the names of one query and of every query inside it; false once one of them reads every key.
bool gather_names(const SelectQuery& query, std::set<std::string>& out) {
  std::optional<std::set<std::string>> own = keys_read(query);
  if (!own) return false;
  for (const auto& key : *own) {
    std::string lower = to_lower(key);
    // Every run of dotted parts: "t.a.b" may read "a.b" (the label dropped) or "a" (a dict under it).
    std::vector<size_t> starts{0};
    for (size_t dot = lower.find('.'); dot != std::string::npos; dot = lower.find('.', dot + 1))
      starts.push_back(dot + 1);
    for (size_t i = 0; i < starts.size(); ++i) {
      out.insert(lower.substr(starts[i]));
      for (size_t j = i + 1; j < starts.size(); ++j)
        out.insert(lower.substr(starts[i], starts[j] - 1 - starts[i]));
    }
  }
  bool all = false;
  auto nested = [&](const SelectQuery& q) { all = all || !gather_names(q, out); };
  if (query.from_subquery) nested(**query.from_subquery);
  for (const auto& part : query.unions) nested(*part.query);
  for (const auto& cte : query.ctes) nested(*cte.query);
  for_each_clause(query, [&](const auto& clause) {
    walk(clause, [&](const auto& node) {
      using N = std::remove_cvref_t<decltype(node)>;
      if constexpr (std::is_same_v<N, Expr>)
        if (const auto* s = node.template get_if<Expr::Subquery>()) nested(*s->query);
      return true;
    });
  });
  return !all;
}

}  // namespace

std::optional<std::set<std::string>> names_read_anywhere(const SelectQuery& query) {
  std::set<std::string> names;
  if (!gather_names(query, names)) return std::nullopt;
  return names;
}

}  // namespace vesk
