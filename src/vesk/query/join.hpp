// Joins over the catalog: rows qualified by table label, joined in order, then the SELECT pipeline.
#pragma once

#include <map>
#include <string>

#include "vesk/query/catalog.hpp"
#include "vesk/query/eval.hpp"
#include "vesk/query/select.hpp"

namespace vesk {

// A SELECT with JOIN clauses: rows qualified by table label, nested-loop joins in order, then the SELECT
// pipeline; result rows also carry unqualified copies of the columns whose short name is unambiguous.
SelectResult execute_join_query(const sql::SelectQuery& query, const TableMap& tables,
                                const ColumnsRead& read = std::nullopt);

// Best hashes the right rows on the equalities of columns in ON where the kinds of the values allow it and
// loops otherwise; NestedLoop always loops (the reference the hash join is tested against). Both give the
// same rows in the same order.
enum class JoinMethod { Best, NestedLoop };
SelectResult execute_join_query(const sql::SelectQuery& query, const TableMap& tables, JoinMethod method,
                                const ColumnsRead& read = std::nullopt);

// CROSS JOIN UNNEST(expr) AS name: each row once per item of the list the expression gives on it, the item
// under `name`; a plain value counts as a list of one, NULL and an empty list as none.
std::vector<Row> unnest_rows(const std::vector<Row>& rows, const sql::JoinClause& join, EvalContext& ctx);
// Whether every join of the query is an UNNEST, which needs no other table.
bool only_unnest_joins(const sql::SelectQuery& query);

}  // namespace vesk
