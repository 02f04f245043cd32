// Name resolution: every column a SELECT (or an UPDATE or DELETE condition) reads is bound to one of its
// sources before anything runs, or the statement fails with the name and a suggestion.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vesk/query/catalog.hpp"
#include "vesk/sql/ast.hpp"

namespace vesk {

// One thing a query reads rows from: a table, a view, a WITH item or a FROM subquery.
struct QuerySource {
  std::string label;                            // the alias, else the table's name
  std::optional<std::set<std::string>> columns;  // none: rows without a schema, where any name may be a key
  bool keyed_by_label = false;                  // joined rows hold "label.column"
  // Rows without a schema: the keys they hold, which tell a GROUP BY name that no row holds for an alias.
  std::optional<std::set<std::string>> keys_held;
};

// The columns of a loaded table a query may name: the schema's fields and sections, "path", "h1" and every
// key its rows hold. None when the schema names nothing: such a table's columns are whatever its rows hold.
std::optional<std::set<std::string>> table_columns(const Schema& schema, const std::vector<Row>& rows);

// The sources of one SELECT over `tables`: its FROM table (or, with `from_columns`, the result of its FROM
// subquery) and its joined tables. Throws QueryExecution "table '{}' not found in database" for a name the map
// lacks.
std::vector<QuerySource> query_sources(const sql::SelectQuery& query, const TableMap& tables,
                                       const std::optional<std::vector<std::string>>& from_columns = std::nullopt);

// The query with every column name rewritten to the row key it reads (qualified in joins, unqualified over
// one table), its output names unchanged. Throws QueryExecution for an unknown column ("Unknown column
// 'x.nope' (did you mean 'x.note'?)"), an ambiguous one ("Ambiguous column 'name': qualify it as p.name or
// n.name") and a name a clause cannot see. Subqueries are resolved when they run, against their own sources.
sql::SelectQuery resolve_select(const sql::SelectQuery& query, const std::vector<QuerySource>& sources);

// A write's condition over one table, resolved like a WHERE clause over it (subqueries already run).
sql::WhereClause resolve_condition(const sql::WhereClause& where, const QuerySource& source);

// The nearest of `candidates` to `name`, for "did you mean" (empty when none is close).
std::string closest_name(const std::string& name, const std::vector<std::string>& candidates);

}  // namespace vesk
