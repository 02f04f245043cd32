#include "vesk/query/join.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include "vesk/util/cancel.hpp"
#include "vesk/query/columns.hpp"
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

// The cells of a row that the ON condition can read, hidden ones made visible.
Row probe_cells(const Row& row, const std::set<std::string>& names, ShapePool& shapes) {
  Row out;
  for (const auto& [k, v] : row)
    if (names.contains(k)) out.set(k, v);
  for (const auto& [k, v] : row.hidden())
    if (names.contains(k)) out.set(k, v);
  shapes.share(out);
  return out;
}

// The rows a join derives, with their shapes made once per shape of the rows they come from, so that a
// joined row costs the copy of its values and nothing more.
class JoinShapes {
 public:
  // With every name prefixed by "label.", the row's cells whose new names are in `keep` (all of them
  // without it): a joined row then copies only what the query can read. Kept whole, the values are shared.
  Row qualified(const Row& row, const std::string& label, const std::set<std::string>* keep) {
    const std::shared_ptr<RowShape>& from = row.shape();
    if (!from) return row;
    auto [it, fresh] = qualified_.try_emplace({from.get(), label});
    Qualified& q = it->second;
    if (fresh) {
      keep_.push_back(from);
      q.shape = std::make_shared<RowShape>();
      for (size_t i = 0; i < from->size(); ++i) {
        std::string name = vesk::qualified(label, from->name(i));
        if (keep && !keep->contains(name)) continue;
        q.shape->add(std::move(name), i >= from->visible());
        q.slots.push_back(i);
      }
      q.whole = q.slots.size() == from->size();
    }
    if (q.whole) return row.renamed(q.shape);
    std::vector<Value> values;
    values.reserve(q.slots.size());
    for (size_t slot : q.slots) values.push_back(row.value(slot));
    return Row(q.shape, std::move(values));
  }

  // What setting the right row's visible cells and then its hidden ones on a copy of the left row gives:
  // when no name is in both, the left's visible cells, the right's, the left's hidden ones and the right's.
  Row joined(const Row& left, const Row& right) {
    const std::shared_ptr<RowShape>& l = left.shape();
    const std::shared_ptr<RowShape>& r = right.shape();
    if (!l || !r) return set_cells(left, right);
    auto [it, fresh] = joined_.try_emplace({l.get(), r.get()});
    if (fresh) {
      keep_.push_back(l);
      keep_.push_back(r);
      it->second = disjoint_shape(*l, *r);
    }
    if (!it->second) return set_cells(left, right);
    std::vector<Value> values;
    values.reserve(l->size() + r->size());
    auto copy = [&values](const Row& row, size_t from, size_t to) {
      for (size_t i = from; i < to; ++i) values.push_back(row.value(i));
    };
    copy(left, 0, l->visible());
    copy(right, 0, r->visible());
    copy(left, l->visible(), l->size());
    copy(right, r->visible(), r->size());
    return Row(it->second, std::move(values));
  }

 private:
  static Row set_cells(const Row& left, const Row& right) {
    Row out = left;
    for (const auto& [k, v] : right) out.set(k, v);
    for (const auto& [k, v] : right.hidden()) out.set_hidden(k, v);
    return out;
  }

  static std::shared_ptr<RowShape> disjoint_shape(const RowShape& l, const RowShape& r) {
    for (size_t i = 0; i < r.size(); ++i)
      if (l.find(r.name(i)) != RowShape::NPOS) return nullptr;
    auto shape = std::make_shared<RowShape>();
    for (const RowShape* side : {&l, &r})
      for (size_t i = 0; i < side->visible(); ++i) shape->add(side->name(i), false);
    for (const RowShape* side : {&l, &r})
      for (size_t i = side->visible(); i < side->size(); ++i) shape->add(side->name(i), true);
    return shape;
  }

  struct Qualified {
    std::shared_ptr<RowShape> shape;
    std::vector<size_t> slots;  // the source slot of each of its cells
    bool whole = false;
  };
  // By shape and label: a table joined with itself has rows of one shape under two labels.
  std::map<std::pair<const RowShape*, std::string>, Qualified> qualified_;
  std::map<std::pair<const RowShape*, const RowShape*>, std::shared_ptr<RowShape>> joined_;
  // The shapes the maps are keyed by, kept alive so that no other shape can take their address.
  std::vector<std::shared_ptr<RowShape>> keep_;
};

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

SelectResult execute_join_query(const SelectQuery& query, const TableMap& tables, const ColumnsRead& read) {
  return execute_join_query(query, tables, JoinMethod::Best, read);
}

SelectResult execute_join_query(const SelectQuery& query, const TableMap& tables, JoinMethod method,
                                const ColumnsRead& read) {
  if (query.joins.empty()) throw Error(ErrorKind::QueryExecution, "No JOIN clause in query");
  const LoadedTable& from = find_table(tables, query.table);
  const std::string& from_label = query.table_alias ? *query.table_alias : query.table;
  std::vector<std::string> left_labels{from_label};

  JoinShapes shapes;
  ShapePool probe_shapes;
  std::optional<std::set<std::string>> keys = keys_read(query);
  const std::set<std::string>* keep = keys ? &*keys : nullptr;
  std::vector<Row> current;
  current.reserve(from.rows.size());
  for (const auto& row : from.rows) current.push_back(shapes.qualified(row, from_label, keep));

  EvalContext ctx;
  for (const auto& join : query.joins) {
    if (join.unnest) {
      current = unnest_rows(current, join, ctx);
      continue;
    }
    const LoadedTable& right = find_table(tables, join.table);
    const std::string& label = join.alias ? *join.alias : join.table;
    // The right rows qualified once, not once per pair; their hidden cells (the H1 title) stay hidden in
    // the joined row but can be named.
    std::vector<Row> right_rows;
    right_rows.reserve(right.rows.size());
    for (const auto& row : right.rows) right_rows.push_back(shapes.qualified(row, label, keep));
    // What a left row without a match is padded with.
    Row right_nulls;
    if (!right_rows.empty())
      for (const auto& [k, v] : right_rows.front()) right_nulls.set(k, Value());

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
        for (auto [rows, exprs, values] : {std::tuple{&current, pairs[p].left, &left_values[p]},
                                           std::tuple{&right_rows, pairs[p].right, &right_values[p]}}) {
          values->reserve(rows->size());
          for (const auto& row : *rows) {
            Value v = evaluate_expr(*exprs, row, ctx);
            if (!v.is_null()) kinds.insert(v.kind());
            values->push_back(std::move(v));
          }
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

    // Over every pair the condition is tested on the few cells it reads, and only a matching pair is
    // copied whole; every key it reads is among the probe's, so the outcome is the one the whole pair
    // would give. The few pairs of a bucket are tested joined.
    std::set<std::string> names;
    std::vector<Row> right_probes;
    if (!hashed && join.has_on) {
      collect_names(join.on, names);
      right_probes.reserve(right_rows.size());
      for (const auto& row : right_rows) right_probes.push_back(probe_cells(row, names, probe_shapes));
    }

    std::vector<Row> next;
    for (size_t i = 0; i < current.size(); ++i) {
      check_cancelled();
      const Row& left = current[i];
      bool matched = false;
      if (!hashed) {
        Row left_probe = join.has_on ? probe_cells(left, names, probe_shapes) : Row();
        for (size_t r = 0; r < right_rows.size(); ++r) {
          if (join.has_on && !evaluate(join.on, shapes.joined(left_probe, right_probes[r]), ctx)) continue;
          next.push_back(shapes.joined(left, right_rows[r]));
          matched = true;
        }
      } else if (left_keys[i]) {
        if (auto it = buckets.find(*left_keys[i]); it != buckets.end()) {
          for (size_t r : it->second) {
            Row candidate = shapes.joined(left, right_rows[r]);
            if (!evaluate(join.on, candidate, ctx)) continue;
            next.push_back(std::move(candidate));
            matched = true;
          }
        }
      }
      if (join.join_type == JoinType::Left && !matched) next.push_back(shapes.joined(left, right_nulls));
    }
    current = std::move(next);
    left_labels.push_back(label);
  }

  SelectResult result = execute_inner(query, current, read);

  std::unordered_map<std::string, size_t> short_counts;
  for (const auto& c : result.columns)
    if (size_t dot = c.find('.'); dot != std::string::npos) ++short_counts[c.substr(dot + 1)];
  for (const auto& c : result.columns) {
    size_t dot = c.find('.');
    if (dot == std::string::npos || short_counts[c.substr(dot + 1)] != 1) continue;
    std::string name = c.substr(dot + 1);
    for (auto& row : result.rows) {
      const Value* v = row.get(c);
      if (!v && read) continue;  // a column the reader does not read
      row.set(name, v ? *v : Value());
    }
  }
  return result;
}

}  // namespace vesk
