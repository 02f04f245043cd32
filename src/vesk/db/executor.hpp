// The one statement dispatcher: every SQL statement, against a database folder, a table folder or an open
// table, is parsed once and handed to the layer that carries it out. SELECTs go through the one runner.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vesk/db/cascade.hpp"
#include "vesk/format/model.hpp"
#include "vesk/query/select.hpp"
#include "vesk/sql/ast.hpp"
#include "vesk/table/table.hpp"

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

// A SELECT over an open table's rows: "Only SELECT queries supported" (QueryParse) for anything else.
SelectResult query_table(Table& table, const std::string& sql);
// Any single-table statement against an open table; SELECT results come back as a rendered table.
std::string execute_on_table(Table& table, const std::string& sql);

// A SELECT over a whole database: "Only SELECT queries supported" and "Table '{}' not found" for a FROM
// table that is neither a table, a view nor a WITH item (both InvalidArgument).
SelectResult query_database(const std::string& folder, const std::string& sql);

// The DELETE statement a caller asks for by table name and condition text, parsed. The table name must
// come back from the parser as the table deleted from, so that it cannot change the statement
// ("Invalid table name '{}'", InvalidArgument).
struct DeleteRequest {
  std::string sql;
  sql::DeleteQuery query;
};
DeleteRequest delete_statement(const std::string& table, const std::optional<std::string>& where,
                               sql::DeleteMode mode);
// What a DELETE would do, changing nothing: the matched records, and with CASCADE or RESTRICT the actions or
// violations that follow from the foreign keys. "Table '{}' not found" (InvalidArgument).
CascadePlan plan_delete(const std::string& folder, const sql::DeleteQuery& del);

// What an UPDATE or DELETE would touch, changing nothing: the records it matches as `primary_deletes`
// (for an UPDATE, the records it would rewrite) and, for a DELETE with CASCADE or RESTRICT in a database,
// the actions or violations that follow from the foreign keys. None for any other statement. Matches the
// records as `execute` does on the same folder.
std::optional<CascadePlan> plan_write(const std::string& folder, const std::string& sql);

}  // namespace vesk
