// The row keys a query reads: for keeping only the cells a query can read when rows are copied (joins).
#pragma once

#include <optional>
#include <set>
#include <string>

#include "vesk/sql/ast.hpp"

namespace vesk {

// Every row key the query's own clauses can read (each dotted name with its prefixes), or none for
// SELECT *, which reads them all. Subqueries are not looked into: they run against their own tables.
std::optional<std::set<std::string>> keys_read(const sql::SelectQuery& query);

}  // namespace vesk
