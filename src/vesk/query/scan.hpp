// Scans over many rows that read a few known columns: each column's slot resolved once per row shape, and
// the cells of the rows a little ahead fetched from memory while the current row is worked on.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "vesk/format/model.hpp"
#include "vesk/sql/walk.hpp"

namespace vesk {

// The row keys that expressions and conditions read by name (a dotted name as written), for a scan to
// fetch ahead; a name may repeat.
template <class... Nodes>
std::vector<std::string> columns_in(const Nodes&... nodes) {
  std::vector<std::string> out;
  auto gather = [&](const auto& node) {
    walk(node, [&](const auto& n) {
      using N = std::remove_cvref_t<decltype(n)>;
      if constexpr (std::is_same_v<N, sql::Expr>) {
        if (const auto* c = n.template get_if<sql::Expr::Column>()) out.push_back(c->name);
      } else if constexpr (std::is_same_v<N, sql::WhereClause>) {
        if (const auto* c = n.template get_if<sql::Comparison>(); c && !c->left_expr && !c->column.empty())
          out.push_back(c->column);
      }
      return true;
    });
  };
  (gather(nodes), ...);
  return out;
}

// The slots of some names in rows of one shape, looked up again only when the shape changes: the rows of a
// table share a few shapes.
class ColumnSlots {
 public:
  explicit ColumnSlots(std::vector<std::string> names) : names_(std::move(names)) {}

  // Each name's slot in `shape`, only for the names it holds.
  const std::vector<size_t>& of(const RowShape& shape) {
    if (&shape != shape_) {
      shape_ = &shape;
      slots_.clear();
      for (const auto& name : names_)
        if (size_t slot = shape.find(name); slot != RowShape::NPOS) slots_.push_back(slot);
    }
    return slots_;
  }

 private:
  std::vector<std::string> names_;
  const RowShape* shape_ = nullptr;
  std::vector<size_t> slots_;
};

// Calls `visit(row)` on each row in order while it returns true. The rows of a large table lie far apart in
// memory, so a scan that waited for each row's cells in turn would spend most of its time waiting: the cells
// `columns` names are asked for some rows ahead (in two steps, as a row's cells sit behind a pointer), so
// that many fetches are in flight at once. `rows`: rows, or pointers to rows.
template <class T, class Visit>
void scan_rows(const std::vector<T>& rows, ColumnSlots& columns, Visit&& visit) {
  constexpr size_t AHEAD = 16;
  auto at = [&](size_t i) -> const Row& {
    if constexpr (std::is_pointer_v<T>)
      return *rows[i];
    else
      return rows[i];
  };
  size_t n = rows.size();
  for (size_t i = 0; i < n; ++i) {
    if (i + 2 * AHEAD < n) at(i + 2 * AHEAD).prefetch();
    if (i + AHEAD < n) {
      const Row& ahead = at(i + AHEAD);
      if (ahead.shape())
        for (size_t slot : columns.of(*ahead.shape())) ahead.prefetch_cell(slot);
    }
    if (!visit(at(i))) return;
  }
}

}  // namespace vesk
