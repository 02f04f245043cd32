// Joins over the catalog: rows qualified by table label, joined in order, then the SELECT pipeline.
#pragma once

#include <map>
#include <string>

#include "vesk/query/select.hpp"
#include "vesk/query/catalog.hpp"

namespace vesk {

// A SELECT with JOIN clauses: rows qualified by table label, nested-loop joins in order, then the SELECT
// pipeline; result rows also carry unqualified copies of the columns whose short name is unambiguous.
SelectResult execute_join_query(const sql::SelectQuery& query, const TableMap& tables);

}  // namespace vesk
