#include "vesk/db/views.hpp"

#include "vesk/query/runner.hpp"
#include "vesk/sql/parser.hpp"
#include "vesk/util/error.hpp"
#include "vesk/util/text.hpp"

namespace vesk {

LoadedTable materialize_view(const ViewDef& view, const TableMap& tables) {
  sql::Statement statement = sql::parse_query(view.query);
  const auto* query = statement.get_if<sql::SelectQuery>();
  if (!query) throw Error(ErrorKind::QueryExecution, "View query must be a SELECT statement");
  SelectResult result = run_select(*query, tables);
  Schema schema = build_view_schema(view.name, result.columns, result.rows);
  return LoadedTable{std::move(schema), std::move(result.rows)};
}

ViewDef view_definition(const sql::Statement::CreateView& create, const std::string& sql) {
  if (create.columns)
    throw Error(ErrorKind::QueryExecution,
                "CREATE VIEW with a column list is not supported: name the columns with AS in the SELECT");
  return ViewDef{create.view_name, std::string(trim(std::string_view(sql).substr(create.query_offset)))};
}

}  // namespace vesk
