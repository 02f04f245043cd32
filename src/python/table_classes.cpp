#include "table_classes.hpp"

#include <optional>

#include "convert.hpp"
#include "vesk/util/error.hpp"
#include "vesk/table/loader.hpp"
#include "vesk/query/eval.hpp"
#include "vesk/db/executor.hpp"
#include "vesk/sql/parser.hpp"
#include "vesk/util/fs.hpp"
#include "vesk/db/cascade.hpp"
#include "vesk/db/database.hpp"
#include "vesk/db/findings.hpp"
#include "vesk/query/format.hpp"
#include "vesk/table/findings.hpp"
#include "vesk/table/table.hpp"
#include "vesk/table/txn.hpp"

namespace vesk::py {

namespace {

pyb::list messages_to_py(const std::vector<ValidationError>& findings) {
  pyb::list out;
  for (const auto& f : findings) out.append(f.to_string());
  return out;
}

// Each finding as a dict whose keys come in one fixed order; absent parts are None.
pyb::list findings_to_py(const std::vector<Finding>& findings) {
  pyb::list out;
  for (const auto& f : findings) {
    pyb::dict d;
    d["table"] = f.table.empty() ? pyb::object(pyb::none()) : pyb::object(pyb::str(f.table));
    d["file"] = f.error.file_path;
    d["line"] = f.error.line_number ? pyb::object(pyb::int_(*f.error.line_number)) : pyb::object(pyb::none());
    d["field"] = f.error.field ? pyb::object(pyb::str(*f.error.field)) : pyb::object(pyb::none());
    d["code"] = std::string(f.code());
    d["severity"] = std::string(severity_name(f.severity()));
    d["message"] = f.error.message;
    out.append(d);
  }
  return out;
}

// A SELECT result rendered by the engine's formatters.
std::string result_text(const SelectResult& result, const pyb::object& format, const pyb::object& max_width) {
  std::string fmt_name = arg_str(format, "format");
  if (fmt_name != "table" && fmt_name != "csv" && fmt_name != "json" && fmt_name != "jsonl" &&
      fmt_name != "markdown")
    throw pyb::value_error("format must be 'table', 'csv', 'json', 'jsonl' or 'markdown'");
  return format_results(result.rows, result.columns, fmt_name,
                        arg_opt_size(max_width, "max_width").value_or(0));
}

pyb::dict plan_to_py(const CascadePlan& plan) {
  pyb::list primary, actions, violations;
  for (const auto& d : plan.primary_deletes) primary.append(primary_delete_text(d));
  for (const auto& a : plan.actions) actions.append(cascade_action_text(a));
  for (const auto& v : plan.violations) violations.append(v);
  pyb::dict out;
  out["primary_deletes"] = primary;
  out["cascade_actions"] = actions;
  out["restrict_violations"] = violations;
  return out;
}

// What an UPDATE or DELETE on `folder` would touch, or None for any other statement.
pyb::object write_plan_to_py(const std::string& folder, const pyb::object& sql) {
  std::optional<CascadePlan> plan = plan_write(folder, arg_str(sql, "sql"));
  return plan ? pyb::object(plan_to_py(*plan)) : pyb::object(pyb::none());
}

pyb::tuple projected_to_py(const SelectResult& result) {
  pyb::list rows;
  for (const auto& row : result.rows) rows.append(row_to_projected_dict(row, result.columns));
  pyb::list columns;
  for (const auto& c : result.columns) columns.append(c);
  return pyb::make_tuple(rows, columns);
}

// The row filter of `load`: a dict compares display texts column by column; a string is a WHERE condition.
std::function<bool(const Row&)> row_filter(const pyb::object& where) {
  if (where.is_none()) return [](const Row&) { return true; };
  if (PyDict_Check(where.ptr())) {
    Row wanted = dict_to_map(where);
    return [wanted = std::move(wanted)](const Row& row) {
      for (const auto& [k, v] : wanted) {
        const Value* have = row.get(k);
        if (!have || have->to_display_string() != v.to_display_string()) return false;
      }
      return true;
    };
  }
  if (PyUnicode_Check(where.ptr())) {
    sql::Statement st = sql::parse_query("SELECT * FROM _t WHERE " + utf8_of(where));
    const auto* q = st.get_if<sql::SelectQuery>();
    if (!q) throw pyb::value_error("Invalid WHERE clause");
    if (!q->where_clause) throw pyb::value_error("Could not parse WHERE clause");
    auto condition = std::make_shared<sql::WhereClause>(*q->where_clause);
    auto ctx = std::make_shared<EvalContext>();
    return [condition, ctx](const Row& row) { return evaluate(*condition, row, *ctx); };
  }
  throw pyb::value_error("where must be a dict or a SQL WHERE string");
}

class NativeTable {
 public:
  explicit NativeTable(const pyb::object& path) : table_(arg_str(path, "path")) {}

  const std::string& name() const { return table_.schema().table; }
  const std::string& path() const { return table_.folder(); }

  pyb::tuple load(const pyb::object& where) {
    auto keep = row_filter(where);
    auto [rows, findings] = table_.load();
    pyb::list out;
    for (const auto& row : rows)
      if (keep(row)) out.append(row_to_dict(row));
    return pyb::make_tuple(out, messages_to_py(findings));
  }

  std::string insert(const pyb::object& fields, const pyb::object& body, const pyb::object& filename,
                     const pyb::object& replace) {
    Row data = dict_to_map(arg_dict(fields, "fields"));
    auto b = arg_opt_str(body, "body");
    auto f = arg_opt_str(filename, "filename");
    return table_.insert(data, b, f, arg_bool(replace, "replace"));
  }

  std::string update(const pyb::object& filename, const pyb::object& fields, const pyb::object& body) {
    std::string f = arg_str(filename, "filename");
    Row data = dict_to_map(arg_dict(fields, "fields"));
    return table_.update(f, data, arg_opt_str(body, "body"));
  }

  pyb::list update_many(const pyb::object& filenames, const pyb::object& fields) {
    std::vector<std::string> names = arg_str_list(filenames, "filenames");
    Row data = dict_to_map(arg_dict(fields, "fields"));
    pyb::list out;
    for (const auto& name : names) {
      try {
        out.append(table_.update(name, data, std::nullopt));
      } catch (const Error& e) {
        // No transaction spans the calls: the files updated before this one stay updated.
        throw std::runtime_error(name + ": " + e.what());
      }
    }
    return out;
  }

  std::string delete_record(const pyb::object& filename) {
    return table_.delete_record(arg_str(filename, "filename"));
  }
  pyb::list validate() { return messages_to_py(table_.validate()); }
  size_t drop_field(const pyb::object& name) { return table_.drop_field(arg_str(name, "name")); }
  size_t merge_fields(const pyb::object& sources, const pyb::object& into) {
    std::vector<std::string> s = arg_str_list(sources, "sources");
    return table_.merge_fields(s, arg_str(into, "into"));
  }
  size_t rename_field(const pyb::object& old_name, const pyb::object& new_name) {
    std::string o = arg_str(old_name, "old_name");
    return table_.rename_field(o, arg_str(new_name, "new_name"));
  }
  pyb::dict schema_data() const { return schema_to_py(table_.schema()); }
  pyb::tuple query(const pyb::object& sql) { return projected_to_py(query_table(table_, arg_str(sql, "sql"))); }
  std::string execute_sql(const pyb::object& sql) { return execute_on_table(table_, arg_str(sql, "sql")); }
  pyb::list findings() { return findings_to_py(table_findings(table_.folder())); }
  pyb::object plan(const pyb::object& sql) { return write_plan_to_py(table_.folder(), sql); }
  std::string query_text(const pyb::object& sql, const pyb::object& format, const pyb::object& max_width) {
    return result_text(query_table(table_, arg_str(sql, "sql")), format, max_width);
  }

 private:
  Table table_;
};

class NativeDatabase {
 public:
  explicit NativeDatabase(const pyb::object& path) : db_(arg_str(path, "path")) {}

  const std::string& name() const { return db_.config().name; }
  pyb::list table_names() const {
    pyb::list names;
    for (const auto& n : db_.table_names()) names.append(n);
    return names;
  }
  // Read from disk on every call, so views created since construction show.
  pyb::list view_names() const {
    pyb::list names;
    for (const auto& v : load_database_config(db_.folder()).views) names.append(v.name);
    return names;
  }

  // A new handle on the table's folder, with its own journal recovery, as opening the table afresh.
  std::unique_ptr<NativeTable> table(const pyb::object& name) {
    return std::make_unique<NativeTable>(pyb::str(db_.table(arg_str(name, "name")).folder()));
  }

  pyb::object delete_records(const pyb::object& table_name, const pyb::object& where_sql,
                             const pyb::object& cascade, const pyb::object& restrict,
                             const pyb::object& dry_run) {
    std::string table = arg_str(table_name, "table_name");
    auto where = arg_opt_str(where_sql, "where_sql");
    bool c = arg_bool(cascade, "cascade"), r = arg_bool(restrict, "restrict"),
         dry = arg_bool(dry_run, "dry_run");
    if (c && r) throw pyb::value_error("Cannot use both cascade and restrict");
    DeleteRequest del = delete_statement(
        table, where, c ? sql::DeleteMode::Cascade : r ? sql::DeleteMode::Restrict : sql::DeleteMode::Default);
    if (!dry) {
      ExecuteOutcome out = execute(db_.folder(), del.sql);
      const std::string* message = out.result.message();
      if (!message) throw pyb::value_error("Unexpected result");
      return pyb::str(*message);
    }
    return plan_to_py(plan_delete(db_.folder(), del.query));
  }

  std::string rename(const pyb::object& table_name, const pyb::object& old_filename,
                     const pyb::object& new_filename) {
    std::string t = arg_str(table_name, "table_name"), o = arg_str(old_filename, "old_filename");
    return db_.rename(t, o, arg_str(new_filename, "new_filename"));
  }
  std::string rename_table(const pyb::object& old_name, const pyb::object& new_name) {
    std::string o = arg_str(old_name, "old_name");
    return db_.rename_table(o, arg_str(new_name, "new_name"));
  }

  pyb::tuple query(const pyb::object& sql) {
    return projected_to_py(query_database(db_.folder(), arg_str(sql, "sql")));
  }

  pyb::list findings() { return findings_to_py(database_findings(db_.folder())); }
  pyb::object plan(const pyb::object& sql) { return write_plan_to_py(db_.folder(), sql); }
  // Needs no open handle, so a schema or config that cannot be loaded still reports as a finding.
  static pyb::list findings_of(const pyb::object& path) {
    return findings_to_py(folder_findings(arg_str(path, "path")));
  }
  std::string query_text(const pyb::object& sql, const pyb::object& format, const pyb::object& max_width) {
    return result_text(query_database(db_.folder(), arg_str(sql, "sql")), format, max_width);
  }

  std::string execute_statement(const pyb::object& sql) {
    ExecuteOutcome out = execute(db_.folder(), arg_str(sql, "sql"));
    const std::string* message = out.result.message();
    if (!message) throw pyb::value_error("Use query() for SELECT statements");
    return *message;
  }

 private:
  Database db_;
};

// A hand-driven journaled change. It owns its transaction until `commit`; dropping it open leaves the
// journal for the next recovery to undo.
class NativeTableTransaction {
 public:
  NativeTableTransaction(const pyb::object& folder, const pyb::object& operation)
      : txn_(std::in_place, arg_str(folder, "folder"), arg_str(operation, "operation")) {}

  void backup(const pyb::object& path) { open().backup(arg_str(path, "path")); }
  void record_create(const pyb::object& path) { open().record_create(arg_str(path, "path")); }
  void record_delete(const pyb::object& path, const pyb::object& content) {
    std::string p = arg_str(path, "path");
    open().record_delete(p, arg_str(content, "content"));
  }
  void commit() {
    open().commit();
    txn_.reset();
  }
  // The transaction stays open, so that `commit` can remove the journal afterwards.
  void rollback() { open().rollback(); }

 private:
  TableTransaction& open() {
    if (!txn_) throw std::runtime_error("Transaction already committed");
    return *txn_;
  }

  std::optional<TableTransaction> txn_;
};

}  // namespace

void register_table(pyb::module_& m) {
  using namespace pybind11::literals;
  pyb::class_<NativeTable>(m, "NativeTable")
      .def(pyb::init<const pyb::object&>(), "path"_a, "__init__(self, path)\n--\n\n")
      .def_property_readonly("name", &NativeTable::name)
      .def_property_readonly("path", &NativeTable::path)
      .def("load", &NativeTable::load, pyb::kw_only(), "where"_a = pyb::none(),
           "load(self, *, where=None)\n--\n\n")
      .def("insert", &NativeTable::insert, "fields"_a, pyb::kw_only(), "body"_a = pyb::none(),
           "filename"_a = pyb::none(), "replace"_a = false,
           "insert(self, fields, *, body=None, filename=None, replace=False)\n--\n\n")
      .def("update", &NativeTable::update, "filename"_a, "fields"_a, pyb::kw_only(), "body"_a = pyb::none(),
           "update(self, filename, fields, *, body=None)\n--\n\n")
      .def("update_many", &NativeTable::update_many, "filenames"_a, "fields"_a,
           "update_many(self, filenames, fields)\n--\n\n")
      .def("delete", &NativeTable::delete_record, "filename"_a, "delete(self, filename)\n--\n\n")
      .def("validate", &NativeTable::validate, "validate(self)\n--\n\n")
      .def("drop_field", &NativeTable::drop_field, "name"_a, "drop_field(self, name)\n--\n\n")
      .def("merge_fields", &NativeTable::merge_fields, "sources"_a, "into"_a,
           "merge_fields(self, sources, into)\n--\n\n")
      .def("rename_field", &NativeTable::rename_field, "old_name"_a, "new_name"_a,
           "rename_field(self, old_name, new_name)\n--\n\n")
      .def("schema_data", &NativeTable::schema_data, "schema_data(self)\n--\n\n")
      .def("query", &NativeTable::query, "sql"_a,
           "query(self, sql)\n--\n\nExecute a SELECT query and return structured results.\n"
           "Returns (rows: list[dict], columns: list[str]).")
      .def("execute_sql", &NativeTable::execute_sql, "sql"_a, "execute_sql(self, sql)\n--\n\n")
      .def("findings", &NativeTable::findings,
           "findings(self)\n--\n\nEvery finding of the table folder (schema file first, then records in file "
           "order), as dicts with the keys table, file, line, field, code, severity, message.")
      .def(
          "plan", &NativeTable::plan, "sql"_a,
          "plan(self, sql)\n--\n\nWhat an UPDATE or DELETE would touch, changing nothing: a dict like "
          "delete(dry_run=True) gives (for an UPDATE, 'primary_deletes' lists the records it would rewrite); "
          "None for any other statement.")
      .def("query_text", &NativeTable::query_text, "sql"_a, "format"_a = "table", "max_width"_a = 0,
           "query_text(self, sql, format='table', max_width=0)\n--\n\nRun a SELECT and render its result "
           "as 'table' (fitted to the terminal when max_width is 0), 'csv', 'json', 'jsonl' or 'markdown'.");
}

void register_database(pyb::module_& m) {
  using namespace pybind11::literals;
  pyb::class_<NativeDatabase>(m, "NativeDatabase")
      .def(pyb::init<const pyb::object&>(), "path"_a, "__init__(self, path)\n--\n\n")
      .def_property_readonly("name", &NativeDatabase::name)
      .def_property_readonly("table_names", &NativeDatabase::table_names)
      .def_property_readonly("view_names", &NativeDatabase::view_names)
      .def("table", &NativeDatabase::table, "name"_a, "table(self, name)\n--\n\n")
      .def(
          "delete", &NativeDatabase::delete_records, "table_name"_a, "where_sql"_a = pyb::none(),
          pyb::kw_only(), "cascade"_a = false, "restrict"_a = false, "dry_run"_a = false,
          "delete(self, table_name, where_sql=None, *, cascade=False, restrict=False, dry_run=False)\n--\n\n")
      .def("rename", &NativeDatabase::rename, "table_name"_a, "old_filename"_a, "new_filename"_a,
           "rename(self, table_name, old_filename, new_filename)\n--\n\n")
      .def("rename_table", &NativeDatabase::rename_table, "old_name"_a, "new_name"_a,
           "rename_table(self, old_name, new_name)\n--\n\n")
      .def("query", &NativeDatabase::query, "sql"_a,
           "query(self, sql)\n--\n\nExecute a SQL SELECT query (including JOINs) across all tables.\n"
           "Returns (rows: list[dict], columns: list[str]).")
      .def("execute", &NativeDatabase::execute_statement, "sql"_a,
           "execute(self, sql)\n--\n\nExecute a DDL or DML statement against the database.")
      .def("findings", &NativeDatabase::findings,
           "findings(self)\n--\n\nEvery finding of the database: config, tables (folders in name order), "
           "foreign keys, views; dicts with the keys table, file, line, field, code, severity, message.")
      .def_static("findings_of", &NativeDatabase::findings_of, "path"_a,
                  "findings_of(path)\n--\n\nThe findings of a database or table folder without opening it, "
                  "so that a config or schema that cannot be loaded is reported as a finding.")
      .def(
          "plan", &NativeDatabase::plan, "sql"_a,
          "plan(self, sql)\n--\n\nWhat an UPDATE or DELETE would touch, changing nothing: a dict like "
          "delete(dry_run=True) gives (for an UPDATE, 'primary_deletes' lists the records it would rewrite); "
          "None for any other statement.")
      .def("query_text", &NativeDatabase::query_text, "sql"_a, "format"_a = "table", "max_width"_a = 0,
           "query_text(self, sql, format='table', max_width=0)\n--\n\nRun a SELECT and render its result "
           "as 'table' (fitted to the terminal when max_width is 0), 'csv', 'json', 'jsonl' or 'markdown'.");
}

void register_table_transaction(pyb::module_& m) {
  using namespace pybind11::literals;
  pyb::class_<NativeTableTransaction>(m, "NativeTableTransaction")
      .def(pyb::init<const pyb::object&, const pyb::object&>(), "folder"_a, "operation"_a,
           "__init__(self, folder, operation)\n--\n\n")
      .def("backup", &NativeTableTransaction::backup, "path"_a, "backup(self, path)\n--\n\n")
      .def("record_create", &NativeTableTransaction::record_create, "path"_a,
           "record_create(self, path)\n--\n\n")
      .def("record_delete", &NativeTableTransaction::record_delete, "path"_a, "content"_a,
           "record_delete(self, path, content)\n--\n\n")
      .def("commit", &NativeTableTransaction::commit, "commit(self)\n--\n\n")
      .def("rollback", &NativeTableTransaction::rollback, "rollback(self)\n--\n\n");
}

}  // namespace vesk::py
