#include "vesk/query/join.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "vesk/query/eval.hpp"
#include "vesk/util/error.hpp"

namespace vesk {

using namespace sql;

namespace {

const LoadedTable& find_table(const TableMap& tables, const std::string& name) {
  auto it = tables.find(name);
  if (it == tables.end()) throw Error(ErrorKind::QueryExecution, fmt::format("Unknown table '{}'", name));
  return it->second;
}

std::string qualified(const std::string& label, const std::string& key) {
  return label + "." + key;
}

void collect_names(const WhereClause& w, std::set<std::string>& names);

// Every row key an expression can read: a column with each of its dotted prefixes (a prefix may name a
// dict), and the stored texts of aggregates and window results.
void collect_expr_names(const Expr& e, std::set<std::string>& names) {
  if (const auto* c = e.get_if<Expr::Column>()) {
    names.insert(c->name);
    for (size_t dot = c->name.find('.'); dot != std::string::npos; dot = c->name.find('.', dot + 1))
      names.insert(c->name.substr(0, dot));
  } else if (const auto* b = e.get_if<Expr::BinaryOp>()) {
    collect_expr_names(*b->left, names);
    collect_expr_names(*b->right, names);
  } else if (const auto* u = e.get_if<Expr::UnaryMinus>()) {
    collect_expr_names(*u->operand, names);
  } else if (const auto* k = e.get_if<Expr::Case>()) {
    for (const auto& when : k->whens) {
      collect_names(*when.condition, names);
      collect_expr_names(*when.result, names);
    }
    if (k->else_expr) collect_expr_names(**k->else_expr, names);
  } else if (const auto* d = e.get_if<Expr::DateAdd>()) {
    collect_expr_names(*d->date, names);
    collect_expr_names(*d->days, names);
  } else if (const auto* d = e.get_if<Expr::DateDiff>()) {
    collect_expr_names(*d->left, names);
    collect_expr_names(*d->right, names);
  } else if (const auto* a = e.get_if<Expr::Aggregate>()) {
    names.insert(std::string(agg_func_name(a->func)) + "(" + a->arg + ")");
  } else if (e.get_if<Expr::WindowFunction>()) {
    names.insert(display_name(e));
  } else if (const auto* f = e.get_if<Expr::Function>()) {
    for (const auto& arg : f->args) collect_expr_names(arg, names);
  }
}

void collect_names(const WhereClause& w, std::set<std::string>& names) {
  if (const auto* b = w.get_if<BoolOp>()) {
    collect_names(*b->left, names);
    collect_names(*b->right, names);
    return;
  }
  const auto& c = *w.get_if<Comparison>();
  if (c.negated) collect_names(**c.negated, names);
  names.insert(c.column);
  if (c.left_expr) collect_expr_names(*c.left_expr, names);
  if (c.right_expr) collect_expr_names(*c.right_expr, names);
}

// The cells of a row that the ON condition can read.
Row probe_cells(const Row& row, const std::set<std::string>& names) {
  Row out;
  for (const auto& [k, v] : row)
    if (names.contains(k)) out.set(k, v);
  return out;
}

}  // namespace

std::vector<Row> unnest_rows(const std::vector<Row>& rows, const JoinClause& join, EvalContext& ctx) {
  std::vector<Row> out;
  const std::string& name = *join.alias;
  for (const auto& row : rows) {
    Value v = evaluate_expr(*join.unnest, row, ctx);
    if (const List* items = v.get_if<List>()) {
      for (const auto& item : *items) {
        Row r = row;
        r.set(name, Value(item));
        if (!join.has_on || evaluate(join.on, r, ctx)) out.push_back(std::move(r));
      }
    } else if (!v.is_null()) {
      Row r = row;
      r.set(name, std::move(v));
      if (!join.has_on || evaluate(join.on, r, ctx)) out.push_back(std::move(r));
    }
  }
  return out;
}

bool only_unnest_joins(const SelectQuery& query) {
  return !query.joins.empty() && std::all_of(query.joins.begin(), query.joins.end(),
                                             [](const JoinClause& j) { return j.unnest.has_value(); });
}

SelectResult execute_join_query(const SelectQuery& query, const TableMap& tables) {
  if (query.joins.empty()) throw Error(ErrorKind::QueryExecution, "No JOIN clause in query");
  const LoadedTable& from = find_table(tables, query.table);
  const std::string& from_label = query.table_alias ? *query.table_alias : query.table;

  std::vector<Row> current;
  current.reserve(from.rows.size());
  for (const auto& row : from.rows) {
    Row q;
    q.reserve(row.size());
    for (const auto& [k, v] : row) q.set(qualified(from_label, k), v);
    current.push_back(std::move(q));
  }

  EvalContext ctx;
  for (const auto& join : query.joins) {
    if (join.unnest) {
      current = unnest_rows(current, join, ctx);
      continue;
    }
    const LoadedTable& right = find_table(tables, join.table);
    const std::string& label = join.alias ? *join.alias : join.table;
    // The right rows qualified once, not once per pair.
    std::vector<std::vector<std::pair<std::string, const Value*>>> right_rows;
    right_rows.reserve(right.rows.size());
    for (const auto& row : right.rows) {
      auto& cells = right_rows.emplace_back();
      for (const auto& [k, v] : row) cells.emplace_back(qualified(label, k), &v);
    }
    std::vector<std::string> right_columns;
    if (!right.rows.empty())
      for (const auto& [k, v] : right.rows.front()) right_columns.push_back(qualified(label, k));

    // The condition is tested on the few cells it reads; only a matching pair is copied whole. Every key
    // it reads is among the probe's, so the outcome is the one the whole candidate would give.
    std::set<std::string> names;
    collect_names(join.on, names);
    std::vector<std::vector<std::pair<const std::string*, const Value*>>> right_probes(right_rows.size());
    for (size_t r = 0; r < right_rows.size(); ++r)
      for (const auto& [k, v] : right_rows[r])
        if (names.contains(k)) right_probes[r].emplace_back(&k, v);

    std::vector<Row> next;
    for (const auto& left : current) {
      bool matched = false;
      Row left_probe = probe_cells(left, names);
      for (size_t r = 0; r < right_rows.size(); ++r) {
        Row probe = left_probe;
        for (const auto& [k, v] : right_probes[r]) probe.set(*k, *v);
        if (join.has_on && !evaluate(join.on, probe, ctx)) continue;
        Row candidate = left;
        for (const auto& [k, v] : right_rows[r]) candidate.set(k, *v);
        next.push_back(std::move(candidate));
        matched = true;
      }
      if (join.join_type == JoinType::Left && !matched) {
        Row padded = left;
        for (const auto& c : right_columns) padded.set(c, Value());
        next.push_back(std::move(padded));
      }
    }
    current = std::move(next);
  }

  SelectResult result = execute_inner(query, current);

  std::unordered_map<std::string, size_t> short_counts;
  for (const auto& c : result.columns)
    if (size_t dot = c.find('.'); dot != std::string::npos) ++short_counts[c.substr(dot + 1)];
  for (const auto& c : result.columns) {
    size_t dot = c.find('.');
    if (dot == std::string::npos || short_counts[c.substr(dot + 1)] != 1) continue;
    std::string name = c.substr(dot + 1);
    for (auto& row : result.rows) {
      const Value* v = row.get(c);
      row.set(name, v ? *v : Value());
    }
  }
  return result;
}

}  // namespace vesk
