// The one statement dispatcher: every SQL statement, against a database folder, a table folder or an open
// table, is parsed once and handed to the layer that carries it out. SELECTs go through the one runner.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vesk/db/cascade.hpp"
#include "vesk/db/database.hpp"
#include "vesk/db/database_load.hpp"
#include "vesk/format/model.hpp"
#include "vesk/query/select.hpp"
#include "vesk/sql/ast.hpp"
#include "vesk/sql/parser.hpp"
#include "vesk/table/table.hpp"

namespace vesk {

// What kind of statement ran, as the parser read it.
enum class StatementKind { Select, Insert, Update, Delete, Alter, CreateView, DropView };
std::string_view statement_kind_name(StatementKind kind);  // "SELECT", "INSERT", ..., "CREATE VIEW"
StatementKind statement_kind(const sql::Statement& st);

// The outcome of one statement, structured: callers read the kind, rows and counts, never the text.
struct StatementResult {
  StatementKind kind = StatementKind::Select;
  SelectResult select;             // the result of a SELECT
  std::string text;                // what execute_sql reports for any other statement ("UPDATE 3", ...)
  int64_t affected = -1;           // records inserted, updated or deleted, files an ALTER rewrote; else -1
  std::vector<std::string> paths;  // the records written or deleted, relative to their table folder (for a
                                   // change over several tables, "table/file")

  const SelectResult* rows() const { return kind == StatementKind::Select ? &select : nullptr; }
  const std::string* message() const { return kind == StatementKind::Select ? nullptr : &text; }
};

struct ExecuteOutcome {
  StatementResult result;
  std::vector<ValidationError> findings;  // what loading found on the way
  std::vector<LeftOut> left_out;          // an UPDATE's or DELETE's: the records its match could not see
};

// Runs one SQL statement against a database folder or a single table folder.
ExecuteOutcome execute(const std::string& folder, const std::string& sql);

// A SELECT over an open table's rows: "Only SELECT queries supported" (QueryParse) for anything else.
// A handle on one table answers to that table's names only (its schema's table name and its folder's
// name): a statement naming any other table fails before anything is read or written.
// What a table handle keeps between SELECTs: the catalog of the last one, built from the table's shared
// load and reused while that load and the names the statement gives the table stay, so that a repeat query
// copies no row.
struct TableQueryCache {
  std::mutex mutex;
  std::shared_ptr<const TableLoad> load;
  std::vector<std::string> names;
  std::shared_ptr<const TableMap> catalog;
};

SelectResult query_table(Table& table, const std::string& sql, TableQueryCache* cache = nullptr);
SelectResult query_table(Table& table, const sql::SelectQuery& query);
// Any single-table statement against an open table; SELECT results come back as a rendered table.
std::string execute_on_table(Table& table, const std::string& sql);
// The same, structured.
ExecuteOutcome run_on_table(Table& table, const std::string& sql, const sql::QueryParams& params,
                            TableQueryCache* cache = nullptr);
// Any statement on an open database, structured: a SELECT reads the tables kept in its cache, a write to
// one table goes through the database's own handle of that table.
ExecuteOutcome run_on_database(Database& db, const std::string& sql, const sql::QueryParams& params);

// A SELECT over a whole database: "Only SELECT queries supported" and "Table '{}' not found" for a FROM
// table that is neither a table, a view nor a WITH item (both InvalidArgument).
SelectResult query_database(const std::string& folder, const std::string& sql);
// The same with the tables kept in `cache` between calls (see load_database).
SelectResult query_database(const std::string& folder, const std::string& sql, DatabaseCache* cache);

// The same entry points with `?` / `:name` placeholders bound to `params` (see sql::parse_query).
ExecuteOutcome execute(const std::string& folder, const std::string& sql, const sql::QueryParams& params);
SelectResult query_table(Table& table, const std::string& sql, const sql::QueryParams& params,
                         TableQueryCache* cache = nullptr);
std::string execute_on_table(Table& table, const std::string& sql, const sql::QueryParams& params);
SelectResult query_database(const std::string& folder, const std::string& sql,
                            const sql::QueryParams& params, DatabaseCache* cache = nullptr);

// A row filter given as condition text (load(where=...)): parsed alone and bound to the columns of the
// table the rows come from, so that an unknown name fails instead of matching nothing. No subqueries.
std::function<bool(const Row&)> row_condition(const std::string& text, const Schema& schema,
                                             const std::vector<Row>& rows);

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
