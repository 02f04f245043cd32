#include "vesk/query/join.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <unordered_map>

#include "vesk/util/cancel.hpp"
#include "vesk/util/error.hpp"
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
  for (const auto& [k, v] : row.hidden())
    if (names.contains(k)) out.set(k, v);
  return out;
}


// How the equality of two column values can be bucketed so that every pair partial_cmp calls equal shares
// a bucket: partial_cmp compares Int with Float as doubles, Date with DateTime by the midnight rule, and
// every other mix of kinds by display text; same-kind pairs compare structurally.
enum class KeyMode { Display, Numeric, Temporal, None };

KeyMode key_mode(const std::set<Value::Kind>& kinds) {
  using K = Value::Kind;
  auto only = [&](std::initializer_list<K> allowed) {
    for (K k : kinds)
      if (std::find(allowed.begin(), allowed.end(), k) == allowed.end()) return false;
    return true;
  };
  if (only({K::Int, K::Float})) return KeyMode::Numeric;
  if (only({K::Date, K::DateTime})) return KeyMode::Temporal;
  // Structurally equal values of one kind have one display text, and mixed kinds compare by it; a float
  // (0.0 = -0.0, 1 = 1.0) or a date beside a date-time (midnight) would break that.
  if (!kinds.contains(K::Float) && !(kinds.contains(K::Date) && kinds.contains(K::DateTime)))
    return KeyMode::Display;
  return KeyMode::None;
}

// Appends a bucket key for v; false when v can equal nothing (NULL, NaN).
bool append_key(std::string& key, const Value& v, KeyMode mode) {
  if (v.is_null()) return false;
  switch (mode) {
    case KeyMode::Numeric: {
      double d = v.get_if<int64_t>() ? static_cast<double>(*v.get_if<int64_t>()) : *v.get_if<double>();
      if (std::isnan(d)) return false;
      if (d == 0.0) d = 0.0;  // -0.0 equals 0.0
      key.append(reinterpret_cast<const char*>(&d), sizeof d);
      return true;
    }
    case KeyMode::Temporal: {
      int64_t days = v.get_if<Date>() ? v.get_if<Date>()->to_days() : v.get_if<DateTime>()->date.to_days();
      key.append(reinterpret_cast<const char*>(&days), sizeof days);
      return true;
    }
    case KeyMode::Display: {
      std::string text = v.to_display_string();
      uint64_t n = text.size();
      key.append(reinterpret_cast<const char*>(&n), sizeof n);
      key += text;
      return true;
    }
    case KeyMode::None:
      break;
  }
  return false;
}

// The conjuncts of a condition reached through AND alone: each must hold for the whole to hold.
void and_conjuncts(const WhereClause& w, std::vector<const Comparison*>& out) {
  if (const auto* b = w.get_if<BoolOp>()) {
    if (b->op != LogicalOp::And) return;
    and_conjuncts(*b->left, out);
    and_conjuncts(*b->right, out);
    return;
  }
  out.push_back(w.get_if<Comparison>());
}

// The label a qualified column name starts with, when labels are plain (no dots).
std::string_view label_of(const std::string& name) {
  size_t dot = name.find('.');
  return dot == std::string::npos ? std::string_view() : std::string_view(name).substr(0, dot);
}

// One equality of a left column with a right column.
struct EquiPair {
  const Expr* left;
  const Expr* right;
};

// The equalities of columns in ON that read the left rows on one side and the right rows on the other.
// Every key of a left row starts with a left label and every key of a right row with the right label, so
// when the labels are distinct and dot-free a name starting with one label reads only that side's cells.
std::vector<EquiPair> equi_pairs(const WhereClause& on, const std::vector<std::string>& left_labels,
                                 const std::string& right_label) {
  if (right_label.find('.') != std::string::npos) return {};
  for (const auto& l : left_labels)
    if (l == right_label || l.find('.') != std::string::npos) return {};
  auto side = [&](const Expr& e) -> int {
    const auto* c = e.get_if<Expr::Column>();
    if (!c) return -1;
    std::string_view label = label_of(c->name);
    if (label.empty()) return -1;
    if (label == right_label) return 1;
    for (const auto& l : left_labels)
      if (label == l) return 0;
    return -1;
  };
  std::vector<const Comparison*> conjuncts;
  and_conjuncts(on, conjuncts);
  std::vector<EquiPair> pairs;
  for (const Comparison* c : conjuncts) {
    if (c->op != CompareOp::Eq || !c->left_expr || !c->right_expr) continue;
    int a = side(*c->left_expr), b = side(*c->right_expr);
    if (a == 0 && b == 1) pairs.push_back({&*c->left_expr, &*c->right_expr});
    if (a == 1 && b == 0) pairs.push_back({&*c->right_expr, &*c->left_expr});
  }
  return pairs;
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
  return execute_join_query(query, tables, JoinMethod::Best);
}

SelectResult execute_join_query(const SelectQuery& query, const TableMap& tables, JoinMethod method) {
  if (query.joins.empty()) throw Error(ErrorKind::QueryExecution, "No JOIN clause in query");
  const LoadedTable& from = find_table(tables, query.table);
  const std::string& from_label = query.table_alias ? *query.table_alias : query.table;
  std::vector<std::string> left_labels{from_label};

  std::vector<Row> current;
  current.reserve(from.rows.size());
  for (const auto& row : from.rows) {
    Row q;
    q.reserve(row.size());
    for (const auto& [k, v] : row) q.set(qualified(from_label, k), v);
    for (const auto& [k, v] : row.hidden()) q.set_hidden(qualified(from_label, k), v);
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
    // Their hidden cells (the H1 title) stay hidden in the joined row but can be named.
    std::vector<std::vector<std::pair<std::string, const Value*>>> right_hidden(right.rows.size());
    right_rows.reserve(right.rows.size());
    for (size_t r = 0; r < right.rows.size(); ++r) {
      auto& cells = right_rows.emplace_back();
      for (const auto& [k, v] : right.rows[r]) cells.emplace_back(qualified(label, k), &v);
      for (const auto& [k, v] : right.rows[r].hidden()) right_hidden[r].emplace_back(qualified(label, k), &v);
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
      for (const auto* cells : {&right_rows[r], &right_hidden[r]})
        for (const auto& [k, v] : *cells)
          if (names.contains(k)) right_probes[r].emplace_back(&k, v);

    // With equalities of columns in ON, only the right rows in the left row's bucket can match; each is
    // still tested with the whole condition, in right-table order, so rows and order are the nested loop's.
    std::vector<EquiPair> pairs;
    if (method == JoinMethod::Best && join.has_on &&
        (join.join_type == JoinType::Inner || join.join_type == JoinType::Left))
      pairs = equi_pairs(join.on, left_labels, label);
    std::vector<std::optional<std::string>> left_keys;
    std::unordered_map<std::string, std::vector<size_t>> buckets;
    bool hashed = false;
    if (!pairs.empty()) {
      std::vector<std::vector<Value>> left_values(pairs.size()), right_values(pairs.size());
      std::vector<KeyMode> modes;
      for (size_t p = 0; p < pairs.size(); ++p) {
        std::set<Value::Kind> kinds;
        left_values[p].reserve(current.size());
        for (const auto& row : current) {
          Value v = evaluate_expr(*pairs[p].left, row, ctx);
          if (!v.is_null()) kinds.insert(v.kind());
          left_values[p].push_back(std::move(v));
        }
        right_values[p].reserve(right_rows.size());
        for (const auto& cells : right_probes) {
          Row probe;
          for (const auto& [k, v] : cells) probe.set(*k, *v);
          Value v = evaluate_expr(*pairs[p].right, probe, ctx);
          if (!v.is_null()) kinds.insert(v.kind());
          right_values[p].push_back(std::move(v));
        }
        modes.push_back(key_mode(kinds));
        if (modes.back() != KeyMode::None) hashed = true;
      }
      auto key_of = [&](const std::vector<std::vector<Value>>& values, size_t row) -> std::optional<std::string> {
        std::string key;
        for (size_t p = 0; p < pairs.size(); ++p)
          if (modes[p] != KeyMode::None && !append_key(key, values[p][row], modes[p])) return std::nullopt;
        return key;
      };
      if (hashed) {
        for (size_t r = 0; r < right_rows.size(); ++r)
          if (auto key = key_of(right_values, r)) buckets[*key].push_back(r);
        left_keys.reserve(current.size());
        for (size_t i = 0; i < current.size(); ++i) left_keys.push_back(key_of(left_values, i));
      }
    }

    std::vector<Row> next;
    for (size_t i = 0; i < current.size(); ++i) {
      check_cancelled();
      const Row& left = current[i];
      bool matched = false;
      Row left_probe = probe_cells(left, names);
      auto try_pair = [&](size_t r) {
        Row probe = left_probe;
        for (const auto& [k, v] : right_probes[r]) probe.set(*k, *v);
        if (join.has_on && !evaluate(join.on, probe, ctx)) return;
        Row candidate = left;
        for (const auto& [k, v] : right_rows[r]) candidate.set(k, *v);
        for (const auto& [k, v] : right_hidden[r]) candidate.set_hidden(k, *v);
        next.push_back(std::move(candidate));
        matched = true;
      };
      if (!hashed) {
        for (size_t r = 0; r < right_rows.size(); ++r) try_pair(r);
      } else if (left_keys[i]) {
        if (auto it = buckets.find(*left_keys[i]); it != buckets.end())
          for (size_t r : it->second) try_pair(r);
      }
      if (join.join_type == JoinType::Left && !matched) {
        Row padded = left;
        for (const auto& c : right_columns) padded.set(c, Value());
        next.push_back(std::move(padded));
      }
    }
    current = std::move(next);
    left_labels.push_back(label);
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
