#include "vesk/query/select.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "vesk/query/columns.hpp"
#include "vesk/query/functions.hpp"
#include "vesk/query/join.hpp"
#include "vesk/query/resolve.hpp"
#include "vesk/query/scan.hpp"
#include "vesk/query/window.hpp"
#include "vesk/sql/walk.hpp"
#include "vesk/util/cancel.hpp"
#include "vesk/util/error.hpp"
#include "vesk/util/text.hpp"

namespace vesk {

using namespace sql;

namespace {

Error execution_error(std::string msg) {
  return Error(ErrorKind::QueryExecution, std::move(msg));
}

std::vector<std::string> candidate_columns(const std::vector<Row>& rows) {
  std::vector<std::string> cols;
  std::unordered_set<std::string_view> seen;
  for (const auto& row : rows)
    for (const auto& [k, v] : row)
      if (seen.insert(k).second) cols.push_back(k);
  return cols;
}

void append(std::vector<std::string>& to, std::vector<std::string> more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Polls for cancellation every few thousand comparisons of a sort: a sort of millions of rows stops within
// milliseconds, at the price of an increment a comparison. A sort left by the throw holds its positions in
// some order, and they are dropped with it.
class SortPoll {
 public:
  void operator()() {
    if ((++count_ & 4095) == 0) check_cancelled();
  }

 private:
  uint32_t count_ = 0;
};

bool is_aggregate(const Expr& e) {
  return e.get_if<Expr::Aggregate>() != nullptr;
}
bool is_window(const Expr& e) {
  return e.get_if<Expr::WindowFunction>() != nullptr;
}

bool item_contains_aggregate(const SelectExpr& item) {
  if (item.get_if<SelectExpr::Aggregate>()) return true;
  if (const auto* e = item.get_if<SelectExpr::Expr>()) return any_expr(e->expr, is_aggregate);
  return false;
}

bool item_contains_window(const SelectExpr& item) {
  const auto* e = item.get_if<SelectExpr::Expr>();
  return e && any_expr(e->expr, is_window);
}

std::string aggregate_key(const Expr::Aggregate& a) {
  return std::string(agg_func_name(a.func)) + "(" + a.arg + ")";
}

// What a group must provide to evaluate expressions over it: each aggregate met (by the key an aggregate is
// read under), and the columns read outside aggregates, taken from the group's first row.
struct GroupNeeds {
  std::vector<const Expr::Aggregate*> aggregates;
  std::vector<std::string> columns;
  std::unordered_set<std::string> seen;

  template <class Node>
  void gather(const Node& node) {
    walk(node, [&](const auto& n) {
      using N = std::remove_cvref_t<decltype(n)>;
      if constexpr (std::is_same_v<N, Expr>) {
        if (const auto* a = n.template get_if<Expr::Aggregate>()) {
          if (seen.insert(aggregate_key(*a)).second) aggregates.push_back(a);
          return false;
        }
        if (const auto* c = n.template get_if<Expr::Column>()) column(c->name);
        if (const auto* w = n.template get_if<Expr::WindowFunction>())
          for (const auto& p : w->window.partition_by) column(p);
      }
      return true;
    });
  }

  void column(const std::string& name) {
    if (seen.insert(name).second) columns.push_back(name);
  }

  // The first row's needed cells (a dotted name may read inside a dict under a prefix) and every aggregate.
  Row scope(const std::vector<const Row*>& group, EvalContext& ctx) const {
    Row out;
    if (!group.empty()) {
      const Row& first = *group.front();
      for (const auto& name : columns) {
        if (const Value* v = first.get(name)) out.set(name, *v);
        for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1))
          if (const Value* v = first.get(std::string_view(name).substr(0, dot)))
            out.set(name.substr(0, dot), *v);
      }
    }
    for (const auto* a : aggregates)
      out.set(aggregate_key(*a),
              compute_aggregate(a->func, a->arg, a->arg_expr ? a->arg_expr->get() : nullptr, group, ctx, a->distinct));
    return out;
  }
};

// The rows WHERE keeps, up to `enough` of them when no later stage looks past those: pointers into `rows`,
// as nothing is copied before a stage changes rows.
std::vector<const Row*> filter_rows(const SelectQuery& q, const std::vector<Row>& rows, EvalContext& ctx,
                                    std::optional<uint64_t> enough) {
  size_t wanted = enough ? static_cast<size_t>(std::min<uint64_t>(*enough, rows.size())) : rows.size();
  std::vector<const Row*> kept;
  if (!q.where_clause) {
    kept.reserve(wanted);
    for (size_t i = 0; i < wanted; ++i) kept.push_back(&rows[i]);
    return kept;
  }
  ColumnSlots read(columns_in(*q.where_clause));
  scan_rows(rows, read, [&](const Row& row) {
    if (kept.size() == wanted) return false;
    check_cancelled();
    if (evaluate(*q.where_clause, row, ctx)) kept.push_back(&row);
    return true;
  });
  return kept;
}

// Rows of their own for a stage that changes them; a copy shares its cells until then.
std::vector<Row> copies(const std::vector<const Row*>& rows) {
  std::vector<Row> out;
  out.reserve(rows.size());
  for (const Row* row : rows) out.push_back(*row);
  return out;
}

// The rows LIMIT and OFFSET leave at most, counted from the first.
std::optional<uint64_t> limit_head(const SelectQuery& q) {
  if (!q.limit || *q.limit < 0) return std::nullopt;
  return static_cast<uint64_t>(*q.limit) + static_cast<uint64_t>(q.offset && *q.offset > 0 ? *q.offset : 0);
}

std::vector<Row> group_rows(const SelectQuery& q, const std::vector<SelectExpr>& items,
                            const std::vector<std::string>& names, const std::vector<const Row*>& rows,
                            EvalContext& ctx) {
  std::vector<std::vector<const Row*>> groups;
  // A GROUP BY name that aliases an expression of the list groups by that expression's value on each row.
  std::vector<const Expr*> by_alias(q.group_by ? q.group_by->size() : 0, nullptr);
  for (const auto& [alias, e] : q.group_by_aliases)
    for (size_t g = 0; g < by_alias.size(); ++g)
      if ((*q.group_by)[g] == alias) by_alias[g] = &e;
  if (!q.group_by) {
    groups.emplace_back(rows);
  } else {
    Grouping grouping;
    std::vector<const Value*> key(by_alias.size());
    std::vector<Value> computed(by_alias.size());
    ColumnSlots read(*q.group_by);
    scan_rows(rows, read, [&](const Row& r) {
      check_cancelled();
      for (size_t g = 0; g < by_alias.size(); ++g) {
        if (by_alias[g]) {
          computed[g] = evaluate_expr(*by_alias[g], r, ctx);
          key[g] = &computed[g];
        } else {
          key[g] = ctx.cell(r, (*q.group_by)[g]);
        }
      }
      size_t group = grouping.group_of(key);
      if (group == groups.size()) groups.emplace_back();
      groups[group].push_back(&r);
      return true;
    });
  }

  // HAVING, ORDER BY and windows read the grouped rows: what they read beyond the result columns is
  // kept in each grouped row too (projection drops it), aggregates included.
  GroupNeeds needs;
  for (const auto& item : items)
    if (const auto* e = item.get_if<SelectExpr::Expr>()) needs.gather(e->expr);
  if (q.having) needs.gather(*q.having);
  if (q.order_by)
    for (const auto& o : *q.order_by)
      if (o.expr) needs.gather(*o.expr);

  std::vector<Row> out;
  out.reserve(groups.size());
  for (const auto& group : groups) {
    check_cancelled();
    Row row;
    const Row* first = group.empty() ? nullptr : group.front();
    Row scope = needs.scope(group, ctx);
    if (q.group_by) {
      for (size_t g = 0; g < by_alias.size(); ++g) {
        const std::string& col = (*q.group_by)[g];
        if (by_alias[g]) {
          row.set(col, first ? evaluate_expr(*by_alias[g], *first, ctx) : Value());
          continue;
        }
        const Value* v = first ? first->get(col) : nullptr;
        row.set(col, v ? *v : Value());
      }
    }
    for (size_t i = 0; i < items.size(); ++i) {
      const SelectExpr& item = items[i];
      if (const auto* c = item.get_if<SelectExpr::Column>()) {
        if (row.contains(c->name) || !first) continue;
        const Value* v = first->get(c->name);
        row.set(c->name, v ? *v : Value());
      } else if (const auto* a = item.get_if<SelectExpr::Aggregate>()) {
        row.set(names[i], compute_aggregate(a->func, a->arg, a->arg_expr ? &*a->arg_expr : nullptr, group,
                                            ctx, a->distinct));
      } else {
        const auto& e = *item.get_if<SelectExpr::Expr>();
        if (any_expr(e.expr, is_window)) continue;  // computed with the windows, over the grouped rows
        if (any_expr(e.expr, is_aggregate))
          row.set(names[i], evaluate_expr(e.expr, scope, ctx));
        else if (first)
          row.set(names[i], evaluate_expr(e.expr, *first, ctx));
      }
    }
    for (const auto& [key, value] : scope)
      if (!row.contains(key)) row.set(key, value);
    out.push_back(std::move(row));
  }
  return out;
}

// The first k positions of the stable order (ties broken by position, which is what stability means),
// taken in one pass that keeps the k first seen so far, the keys of the positions ahead asked for meanwhile.
void top_k_by_keys(std::vector<size_t>& positions, const SortKeys& keys, size_t k) {
  SortPoll poll;
  auto before = [&](size_t x, size_t y) {
    poll();
    auto o = keys.compare(x, y);
    return o != 0 ? o < 0 : x < y;
  };
  constexpr size_t AHEAD = 8;
  std::vector<size_t> best;  // a heap whose top is the last of the k
  best.reserve(k);
  for (size_t i = 0; i < positions.size() && k > 0; ++i) {
    if (i + AHEAD < positions.size()) keys.prefetch(positions[i + AHEAD]);
    size_t p = positions[i];
    if (best.size() < k) {
      best.push_back(p);
      std::push_heap(best.begin(), best.end(), before);
    } else if (before(p, best.front())) {
      std::pop_heap(best.begin(), best.end(), before);
      best.back() = p;
      std::push_heap(best.begin(), best.end(), before);
    }
  }
  std::sort_heap(best.begin(), best.end(), before);
  positions = std::move(best);
}

// Sorts the rows (or pointers to rows) by the specs, stably; with `head`, only the first `head` rows in that
// order are wanted (and kept) when the keys allow a top-k.
template <class T>
void sort_rows(std::vector<T>& rows, const std::vector<OrderSpec>& specs, EvalContext& ctx,
               std::optional<uint64_t> head = std::nullopt) {
  std::vector<size_t> positions(rows.size());
  std::iota(positions.begin(), positions.end(), 0);
  {
    SortKeys keys(rows, specs, ctx);
    if (head && *head < rows.size() && keys.totally_ordered())
      top_k_by_keys(positions, keys, static_cast<size_t>(*head));
    else
      stable_sort_by_keys(positions, keys);
  }
  std::vector<T> sorted;
  sorted.reserve(positions.size());
  for (size_t p : positions) sorted.push_back(std::move(rows[p]));  // only the first k after a top-k
  rows = std::move(sorted);
}

template <class T>
void order_rows(const SelectQuery& q, std::vector<T>& rows, EvalContext& ctx) {
  std::vector<OrderSpec> specs = *q.order_by;
  if (!q.columns.is_all()) {
    // Aliases of non-window expressions sort by their expression, since rows hold no such column yet.
    for (auto& spec : specs) {
      const SelectExpr::Expr* aliased = nullptr;
      for (const auto& item : q.columns.items()) {
        const auto* e = item.get_if<SelectExpr::Expr>();
        if (e && e->alias && *e->alias == spec.column && !any_expr(e->expr, is_window)) aliased = e;
      }
      if (aliased) spec.expr = aliased->expr;
    }
  }
  // The rows OFFSET skips are part of the head the top-k keeps; DISTINCT drops rows after the sort, so the
  // head is not known before it.
  sort_rows(rows, specs, ctx, q.distinct ? std::nullopt : limit_head(q));
}

// Rebuilds every row with exactly the output columns, in column order, all of one shape.
void project(std::vector<Row>& rows, const std::vector<std::string>& columns) {
  auto shape = std::make_shared<RowShape>();
  for (const auto& c : columns)
    if (shape->find(c) == RowShape::NPOS) shape->add(c, false);
  for (auto& row : rows) {
    std::vector<Value> values;
    values.reserve(shape->size());
    for (size_t i = 0; i < shape->size(); ++i) values.push_back(row.take(shape->name(i)));
    row = Row(shape, std::move(values));
  }
}

// The output row of an ungrouped query's items over one row: each item computed from, or read in, the row
// as it is (an item never sees another's value, even under the name of a column), the row itself left
// unchanged but for cells moved out of a row no other shares, so that a row shared with a table is not
// copied whole to add values it does not keep. A window's value is already in its row under the item's name.
class ItemProjection {
 public:
  ItemProjection(const std::vector<SelectExpr>& items, const std::vector<std::string>& names)
      : names_(names), shape_(std::make_shared<RowShape>()), computed_(items.size(), nullptr) {
    for (const auto& name : names) shape_->add(name, false);  // unique: duplicates were refused
    for (size_t i = 0; i < items.size(); ++i)
      if (const auto* e = items[i].get_if<SelectExpr::Expr>(); e && !any_expr(e->expr, is_window))
        computed_[i] = &e->expr;
  }

  template <class R>
    requires std::is_same_v<std::remove_const_t<R>, Row>
  Row operator()(R& row, EvalContext& ctx) const {
    std::vector<Value> values;
    values.reserve(computed_.size());
    for (size_t i = 0; i < computed_.size(); ++i) {
      if (computed_[i]) {
        values.push_back(evaluate_expr(*computed_[i], row, ctx));
      } else if constexpr (std::is_const_v<R>) {
        const Value* v = row.get(names_[i]);
        values.push_back(v ? *v : Value());
      } else {
        values.push_back(row.take(names_[i]));
      }
    }
    return Row(shape_, std::move(values));
  }

 private:
  const std::vector<std::string>& names_;
  std::shared_ptr<RowShape> shape_;
  std::vector<const Expr*> computed_;
};

void project_items(std::vector<Row>& rows, const std::vector<SelectExpr>& items,
                   const std::vector<std::string>& names, EvalContext& ctx) {
  ItemProjection project(items, names);
  for (auto& row : rows) {
    check_cancelled();
    row = project(row, ctx);
  }
}

// An ungrouped query's output when nothing reads its rows between WHERE and the projection: each row WHERE
// keeps goes straight to its output row (never copied whole first), OFFSET and LIMIT counted on the way.
std::vector<Row> select_streaming(const SelectQuery& q, const std::vector<Row>& input,
                                  const std::vector<SelectExpr>& items, const std::vector<std::string>& names,
                                  EvalContext& ctx) {
  ItemProjection project(items, names);
  uint64_t skip = q.offset && *q.offset > 0 ? static_cast<uint64_t>(*q.offset) : 0;
  std::optional<uint64_t> limit;
  if (q.limit && *q.limit >= 0) limit = static_cast<uint64_t>(*q.limit);
  std::vector<Row> out;
  if (!q.where_clause) out.reserve(std::min<uint64_t>(limit.value_or(input.size()), input.size()));
  std::vector<std::string> read_names = names;
  for (const auto& item : items)
    if (const auto* e = item.get_if<SelectExpr::Expr>()) append(read_names, columns_in(e->expr));
  if (q.where_clause) append(read_names, columns_in(*q.where_clause));
  ColumnSlots read(std::move(read_names));
  scan_rows(input, read, [&](const Row& row) {
    if (limit && out.size() == *limit) return false;
    check_cancelled();
    if (q.where_clause && !evaluate(*q.where_clause, row, ctx)) return true;
    if (skip > 0) {
      --skip;
      return true;
    }
    out.push_back(project(row, ctx));
    return true;
  });
  return out;
}

// Keeps the first of each run of rows equal in every column.
void drop_duplicates(std::vector<Row>& rows, const std::vector<std::string>& columns) {
  std::unordered_set<std::string> seen;
  std::vector<Row> kept;
  for (auto& row : rows) {
    std::string key;
    for (const auto& c : columns) {
      const Value* v = row.get(c);
      key += distinct_key(v ? *v : Value());
    }
    if (seen.insert(std::move(key)).second) kept.push_back(std::move(row));
  }
  rows = std::move(kept);
}

template <class T>
void apply_offset_limit(std::vector<T>& rows, std::optional<int64_t> offset, std::optional<int64_t> limit) {
  if (offset && *offset > 0) {
    size_t skip = std::min(rows.size(), static_cast<size_t>(*offset));
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(skip));
  }
  if (limit && static_cast<uint64_t>(*limit) < rows.size()) rows.resize(static_cast<size_t>(*limit));
}

// The items the reader can read, or that the query's own clauses read by their names, with their names;
// the rest are computed for no one. Under DISTINCT every column decides which rows are equal.
void keep_items_read(const SelectQuery& q, const ColumnsRead& read, std::vector<SelectExpr>& items,
                     std::vector<std::string>& names) {
  if (!read || q.distinct) return;
  std::set<std::string> wanted = *read;
  wanted.merge(result_names_read(q));
  size_t kept = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!wanted.contains(to_lower(names[i]))) continue;
    if (kept != i) {
      items[kept] = std::move(items[i]);
      names[kept] = std::move(names[i]);
    }
    ++kept;
  }
  items.resize(kept);
  names.resize(kept);
}

SelectResult run_pipeline(const SelectQuery& q, const std::vector<Row>& input, const ColumnsRead& read) {
  EvalContext ctx;
  bool named = !q.columns.is_all();
  std::vector<SelectExpr> items = q.columns.items();
  std::vector<std::string> names;
  bool plain = true;
  if (named) {
    std::unordered_set<std::string> seen;
    for (const auto& item : items) {
      names.push_back(output_name(item));
      if (!seen.insert(names.back()).second)
        throw execution_error("duplicate output column '" + names.back() +
                              "' \u2014 give each projection a unique name with AS");
      if (!item.get_if<SelectExpr::Column>() && item_contains_aggregate(item)) plain = false;
    }
  }
  bool grouped = q.group_by.has_value() || !plain;
  if (grouped && !named) throw execution_error("SELECT * with GROUP BY is not supported");

  std::vector<std::string> columns = named ? names : candidate_columns(input);
  keep_items_read(q, read, items, names);
  bool windows = named && std::any_of(items.begin(), items.end(), item_contains_window);
  // Without a stage that reads every row kept, WHERE can stop at the rows LIMIT keeps (EXISTS runs its
  // subquery so).
  bool streams = !grouped && !q.having && !windows && !q.order_by && !q.distinct;
  if (streams && named)
    return SelectResult{select_streaming(q, input, items, names, ctx), std::move(columns)};
  std::vector<const Row*> kept = filter_rows(q, input, ctx, streams ? limit_head(q) : std::nullopt);
  if (!grouped && !q.having && !windows && !q.distinct) {
    // No stage changes a row before the projection: the rows WHERE kept are sorted and cut where they are,
    // and only those that survive are copied.
    if (q.order_by) order_rows(q, kept, ctx);
    apply_offset_limit(kept, q.offset, q.limit);
    std::vector<Row> rows;
    if (named) {
      rows.reserve(kept.size());
      ItemProjection project(items, names);
      for (const Row* row : kept) {
        check_cancelled();
        rows.push_back(project(*row, ctx));
      }
    } else {
      rows = copies(kept);
      project(rows, columns);
    }
    return SelectResult{std::move(rows), std::move(columns)};
  }
  std::vector<Row> rows = grouped ? group_rows(q, items, names, kept, ctx) : copies(kept);

  if (q.having) {
    std::vector<Row> passed;
    for (auto& row : rows)
      if (evaluate(*q.having, row, ctx)) passed.push_back(std::move(row));
    rows = std::move(passed);
  }
  if (windows) apply_window_functions(rows, items, ctx);
  if (q.order_by) order_rows(q, rows, ctx);
  auto output = [&] {
    if (named && !grouped)
      project_items(rows, items, names, ctx);
    else
      project(rows, named ? names : columns);
  };
  if (q.distinct) {
    // Duplicates go before OFFSET and LIMIT count rows; the first of each in ORDER BY order stays.
    output();
    drop_duplicates(rows, columns);
    apply_offset_limit(rows, q.offset, q.limit);
    return SelectResult{std::move(rows), std::move(columns)};
  }
  apply_offset_limit(rows, q.offset, q.limit);
  output();  // computed only for the rows that survive LIMIT
  return SelectResult{std::move(rows), std::move(columns)};
}

}  // namespace

std::string distinct_key(const Value& v) {
  // The kind keeps 1, '1' and 1.0 apart (as = does); the length keeps the texts apart.
  std::string text = v.to_display_string();
  return std::to_string(static_cast<int>(v.kind())) + ":" + std::to_string(text.size()) + ":" + text;
}

size_t Grouping::Hash::operator()(const Texts& texts) const {
  size_t h = texts.size();
  for (std::string_view t : texts) h = (h ^ std::hash<std::string_view>{}(t)) * 0x9E3779B97F4A7C15ULL;
  return h;
}

size_t Grouping::group_of(const std::vector<const Value*>& key) {
  texts_.clear();
  rendered_.resize(key.size());  // never grows while views into it are taken
  for (size_t i = 0; i < key.size(); ++i) {
    const Value* v = key[i];
    if (const std::string* s = v ? v->get_if<std::string>() : nullptr) {
      texts_.emplace_back(*s);
    } else {
      rendered_[i] = v ? v->to_display_string() : std::string();
      texts_.emplace_back(rendered_[i]);
    }
  }
  if (auto it = groups_.find(texts_); it != groups_.end()) return it->second;
  Texts kept;
  for (std::string_view t : texts_) kept.emplace_back(*kept_.emplace_back(std::make_unique<std::string>(t)));
  size_t group = groups_.size();
  groups_.emplace(std::move(kept), group);
  return group;
}

Value compute_aggregate(AggFunc func, const std::string& arg, const Expr* arg_expr,
                        const std::vector<const Row*>& rows, EvalContext& ctx, bool distinct) {
  if (func == AggFunc::Count && arg == "*" && !arg_expr) return Value(static_cast<int64_t>(rows.size()));
  std::unordered_set<std::string> seen;
  static const Value NULL_VALUE;
  Value computed;
  // The row's value, read in place where the row holds it; good until the next row's.
  auto input = [&](const Row& row) -> const Value& {
    const Value* v = &NULL_VALUE;
    if (arg_expr) {
      computed = evaluate_expr(*arg_expr, row, ctx);
      v = &computed;
    } else if (const Value* cell = ctx.cell(row, arg)) {
      v = cell;
    }
    // A value met before counts as NULL, which every aggregate skips.
    if (distinct && !v->is_null() && !seen.insert(distinct_key(*v)).second) return NULL_VALUE;
    return *v;
  };
  switch (func) {
    case AggFunc::Count: {
      int64_t n = 0;
      for (const Row* r : rows)
        if (!input(*r).is_null()) ++n;
      return Value(n);
    }
    case AggFunc::Sum:
    case AggFunc::Avg: {
      double sum = 0;
      int64_t n = 0;
      for (const Row* r : rows) {
        const Value& v = input(*r);
        if (const int64_t* i = v.get_if<int64_t>()) {
          sum += static_cast<double>(*i);
          ++n;
        } else if (const double* f = v.get_if<double>()) {
          sum += *f;
          ++n;
        }
      }
      if (n == 0) return Value();
      return Value(func == AggFunc::Sum ? sum : sum / static_cast<double>(n));
    }
    case AggFunc::Min:
    case AggFunc::Max: {
      Value best;
      auto wanted = func == AggFunc::Min ? std::partial_ordering::less : std::partial_ordering::greater;
      for (const Row* r : rows) {
        const Value& v = input(*r);
        if (v.is_null()) continue;
        if (best.is_null() || partial_cmp(v, best) == wanted) best = v;
      }
      return best;
    }
  }
  return Value();
}

Value evaluate_agg_expr(const Expr& expr, const std::vector<const Row*>& rows, EvalContext& ctx) {
  GroupNeeds needs;
  needs.gather(expr);
  return evaluate_expr(expr, needs.scope(rows, ctx), ctx);
}

Value sort_value(const OrderSpec& spec, const Row& row, EvalContext& ctx) {
  if (spec.expr) return evaluate_expr(*spec.expr, row, ctx);
  const Value* v = row.get(spec.column);
  return v ? *v : Value();
}

std::weak_ordering compare_sort_values(const Value& a, const Value& b, bool descending) {
  bool an = a.is_null(), bn = b.is_null();
  if (an && bn) return std::weak_ordering::equivalent;
  std::weak_ordering o = std::weak_ordering::equivalent;
  if (an || bn) {
    o = an ? std::weak_ordering::greater : std::weak_ordering::less;  // NULL is larger than every value
  } else {
    auto p = partial_cmp(a, b);
    o = p == std::partial_ordering::less      ? std::weak_ordering::less
        : p == std::partial_ordering::greater ? std::weak_ordering::greater
                                              : std::weak_ordering::equivalent;
  }
  if (descending) o = 0 <=> o;
  return o;
}

SortKeys::SortKeys(const std::vector<Row>& rows, const std::vector<OrderSpec>& specs, EvalContext& ctx)
    : specs_(specs), rows_(rows.size()) {
  gather(rows, ctx);
}

SortKeys::SortKeys(const std::vector<const Row*>& rows, const std::vector<OrderSpec>& specs, EvalContext& ctx)
    : specs_(specs), rows_(rows.size()) {
  gather(rows, ctx);
}

namespace {

// The families of values that compare among themselves as a strict weak order; -1 for a value that orders
// with no other (NaN, lists, dicts).
int order_family(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::Int:
      return 1;
    case K::Float:
      return std::isnan(*v.get_if<double>()) ? -1 : 1;
    case K::String:
      return 2;
    case K::Bool:
      return 3;
    case K::Date:
      return 4;
    case K::DateTime:
      return 5;
    default:
      return -1;
  }
}

}  // namespace

template <class T>
void SortKeys::gather(const std::vector<T>& rows, EvalContext& ctx) {
  static const Value NULL_VALUE;
  // Where a spec reads a column, the cell itself; else the expression's value, kept in `computed_`.
  auto column_of = [](const OrderSpec& spec) -> const std::string* {
    if (!spec.expr) return &spec.column;
    const auto* c = spec.expr->get_if<Expr::Column>();
    return c ? &c->name : nullptr;
  };
  size_t computed = 0;
  std::vector<std::string> names;
  for (const auto& spec : specs_) {
    if (const std::string* name = column_of(spec))
      names.push_back(*name);
    else
      ++computed;
  }
  computed_.reserve(computed * rows.size());  // never grows past this, so pointers into it stay good
  cells_.reserve(specs_.size() * rows.size());
  std::vector<int> family(specs_.size(), 0);  // of each spec's values so far; 0: none but NULLs yet
  ColumnSlots read(std::move(names));
  scan_rows(rows, read, [&](const Row& row) {
    check_cancelled();
    for (size_t s = 0; s < specs_.size(); ++s) {
      const OrderSpec& spec = specs_[s];
      const Value* v = nullptr;
      if (const std::string* name = column_of(spec)) {
        v = spec.expr ? read_column(row, *name, ctx) : ctx.cell(row, *name);
        if (!v) v = &NULL_VALUE;
      } else {
        computed_.push_back(evaluate_expr(*spec.expr, row, ctx));
        v = &computed_.back();
      }
      cells_.push_back(v);
      if (v->is_null() || !totally_ordered_) continue;
      int f = order_family(*v);
      if (f < 0 || (family[s] && f != family[s])) totally_ordered_ = false;
      family[s] = f;
    }
    return true;
  });
}

std::weak_ordering SortKeys::compare(size_t x, size_t y) const {
  for (size_t s = 0; s < specs_.size(); ++s) {
    auto o = compare_sort_values(at(x, s), at(y, s), specs_[s].descending);
    if (o != 0) return o;
  }
  return std::weak_ordering::equivalent;
}

bool SortKeys::same(size_t x, size_t y) const {
  for (size_t s = 0; s < specs_.size(); ++s)
    if (!(at(x, s) == at(y, s))) return false;
  return true;
}

void stable_sort_by_keys(std::vector<size_t>& positions, const SortKeys& keys) {
  SortPoll poll;
  std::stable_sort(positions.begin(), positions.end(), [&](size_t x, size_t y) {
    poll();
    return keys.compare(x, y) < 0;
  });
}

SelectQuery union_head(const SelectQuery& query) {
  SelectQuery head = query;
  head.unions.clear();
  head.order_by.reset();
  head.limit.reset();
  head.offset.reset();
  return head;
}

namespace {

// The shape of a row that holds some of `columns`, in their order and nothing else, with each name replaced
// by the one in the same place of `names`; none for any other row, or when two names would be one.
std::shared_ptr<RowShape> shape_under_names(const RowShape& shape, const std::vector<std::string>& columns,
                                            const std::vector<std::string>& names) {
  if (shape.hidden() != 0) return nullptr;
  auto out = std::make_shared<RowShape>();
  size_t c = 0;
  for (size_t slot = 0; slot < shape.size(); ++slot, ++c) {
    while (c < columns.size() && columns[c] != shape.name(slot)) ++c;
    if (c == columns.size() || out->find(names[c]) != RowShape::NPOS) return nullptr;
    out->add(names[c], false);
  }
  return out;
}

}  // namespace

SelectResult combine_union(const SelectQuery& query, SelectResult head, std::vector<SelectResult> parts) {
  SelectResult out = std::move(head);
  for (size_t p = 0; p < parts.size(); ++p) {
    SelectResult& part = parts[p];
    if (part.columns.size() != out.columns.size())
      throw execution_error("UNION parts have different numbers of columns (" +
                            std::to_string(out.columns.size()) + " and " +
                            std::to_string(part.columns.size()) + ")");
    // Rows as projection leaves them (one shape of the part's columns, or of those its reader reads) take
    // the head's names all at once, their cells moved, not copied.
    bool same_names = part.columns == out.columns;
    const RowShape* from = nullptr;
    std::shared_ptr<RowShape> to;
    for (auto& row : part.rows) {
      if (const RowShape* shape = row.shape().get(); shape != from) {
        from = shape;
        to = shape ? shape_under_names(*shape, part.columns, out.columns) : nullptr;
      }
      if (to) {
        out.rows.push_back(same_names ? std::move(row) : row.renamed(to));
        continue;
      }
      Row renamed;
      renamed.reserve(out.columns.size());
      for (size_t c = 0; c < out.columns.size(); ++c) {
        Value* v = row.get_mut(part.columns[c]);
        renamed.set(out.columns[c], v ? std::move(*v) : Value());
      }
      out.rows.push_back(std::move(renamed));
    }
    if (!query.unions[p].all) drop_duplicates(out.rows, out.columns);
  }
  EvalContext ctx;
  if (query.order_by) sort_rows(out.rows, *query.order_by, ctx, limit_head(query));
  apply_offset_limit(out.rows, query.offset, query.limit);
  return out;
}

SelectResult execute_inner(const SelectQuery& query, const std::vector<Row>& rows, const ColumnsRead& read) {
  return run_pipeline(query, rows, read);
}

SelectResult execute_query(const SelectQuery& query, const std::vector<Row>& rows, const ColumnsRead& read) {
  if (!query.unions.empty()) {
    // Without a catalog every part reads the same rows, as every FROM does here.
    SelectResult head = execute_query(union_head(query), rows);
    std::vector<SelectResult> parts;
    for (const auto& part : query.unions) parts.push_back(execute_query(*part.query, rows));
    return combine_union(query, std::move(head), std::move(parts));
  }
  const std::vector<Row>* input = &rows;
  SelectResult nested;
  // Rows from a caller have no schema: their names are bound as far as that allows (aliases, the table's
  // label, a derived table's columns), the rest read as keys.
  QuerySource source{query.table_alias ? *query.table_alias : query.table, std::nullopt, false, std::nullopt};
  if (query.from_subquery) {
    nested = execute_query(**query.from_subquery, rows);
    input = &nested.rows;
    source.columns = std::set<std::string>(nested.columns.begin(), nested.columns.end());
  }
  SelectQuery bound = resolve_select(query, {source});
  if (!bound.joins.empty() && !only_unnest_joins(bound))
    throw execution_error("JOIN reads other tables, and rows handed in come from none: run the join on a "
                          "database folder");
  if (only_unnest_joins(bound)) {
    EvalContext ctx;
    std::vector<Row> expanded = *input;
    for (const auto& join : bound.joins) expanded = unnest_rows(expanded, join, ctx);
    return execute_inner(bound, expanded, read);
  }
  return execute_inner(bound, *input, read);
}

SelectResult execute_query(const SelectQuery& query, const std::vector<Row>& rows, const Schema& schema,
                           const ColumnsRead& read) {
  SelectResult result = execute_query(query, rows, read);
  if (query.columns.is_all() && query.joins.empty() && !query.from_subquery && query.unions.empty())
    result.columns = ordered_columns(schema, std::move(result.columns));
  return result;
}

}  // namespace vesk
