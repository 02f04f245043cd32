#pragma once

#include <compare>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "vesk/model.hpp"
#include "vesk/sql/ast.hpp"

namespace vesk {

// An index key orders by kind first (Bool, Int, String, Date, DateTime), then by content. Floats are keyed
// by their bit pattern, so the index never decides numeric order across kinds.
struct IndexKey {
  std::variant<bool, int64_t, std::string, Date, DateTime> v;
  auto operator<=>(const IndexKey&) const = default;
  bool operator==(const IndexKey&) const = default;
};

std::optional<IndexKey> index_key(const Value& v);

// Field name to key to the paths of the records holding that key.
struct TableIndex {
  std::map<std::string, std::map<IndexKey, std::vector<std::string>>> fields;
};

std::vector<std::string> lookup_eq(const TableIndex& index, const std::string& field, const Value& v);
std::vector<std::string> lookup_range(const TableIndex& index, const std::string& field, const Value* lower,
                                      const Value* upper);
std::vector<std::string> lookup_in(const TableIndex& index, const std::string& field,
                                   const std::vector<Value>& values);
Value sql_value_to_index_value(const sql::SqlValue& literal);

// Candidate paths for a WHERE clause (a superset of the matches), or none when the index cannot narrow it.
std::optional<std::unordered_set<std::string>> try_index_filter(const sql::WhereClause& where,
                                                                const TableIndex& index);

}  // namespace vesk
