#include "query_functions.hpp"

#include <optional>

#include "convert.hpp"
#include "release.hpp"
#include "vesk/db/executor.hpp"
#include "vesk/table/table.hpp"
#include "vesk/query/columns.hpp"
#include "vesk/query/runner.hpp"
#include "vesk/query/select.hpp"
#include "vesk/sql/parser.hpp"

namespace vesk::py {

namespace {

pyb::tuple result_to_py(const SelectResult& result) {
  pyb::list rows = rows_to_py(result.rows);
  pyb::list columns;
  for (const auto& c : result.columns) columns.append(c);
  return pyb::make_tuple(rows, columns);
}

}  // namespace

pyb::object execute_query_rows(pyb::object sql, pyb::object rows) {
  std::string text = arg_str(sql, "sql");
  if (!PyList_Check(rows.ptr()))
    throw pyb::type_error("argument 'rows': expected list, got " + std::string(Py_TYPE(rows.ptr())->tp_name));
  sql::Statement statement = sql::parse_query(text);
  const auto* query = statement.get_if<sql::SelectQuery>();
  if (!query) throw pyb::value_error("Only SELECT queries supported");
  // Only the cells the query can read are converted: the rest of a wide dict costs a check, not a copy.
  DictRows convert(names_read_anywhere(*query));
  std::vector<Row> input;
  input.reserve(static_cast<size_t>(PyList_GET_SIZE(rows.ptr())));
  for (pyb::handle item : pyb::reinterpret_borrow<pyb::list>(rows)) {
    if (!PyDict_Check(item.ptr())) throw pyb::value_error("Rows must be list of dicts");
    input.push_back(convert(item));
  }
  return result_to_py(run_released([&] { return run_select_over_rows(*query, std::move(input)); }));
}

pyb::object execute_query_folder(pyb::object sql, pyb::object folder) {
  std::string text = arg_str(sql, "sql");
  std::string path = arg_path(folder, "folder");
  sql::Statement statement = sql::parse_query(text);
  // The folder is opened before the statement kind is judged, so a folder without a schema says so first.
  std::optional<Table> table;
  run_released([&] {
    table.emplace(path);
    return true;
  });
  const auto* query = statement.get_if<sql::SelectQuery>();
  if (!query) throw pyb::value_error("Only SELECT queries supported in execute_query");
  return result_to_py(run_released([&] { return query_table(*table, *query); }));
}

}  // namespace vesk::py
