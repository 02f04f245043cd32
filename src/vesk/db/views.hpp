// Saved views: a view is a named SELECT kept in the database config and run over the tables on load.
#pragma once

#include <string>

#include "vesk/db/database_config.hpp"
#include "vesk/query/catalog.hpp"
#include "vesk/sql/ast.hpp"

namespace vesk {

// Runs a view's SELECT over the loaded tables (and the views before it) like any query, WITH items and
// subqueries included, and gives its result a schema. Throws the parser's error, a QueryExecution error
// for a statement that is not a SELECT or a table the map lacks, and what the query throws.
LoadedTable materialize_view(const ViewDef& view, const TableMap& tables);

// The definition a CREATE VIEW statement saves: its name and its SELECT as written. A column list is
// refused (a QueryExecution error): the config keeps only the SELECT, so the names would be lost.
ViewDef view_definition(const sql::Statement::CreateView& create, const std::string& sql);

// A view's SQL with the table `old_name` named `new_name`: where a FROM or JOIN names it, and as the
// qualifier of a column ("old.col") unless an alias of that name shadows it. Strings, comments and
// other identifiers stay as written; the result is the text unchanged when nothing names the table.
std::string sql_with_table_renamed(std::string_view sql, const std::string& old_name,
                                   const std::string& new_name);

}  // namespace vesk
