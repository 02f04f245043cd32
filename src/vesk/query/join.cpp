#include "vesk/query/join.hpp"

#include <fmt/format.h>

#include <unordered_map>

#include "vesk/error.hpp"
#include "vesk/query/eval.hpp"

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

}  // namespace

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

    std::vector<Row> next;
    for (const auto& left : current) {
      bool matched = false;
      for (const auto& cells : right_rows) {
        Row candidate = left;
        for (const auto& [k, v] : cells) candidate.set(k, *v);
        if (evaluate(join.on, candidate, ctx)) {
          next.push_back(std::move(candidate));
          matched = true;
        }
      }
      if (join.join_type == JoinType::Left && !matched) {
        Row padded = left;
        for (const auto& c : right_columns) padded.set(c, Value());
        next.push_back(std::move(padded));
      }
    }
    current = std::move(next);
  }

  SelectResult result = execute_inner(query, current, nullptr);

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
