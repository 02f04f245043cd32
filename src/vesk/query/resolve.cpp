#include "vesk/query/resolve.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_set>

#include "vesk/format/schema.hpp"
#include "vesk/sql/walk.hpp"
#include "vesk/util/error.hpp"
#include "vesk/util/text.hpp"

namespace vesk {

using namespace sql;

namespace {

Error resolution_error(std::string msg) {
  return Error(ErrorKind::QueryExecution, std::move(msg));
}

// Whether `name` reads a column of `columns`: the column itself, or a key inside a dict column (a dotted
// name whose prefix is a column).
bool reads_column(const std::set<std::string>& columns, const std::string& name) {
  if (columns.contains(name)) return true;
  for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1))
    if (columns.contains(name.substr(0, dot))) return true;
  return false;
}

size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

Expr& deref(Box<Expr>& e) {
  return *e;
}
Expr& deref(Expr& e) {
  return e;
}

// Where a name is read, which decides what besides the sources' columns it may name.
enum class Scope {
  Source,   // WHERE, ON, GROUP BY, the projection, aggregate arguments: the sources' columns only
  Result,   // HAVING and ORDER BY of a grouped query: result columns first, then the sources'
  Aliased,  // HAVING, ORDER BY and window ordering of a plain query: an alias stands for its expression
};

class Resolver {
 public:
  Resolver(const std::vector<QuerySource>& sources) : sources_(sources) {}

  std::set<std::string> unnest_items;   // names an UNNEST gives its items: keys of the row themselves
  std::set<std::string> outputs;        // the result's column names
  std::set<std::string> given;          // those the list gives (aliases, expressions), not bare columns
  std::map<std::string, Expr> aliases;  // alias -> its (resolved) expression, for Scope::Aliased

  // The row key a column name reads. Throws for a name no source has, or more than one has.
  // Whether `name` is one a source has, or may have (rows without a schema may hold any key); `bind` then
  // reads it, or finds it ambiguous.
  bool source_may_have(const std::string& name) const {
    if (reads_column(unnest_items, name)) return true;
    size_t dot = name.find('.');
    for (const auto& s : sources_) {
      if (!s.columns ? !s.keys_held || reads_column(*s.keys_held, name) : reads_column(*s.columns, name))
        return true;
      if (dot != std::string::npos && s.label == std::string_view(name).substr(0, dot)) return true;
    }
    return false;
  }

  std::string bind(const std::string& name) const {
    if (reads_column(unnest_items, name)) return name;
    size_t dot = name.find('.');
    if (dot != std::string::npos) {
      std::string label = name.substr(0, dot), rest = name.substr(dot + 1);
      for (const auto& s : sources_) {
        if (s.label != label) continue;
        if (s.columns && !reads_column(*s.columns, rest)) fail_unknown(name);
        return s.keyed_by_label ? name : rest;
      }
    }
    const QuerySource* found = nullptr;
    std::vector<const QuerySource*> unchecked;
    std::vector<std::string> owners;
    for (const auto& s : sources_) {
      if (!s.columns) {
        unchecked.push_back(&s);
      } else if (reads_column(*s.columns, name)) {
        owners.push_back(s.label);
        found = &s;
      }
    }
    if (owners.size() > 1) {
      std::vector<std::string> spelled;
      for (const auto& o : owners) spelled.push_back(o + "." + name);
      throw resolution_error(
          fmt::format("Ambiguous column '{}': qualify it as {}", name, join(spelled, " or ")));
    }
    if (found) return found->keyed_by_label ? found->label + "." + name : name;
    // Rows without a schema: a name may be any key, so it is read as written (NULL where missing).
    if (unchecked.size() == 1 && sources_.size() == 1)
      return unchecked[0]->keyed_by_label ? unchecked[0]->label + "." + name : name;
    if (!unchecked.empty()) return name;
    fail_unknown(name);
  }

  void expr(Expr& e, Scope scope) {
    if (auto* c = std::get_if<Expr::Column>(&e.node)) {
      if (scope != Scope::Source && outputs.contains(c->name)) {
        if (scope == Scope::Result) return;
        if (auto it = aliases.find(c->name); it != aliases.end()) {
          e = it->second;
          return;
        }
      }
      c->name = bind_in(c->name, scope);
      return;
    }
    if (auto* a = std::get_if<Expr::Aggregate>(&e.node)) {
      aggregate_arg(a->arg, a->arg_expr);
      return;
    }
    if (auto* w = std::get_if<Expr::WindowFunction>(&e.node)) {
      for (auto& arg : w->args) expr(arg, window_scope_ == Scope::Result ? Scope::Result : Scope::Source);
      // A window may order by any alias of the list, the later ones too: its ordering waits for them all.
      deferred_windows_.push_back(&w->window);
      return;
    }
    if (e.get_if<Expr::Subquery>()) return;  // resolved against its own sources when it runs
    for_each_child(e, [&](auto& child) { visit(child, scope); });
  }

  void where(WhereClause& w, Scope scope) {
    for_each_child(w, [&](auto& child) { visit(child, scope); });
    if (auto* c = std::get_if<Comparison>(&w.node)) {
      const auto* col = c->left_expr ? c->left_expr->get_if<Expr::Column>() : nullptr;
      c->column = col ? col->name : std::string();
    }
  }

  // `by_alias`: a bare alias stays for the pipeline to look up by its column (the query's own ORDER BY).
  void order(OrderSpec& o, Scope scope, bool by_alias = false) {
    if (o.expr && !(by_alias && scope != Scope::Source && outputs.contains(o.column))) expr(*o.expr, scope);
    const auto* col = o.expr ? o.expr->get_if<Expr::Column>() : nullptr;
    if (col) o.column = col->name;
  }

  template <class Arg>
  void aggregate_arg(const std::string& arg, Arg& arg_expr) {
    if (arg_expr) {
      expr(deref(*arg_expr), Scope::Source);
    } else if (arg != "*") {
      std::string key = bind(arg);
      if (key != arg) arg_expr = Expr{Expr::Column{key}};
    }
  }

  void set_window_scope(Scope s) { window_scope_ = s; }

  // Resolves the partitions and orderings of the windows met so far, now that every alias is known.
  void resolve_windows() {
    for (WindowSpec* w : deferred_windows_) {
      for (auto& p : w->partition_by) p = bind_in(p, window_scope_);
      for (auto& o : w->order_by) order(o, window_scope_);
    }
    deferred_windows_.clear();
  }

 private:
  template <class Node>
  void visit(Node& child, Scope scope) {
    using N = std::remove_reference_t<Node>;
    if constexpr (std::is_same_v<N, Expr>) expr(child, scope);
    if constexpr (std::is_same_v<N, WhereClause>) where(child, scope);
  }

  std::string bind_in(const std::string& name, Scope scope) const {
    if (scope == Scope::Result && outputs.contains(name)) return name;
    return bind(name);
  }

  [[noreturn]] void fail_unknown(const std::string& name) const {
    std::vector<std::string> candidates;
    for (const auto& s : sources_) {
      if (!s.columns) continue;
      for (const auto& c : *s.columns) {
        if (c.starts_with('_')) continue;
        if (sources_.size() > 1 || name.find('.') != std::string::npos) candidates.push_back(s.label + "." + c);
        if (sources_.size() == 1) candidates.push_back(c);
      }
    }
    std::string best = closest_name(name, candidates);
    std::string msg = best.empty() ? fmt::format("Unknown column '{}'", name)
                                   : fmt::format("Unknown column '{}' (did you mean '{}'?)", name, best);
    if (given.contains(name))
      msg += fmt::format(": '{}' names a result column, which this clause cannot read; repeat its expression",
                         name);
    throw resolution_error(std::move(msg));
  }

  const std::vector<QuerySource>& sources_;
  Scope window_scope_ = Scope::Aliased;
  std::vector<WindowSpec*> deferred_windows_;
};

bool is_aggregate_or_window(const Expr& e) {
  return any_expr(e, [](const Expr& x) { return x.get_if<Expr::Aggregate>() || x.get_if<Expr::WindowFunction>(); });
}

}  // namespace

std::string closest_name(const std::string& name, const std::vector<std::string>& candidates) {
  std::string best;
  size_t best_distance = std::max<size_t>(2, name.size() / 3) + 1;
  for (const auto& k : candidates) {
    size_t d = edit_distance(to_lower(name), to_lower(k));
    if (d < best_distance) {
      best_distance = d;
      best = k;
    }
  }
  return best;
}

namespace {

// Adds every key the rows hold, hidden ones too.
void add_row_keys(const std::vector<Row>& rows, std::set<std::string>& known) {
  // Rows built alike share a shape: each shape's names are gathered once, and a run of rows of one shape
  // (a loaded table is mostly one run) costs a pointer comparison a row.
  std::unordered_set<const RowShape*> seen;
  const RowShape* last = nullptr;
  for (const auto& row : rows) {
    if (row.shape() && row.shape().get() == last) continue;
    last = row.shape().get();
    if (row.shape() && !seen.insert(row.shape().get()).second) continue;
    for (const auto& [key, value] : row) known.insert(key);
    for (const auto& [key, value] : row.hidden()) known.insert(key);
  }
}

}  // namespace

std::optional<std::set<std::string>> table_columns(const Schema& schema, const std::vector<Row>& rows) {
  if (schema.frontmatter.size() == 0 && schema.sections.size() == 0) return std::nullopt;
  std::set<std::string> known{"path", H1_COLUMN, "_modified_externally"};
  for (const auto& [name, def] : schema.frontmatter) known.insert(name);
  for (const auto& [name, def] : schema.sections) known.insert(name);
  add_row_keys(rows, known);
  return known;
}

std::vector<QuerySource> query_sources(const SelectQuery& query, const TableMap& tables,
                                       const std::optional<std::vector<std::string>>& from_columns) {
  auto table = [&](const std::string& name) -> const LoadedTable& {
    auto it = tables.find(name);
    if (it == tables.end()) throw resolution_error(fmt::format("table '{}' not found in database", name));
    return it->second;
  };
  bool joined = std::any_of(query.joins.begin(), query.joins.end(), [](const JoinClause& j) { return !j.unnest; });
  std::vector<QuerySource> sources;
  QuerySource from;
  from.label = query.table_alias ? *query.table_alias : query.table;
  if (from_columns) {
    from.columns = std::set<std::string>(from_columns->begin(), from_columns->end());
  } else {
    const LoadedTable& t = table(query.table);
    from.columns = table_columns(t.schema, t.rows);
    if (!from.columns && query.group_by) add_row_keys(t.rows, from.keys_held.emplace());
  }
  from.keyed_by_label = joined;
  sources.push_back(std::move(from));
  for (const auto& j : query.joins) {
    if (j.unnest) continue;
    QuerySource s;
    s.label = j.alias ? *j.alias : j.table;
    s.columns = table_columns(table(j.table).schema, table(j.table).rows);
    s.keyed_by_label = true;
    for (const auto& other : sources)
      if (other.label == s.label)
        throw resolution_error(fmt::format(
            "Table name '{}' is used twice in FROM and JOIN: give one of them an alias (JOIN {} AS {}2)", s.label,
            j.table, s.label));
    sources.push_back(std::move(s));
  }
  return sources;
}

SelectQuery resolve_select(const SelectQuery& query, const std::vector<QuerySource>& sources) {
  SelectQuery q = query;
  Resolver r(sources);
  for (const auto& j : q.joins)
    if (j.unnest && j.alias) r.unnest_items.insert(*j.alias);
  std::vector<SelectExpr>* items = nullptr;
  if (auto* named = std::get_if<ColumnList::Named>(&q.columns.node)) items = &named->items;

  bool grouped = q.group_by.has_value();
  if (items)
    for (const auto& item : *items)
      if (item.get_if<SelectExpr::Aggregate>() ||
          (item.get_if<SelectExpr::Expr>() &&
           any_expr(item.get_if<SelectExpr::Expr>()->expr, [](const Expr& x) { return x.get_if<Expr::Aggregate>() != nullptr; })))
        grouped = true;
  Scope later = grouped ? Scope::Result : Scope::Aliased;
  r.set_window_scope(later);

  if (items)
    for (const auto& item : *items) {
      r.outputs.insert(output_name(item));
      if (!item.get_if<SelectExpr::Column>()) r.given.insert(output_name(item));
    }
  // Sources first: the projection, joins, WHERE and GROUP BY read only the sources' columns.
  for (auto& j : q.joins) {
    if (j.unnest) r.expr(*j.unnest, Scope::Source);
    if (j.has_on) r.where(j.on, Scope::Source);
  }
  if (q.where_clause) r.where(*q.where_clause, Scope::Source);
  // A GROUP BY name no source has may name an alias of the list, bound once the list is resolved.
  std::vector<std::string> group_aliases;
  if (q.group_by)
    for (auto& g : *q.group_by) {
      if (r.given.contains(g) && !r.source_may_have(g))
        group_aliases.push_back(g);
      else
        g = r.bind(g);
    }
  if (items) {
    for (auto& item : *items) {
      if (auto* c = std::get_if<SelectExpr::Column>(&item.node)) {
        std::string key = r.bind(c->name);
        if (key != c->name) item.node = SelectExpr::Expr{Expr{Expr::Column{key}}, c->name};
      } else if (auto* a = std::get_if<SelectExpr::Aggregate>(&item.node)) {
        r.aggregate_arg(a->arg, a->arg_expr);
      } else {
        auto& e = std::get<SelectExpr::Expr>(item.node);
        r.expr(e.expr, Scope::Source);
        if (e.alias && !is_aggregate_or_window(e.expr)) r.aliases.emplace(*e.alias, e.expr);
      }
    }
  }
  for (const auto& alias : group_aliases) {
    auto it = r.aliases.find(alias);
    if (it == r.aliases.end())
      throw resolution_error(
          fmt::format("GROUP BY '{}' names an aggregate or window result, which exists only once rows are "
                      "grouped: group by "
                      "a column, or by the alias of an expression without aggregates",
                      alias));
    q.group_by_aliases.emplace_back(alias, it->second);
  }
  r.resolve_windows();
  if (q.having) r.where(*q.having, later);
  if (q.order_by)
    for (auto& o : *q.order_by) r.order(o, later, true);
  r.resolve_windows();
  return q;
}

WhereClause resolve_condition(const WhereClause& where, const QuerySource& source) {
  std::vector<QuerySource> sources{source};
  Resolver r(sources);
  WhereClause w = where;
  r.where(w, Scope::Source);
  return w;
}

}  // namespace vesk
