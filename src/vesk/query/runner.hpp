// The one way a SELECT runs over a catalog: its WITH items entered as tables, its subqueries run once and
// turned into literals, then its FROM (a subquery, joins or a plain table) read and the pipeline applied.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vesk/query/catalog.hpp"
#include "vesk/query/select.hpp"
#include "vesk/sql/ast.hpp"

namespace vesk {

// Runs a SELECT. Its WITH items are entered into `tables` under their names (shadowing a table of the same
// name), each able to read the ones before it. Throws a QueryExecution error for a table the map lacks, and
// whatever the pipeline throws.
SelectResult run_select(const sql::SelectQuery& query, TableMap& tables);
// The same over a catalog that must not change: WITH items go into a copy of it.
SelectResult run_select(const sql::SelectQuery& query, const TableMap& tables);

// Runs the subqueries of a write's condition once, in place (see run_select).
void materialize_subqueries(sql::WhereClause& where, const TableMap& tables);

// Every table a SELECT reads, at any depth (FROM, JOIN, subqueries, UNION parts, WITH items' queries), its
// WITH names excepted, in the order met, with repeats.
std::vector<std::string> table_names(const sql::SelectQuery& query);

// A SELECT over rows handed in by a caller, which have no table and no schema: every table the query names
// reads them (subqueries and WITH items too), and names are checked only as far as rows without a schema
// allow.
SelectResult run_select_over_rows(const sql::SelectQuery& query, std::vector<Row> rows);

// Whether a SELECT needs more than its own table's rows: WITH items, subqueries, a FROM subquery or joins.
bool needs_catalog(const sql::SelectQuery& query);

// The "path" of every row the condition holds for (every row without one), in row order.
std::vector<std::string> matching_paths(const std::vector<Row>& rows,
                                        const std::optional<sql::WhereClause>& where);

// The schema given to a derived table (a view or a WITH item): one optional field per result column (not
// "h1", "path", "created" or "modified"), typed by the first row holding the column, string when none does.
Schema build_view_schema(const std::string& name, const std::vector<std::string>& columns,
                         const std::vector<Row>& rows);

}  // namespace vesk
