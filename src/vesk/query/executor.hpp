#pragma once

#include <string>
#include <variant>
#include <vector>

#include "vesk/model.hpp"
#include "vesk/query/join.hpp"
#include "vesk/query/select.hpp"
#include "vesk/sql/ast.hpp"

namespace vesk {

// The outcome of one statement: result rows for a SELECT, a message for everything else.
struct QueryResult {
  std::variant<SelectResult, std::string> v;

  const SelectResult* rows() const { return std::get_if<SelectResult>(&v); }
  const std::string* message() const { return std::get_if<std::string>(&v); }
};

struct ExecuteOutcome {
  QueryResult result;
  std::vector<ValidationError> findings;  // what loading found on the way
};

// Runs one SQL statement against a database folder or a single table folder.
ExecuteOutcome execute(const std::string& folder, const std::string& sql);

// A WITH item or subquery over the table map (its own WITH items and subqueries are not processed).
SelectResult materialize_cte(const sql::SelectQuery& query, const TableMap& tables);
// Replaces the subqueries of WHERE and of the projection by literals, each run once.
void materialize_subqueries(sql::SelectQuery& query, const TableMap& tables);
void materialize_in_where(sql::WhereClause& where, const TableMap& tables);
void materialize_in_expr(sql::Expr& expr, const TableMap& tables);
bool where_has_subquery(const sql::WhereClause& where);
bool expr_has_subquery(const sql::Expr& expr);

// The SELECT text of a CREATE VIEW statement, as written.
std::string extract_view_query(const std::string& sql);

// Runs a SELECT against a loaded database: WITH items into the map, subqueries to literals, then a FROM
// subquery, joins or a plain table. `tables` receives the WITH items.
SelectResult run_database_select(const sql::SelectQuery& query, TableMap& tables);
// The two halves of it: the WITH items, each entered into the map under its name (shadowing a table)...
void add_ctes(const sql::SelectQuery& query, TableMap& tables);
// ...and the main query over the map.
SelectResult run_main_select(const sql::SelectQuery& query, const TableMap& tables);

}  // namespace vesk
