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

// Refuses (QueryExecution "Unknown column 'x' (did you mean 'y'?)") a column the query reads that is no
// field or section of the schema, not "path", no key of any row and no name the query itself gives (an
// alias, an output name, an UNNEST item). A schema that names nothing is not checked: such a table's
// columns are whatever its rows hold. The lookups of the dialect's documented limits are not checked.
void check_columns(const sql::SelectQuery& query, const Schema& schema, const std::vector<Row>& rows);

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
