#include "vesk/query/window.hpp"

#include "vesk/query/select.hpp"
#include "vesk/sql/walk.hpp"

namespace vesk {

using namespace sql;

namespace {

std::vector<std::vector<size_t>> partitions(const std::vector<Row>& rows,
                                            const std::vector<std::string>& by) {
  std::vector<std::vector<size_t>> parts;
  if (by.empty()) {
    parts.emplace_back(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) parts[0][i] = i;
    return parts;
  }
  Grouping grouping;
  std::vector<const Value*> key(by.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t b = 0; b < by.size(); ++b) key[b] = rows[i].get(by[b]);
    size_t part = grouping.group_of(key);
    if (part == parts.size()) parts.emplace_back();
    parts[part].push_back(i);
  }
  return parts;
}

// An integer literal argument: the LAG/LEAD offset (the second, else 1), the NTILE count (the first).
int64_t offset_of(const Expr::WindowFunction& w, size_t index = 1) {
  if (w.args.size() > index)
    if (const auto* lit = w.args[index].get_if<Expr::Literal>())
      if (const int64_t* i = lit->value.get_if<int64_t>()) return *i;
  return index == 1 ? 1 : 0;
}

}  // namespace

namespace {

// Every window function of the list, wherever it sits in an item's expression, with the key its value is
// read under.
std::vector<std::pair<std::string, const Expr::WindowFunction*>> windows_of(const std::vector<SelectExpr>& items) {
  std::vector<std::pair<std::string, const Expr::WindowFunction*>> out;
  for (const auto& item : items) {
    const auto* e = item.get_if<SelectExpr::Expr>();
    if (!e) continue;
    walk(e->expr, [&](const auto& n) {
      using N = std::remove_cvref_t<decltype(n)>;
      if constexpr (std::is_same_v<N, Expr>) {
        if (const auto* w = n.template get_if<Expr::WindowFunction>()) {
          out.emplace_back(window_key(n), w);
          return false;
        }
      }
      return true;
    });
  }
  return out;
}

}  // namespace

void apply_window_functions(std::vector<Row>& rows, const std::vector<SelectExpr>& items, EvalContext& ctx) {
  for (const auto& [name, w] : windows_of(items)) {
    const auto& specs = w->window.order_by;

    SortKeys keys(rows, specs, ctx);  // read before any row takes this window's values

    std::vector<std::pair<size_t, Value>> results;
    results.reserve(rows.size());
    for (auto& part : partitions(rows, w->window.partition_by)) {
      if (!specs.empty()) stable_sort_by_keys(part, keys);
      // Peers agree structurally on every ordering value.
      auto peer = [&](size_t a, size_t b) { return keys.same(a, b); };
      switch (w->func) {
        case WindowFunc::RowNumber:
          for (size_t p = 0; p < part.size(); ++p)
            results.emplace_back(part[p], Value(static_cast<int64_t>(p + 1)));
          break;
        case WindowFunc::Rank:
        case WindowFunc::DenseRank: {
          int64_t rank = 0;
          for (size_t p = 0; p < part.size(); ++p) {
            if (p == 0)
              rank = 1;
            else if (!peer(part[p - 1], part[p]))
              rank = w->func == WindowFunc::Rank ? static_cast<int64_t>(p + 1) : rank + 1;
            results.emplace_back(part[p], Value(rank));
          }
          break;
        }
        case WindowFunc::Lag:
        case WindowFunc::Lead: {
          // A negative offset looks the other way: LAG(x, -1) reads the next row, like LEAD(x, 1).
          int64_t o = offset_of(*w);
          if (w->func == WindowFunc::Lag && o != INT64_MIN) o = -o;
          for (size_t p = 0; p < part.size(); ++p) {
            Value v;
            int64_t target = static_cast<int64_t>(p) + o;
            bool inside = o != INT64_MIN &&
                          (o >= 0 ? target >= static_cast<int64_t>(p) : target < static_cast<int64_t>(p)) &&
                          target >= 0 && target < static_cast<int64_t>(part.size());
            if (!w->args.empty() && inside)
              v = evaluate_expr(w->args[0], rows[part[static_cast<size_t>(target)]], ctx);
            results.emplace_back(part[p], std::move(v));
          }
          break;
        }
        case WindowFunc::FirstValue:
        case WindowFunc::LastValue: {
          // The frame is the whole partition, as for the aggregates: LAST_VALUE is the partition's last row.
          Value v;
          if (!w->args.empty() && !part.empty())
            v = evaluate_expr(w->args[0],
                              rows[w->func == WindowFunc::FirstValue ? part.front() : part.back()], ctx);
          for (size_t i : part) results.emplace_back(i, v);
          break;
        }
        case WindowFunc::Ntile: {
          // Buckets numbered from 1 in order, the first (size mod n) of them one row larger.
          int64_t buckets = offset_of(*w, 0);
          size_t n = part.size();
          for (size_t p = 0; p < n; ++p) {
            if (buckets <= 0) {
              results.emplace_back(part[p], Value());
              continue;
            }
            size_t b = static_cast<size_t>(buckets);
            size_t small = n / b, large = n % b;
            size_t edge = large * (small + 1);
            size_t bucket = p < edge ? p / (small + 1) : large + (small ? (p - edge) / small : 0);
            results.emplace_back(part[p], Value(static_cast<int64_t>(bucket + 1)));
          }
          break;
        }
        default: {
          std::vector<const Row*> members;
          members.reserve(part.size());
          for (size_t i : part) members.push_back(&rows[i]);
          AggFunc func = static_cast<AggFunc>(static_cast<int>(w->func));
          Value v = w->args.empty()
                        ? compute_aggregate(func, "*", nullptr, members, ctx)
                        : compute_aggregate(func, display_name(w->args[0]), &w->args[0], members, ctx);
          for (size_t i : part) results.emplace_back(i, v);
        }
      }
    }
    for (auto& [pos, v] : results) rows[pos].set(name, std::move(v));
  }
  // Each item holding a window, now that every window's value is in its row under its key; an unaliased
  // window also stays readable under its display text, which ORDER BY may repeat.
  for (const auto& item : items) {
    const auto* e = item.get_if<SelectExpr::Expr>();
    if (!e || !any_expr(e->expr, [](const Expr& x) { return x.get_if<Expr::WindowFunction>() != nullptr; }))
      continue;
    std::string name = output_name(item);
    for (auto& row : rows) row.set(name, evaluate_expr(e->expr, row, ctx));
  }
}

}  // namespace vesk
