// The column names a query reads from its rows: for the unknown-column check, and for keeping only the
// cells a query can read when rows are copied (joins).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vesk/sql/ast.hpp"

namespace vesk {

// The names typed as columns in the query, outside its subqueries (which run against their own tables),
// in the order met, with repeats.
std::vector<std::string> typed_column_names(const sql::SelectQuery& query);

// Every row key the query's own clauses can read (each dotted name with its prefixes), or none for
// SELECT *, which reads them all.
std::optional<std::set<std::string>> keys_read(const sql::SelectQuery& query);

}  // namespace vesk
