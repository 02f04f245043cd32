/*
 * Exposes the engine's table folders, database folders and hand-driven table transactions to
 * Python as NativeTable, NativeDatabase and NativeTableTransaction. Each method follows the same
 * three steps. First it converts its Python arguments under the interpreter lock. Then it runs the
 * engine work through the handle's `released`, which takes the handle's mutex and drops the
 * interpreter lock via `run_released_on`. Only afterwards does it build Python lists, dicts and
 * tuples from the result. NativeTable calls `fresh()` inside each such call so that a schema
 * changed on disk is read again; NativeDatabase keeps what its last query or change left out,
 * under the same mutex. The `register_*` functions bind the methods with keyword names and
 * docstrings.
 */
#include "table_classes.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <type_traits>

#include "convert.hpp"
#include "release.hpp"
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

// Each validation error is reduced to its `to_string` text, one string per finding.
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
    // An empty table name becomes None, not "".
    d["table"] = f.table.empty() ? pyb::object(pyb::none()) : pyb::object(pyb::str(f.table));
    d["file"] = f.error.file_path;
    // `line_number` and `field` are optional; when absent they become None, so every dict carries
    // all seven keys.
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
std::string result_text(const SelectResult& result, const pyb::object& format, const pyb::object& max_width,
                        const pyb::object& cells) {
  // `cells=True` measures widths in terminal cells, otherwise in characters.
  TableWidths widths = arg_bool(cells, "cells") ? TableWidths::Cells : TableWidths::Characters;
  std::string fmt_name = arg_str(format, "format");
  // The format name is checked here, after the query has already run, because this function
  // receives the finished result.
  if (fmt_name != "table" && fmt_name != "csv" && fmt_name != "json" && fmt_name != "jsonl" &&
      fmt_name != "markdown")
    throw pyb::value_error("format must be 'table', 'csv', 'json', 'jsonl' or 'markdown'");
  // A `max_width` of None becomes 0, which the docstring describes as fitting the table to the
  // terminal.
  return format_results(result.rows, result.columns, fmt_name, arg_opt_size(max_width, "max_width").value_or(0),
                        widths);
}

// What a query left out, one dict per table that left records out; findings as in load().
pyb::list left_out_to_py(const std::vector<LeftOut>& tables) {
  pyb::list out;
  for (const LeftOut& t : tables) {
    // Tables that left nothing out are skipped, so the list is empty when nothing was left out.
    if (t.empty()) continue;
    pyb::dict d;
    d["table"] = t.table;
    d["folder"] = t.folder;
    d["records"] = t.records;
    d["left_out"] = t.count();
    d["unread"] = t.unread;
    d["message"] = t.message();
    d["findings"] = messages_to_py(t.findings);
    out.append(d);
  }
  return out;
}

// The same three keys serve `delete(dry_run=True)` and `plan()`, whose docstrings promise one
// shape.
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

// What an UPDATE or DELETE would touch, or None for any other statement.
pyb::object write_plan_to_py(const std::optional<CascadePlan>& plan) {
  // `plan_write` gives nullopt for any statement other than UPDATE or DELETE, which becomes None.
  return plan ? pyb::object(plan_to_py(*plan)) : pyb::object(pyb::none());
}

// Declared ahead because `outcome_to_py` uses it before its definition.
pyb::tuple projected_to_py(const SelectResult& result);

// A statement's structured outcome: what it was, its rows and columns (a SELECT), how many records it
// changed and which, and the text execute_sql() reports.
pyb::dict outcome_to_py(const ExecuteOutcome& out) {
  const StatementResult& r = out.result;
  pyb::dict d;
  d["kind"] = std::string(statement_kind_name(r.kind));
  // For a SELECT, rowcount is the number of rows returned. Otherwise it is `r.affected`, which the
  // run() docstring says is -1 when not applicable.
  if (const SelectResult* rows = r.rows()) {
    pyb::tuple t = projected_to_py(*rows);
    d["rows"] = t[0];
    d["columns"] = t[1];
    d["rowcount"] = rows->rows.size();
  } else {
    d["rows"] = pyb::list();
    d["columns"] = pyb::list();
    d["rowcount"] = r.affected;
  }
  pyb::list paths;
  for (const auto& p : r.paths) paths.append(p);
  d["paths"] = paths;
  // The message is None for a SELECT and the execute() text for every other kind.
  d["message"] = r.rows() ? pyb::object(pyb::none()) : pyb::object(pyb::str(r.text));
  return d;
}

pyb::tuple projected_to_py(const SelectResult& result) {
  pyb::list rows;
  RowDicts dicts;
  // One `RowDicts` is reused across all rows, and each row becomes a dict over `result.columns` in
  // column order.
  for (const auto& row : result.rows) rows.append(dicts.projected(row, result.columns));
  pyb::list columns;
  for (const auto& c : result.columns) columns.append(c);
  return pyb::make_tuple(rows, columns);
}

// The row filter of `load`: a dict compares display texts column by column; a string is a condition over
// the table's rows.
std::function<bool(const Row&)> row_filter(const pyb::object& where, const Table& table,
                                           const std::vector<Row>& rows) {
  // No filter keeps every row.
  if (where.is_none()) return [](const Row&) { return true; };
  if (PyDict_Check(where.ptr())) {
    Row wanted = dict_to_map(where);
    return [wanted = std::move(wanted)](const Row& row) {
      for (const auto& [k, v] : wanted) {
        const Value* have = row.get(k);
        // A key the row lacks rejects it, and values are compared by their display text, not by
        // type.
        if (!have || have->to_display_string() != v.to_display_string()) return false;
      }
      return true;
    };
  }
  // A string is compiled against the table's schema and the loaded rows by `row_condition`.
  if (PyUnicode_Check(where.ptr())) return row_condition(utf8_of(where), table.schema(), rows);
  throw pyb::value_error("where must be a dict or a SQL WHERE string");
}

class NativeTable {
 public:
  // Opening recovers a left-over journal (waiting for a live writer) and reads the schema: without the
  // interpreter lock.
  explicit NativeTable(const pyb::object& path, const pyb::object& timeout = pyb::none(),
                       const pyb::object& cache_dir = pyb::none())
      : timeout_(arg_timeout(timeout, "timeout")) {
    std::string folder = arg_path(path, "path");
    std::string cache = arg_cache_dir(cache_dir, "cache_dir");
    // Opening runs through `run_released` with the handle's timeout, so waiting on another
    // writer's journal can be interrupted.
    run_released(
        [&] {
          // If opening throws, the exception leaves the constructor and no handle is made.
          table_.emplace(std::move(folder));
          table_->set_cache_dir(std::move(cache));
          return true;
        },
        timeout_);
  }

  // Goes through `fresh()` under the mutex. `path` and `repr` below read `table_` directly without
  // reloading, so `repr` shows the name as of the last reload.
  std::string name() { return released([&] { return fresh().schema().table; }); }
  const std::string& path() const { return table_->folder(); }
  std::string repr() const {
    return "<NativeTable '" + table_->schema().table + "' at '" + table_->folder() + "'>";
  }

  pyb::tuple load(const pyb::object& where) {
    // The type is checked before loading, so a wrong `where` fails without reading any record.
    if (!where.is_none() && !PyDict_Check(where.ptr()) && !PyUnicode_Check(where.ptr()))
      throw pyb::value_error("where must be a dict or a SQL WHERE string");
    Schema schema;
    auto [rows, findings] = released([&] {
      // The schema is taken from the same `fresh()` table the rows come from, so the dicts are
      // built with the schema the rows were loaded under.
      schema = fresh().schema();
      return table_->load();
    });
    // The filter runs after the engine call, with the interpreter lock held; a string condition is
    // parsed only now.
    auto keep = row_filter(where, *table_, rows);
    pyb::list out;
    RowDicts dicts(schema);
    for (const auto& row : rows)
      if (keep(row)) out.append(dicts(row));
    return pyb::make_tuple(out, messages_to_py(findings));
  }

  std::string insert(const pyb::object& fields, const pyb::object& body, const pyb::object& filename,
                     const pyb::object& replace) {
    // Every argument is converted before `released`, since the engine work must not touch Python
    // objects.
    Row data = dict_to_map(arg_dict(fields, "fields"));
    auto b = arg_opt_str(body, "body");
    auto f = arg_opt_str(filename, "filename");
    bool r = arg_bool(replace, "replace");
    return released([&] { return fresh().insert(data, b, f, r); });
  }

  std::string update(const pyb::object& filename, const pyb::object& fields, const pyb::object& body) {
    std::string f = arg_str(filename, "filename");
    Row data = dict_to_map(arg_dict(fields, "fields"));
    auto b = arg_opt_str(body, "body");
    return released([&] { return fresh().update(f, data, b); });
  }

  pyb::list update_many(const pyb::object& filenames, const pyb::object& fields) {
    std::vector<std::string> names = arg_str_list(filenames, "filenames");
    Row data = dict_to_map(arg_dict(fields, "fields"));
    // The paths written come back as a list in the order the engine returns them.
    std::vector<std::string> paths = released([&] { return fresh().update_many(names, data); });
    pyb::list out;
    for (const auto& path : paths) out.append(path);
    return out;
  }

  std::string delete_record(const pyb::object& filename) {
    std::string f = arg_str(filename, "filename");
    return released([&] { return fresh().delete_record(f); });
  }
  pyb::list validate() {
    return messages_to_py(released([&] { return fresh().validate(); }));
  }
  size_t drop_field(const pyb::object& name) {
    std::string n = arg_str(name, "name");
    return released([&] { return fresh().drop_field(n); });
  }
  size_t merge_fields(const pyb::object& sources, const pyb::object& into) {
    std::vector<std::string> s = arg_str_list(sources, "sources");
    std::string i = arg_str(into, "into");
    return released([&] { return fresh().merge_fields(s, i); });
  }
  size_t rename_field(const pyb::object& old_name, const pyb::object& new_name) {
    std::string o = arg_str(old_name, "old_name");
    std::string n = arg_str(new_name, "new_name");
    return released([&] { return fresh().rename_field(o, n); });
  }
  pyb::dict schema_data() { return schema_to_py(released([&] { return fresh().schema(); })); }
  pyb::tuple query(const pyb::object& sql) {
    std::string text = arg_str(sql, "sql");
    // `queries_` lets the next SELECT reuse the catalog of this one; it is only touched inside
    // `released`, so the mutex guards it.
    return projected_to_py(released([&] { return query_table(fresh(), text, &queries_); }));
  }
  std::string execute_sql(const pyb::object& sql) {
    std::string text = arg_str(sql, "sql");
    return released([&] { return execute_on_table(fresh(), text); });
  }
  pyb::tuple query_params(const pyb::object& sql, const pyb::object& params) {
    std::string text = arg_str(sql, "sql");
    sql::QueryParams bound = arg_params(params, "params");
    return projected_to_py(released([&] { return query_table(fresh(), text, bound, &queries_); }));
  }
  std::string execute_params(const pyb::object& sql, const pyb::object& params) {
    std::string text = arg_str(sql, "sql");
    sql::QueryParams bound = arg_params(params, "params");
    return released([&] { return execute_on_table(fresh(), text, bound); });
  }
  pyb::dict run(const pyb::object& sql, const pyb::object& params) {
    std::string text = arg_str(sql, "sql");
    // Unlike `query_params`, None here means no parameters at all.
    sql::QueryParams bound = params.is_none() ? sql::QueryParams{} : arg_params(params, "params");
    return outcome_to_py(released([&] { return run_on_table(fresh(), text, bound, &queries_); }));
  }
  pyb::list findings() {
    return findings_to_py(released([&] { return table_findings(fresh().folder()); }));
  }
  pyb::object plan(const pyb::object& sql) {
    std::string text = arg_str(sql, "sql");
    return write_plan_to_py(released([&] { return plan_write(fresh().folder(), text); }));
  }
  std::string query_text(const pyb::object& sql, const pyb::object& format, const pyb::object& max_width,
                         const pyb::object& cells) {
    std::string text = arg_str(sql, "sql");
    return result_text(released([&] { return query_table(fresh(), text, &queries_); }), format, max_width,
                       cells);
  }
  pyb::list left_out() {
    // A table handle has a single LeftOut, wrapped in a one-element vector for `left_out_to_py`.
    return left_out_to_py({released([&] { return table_->left_out(); })});
  }

 private:
  // The table, its schema read again when `_vesk.md` changed through another handle. Called inside
  // `released`, so it runs under the handle's mutex.
  Table& fresh() {
    // Re-reads the schema only when the schema file changed, so the common case costs a check.
    table_->reload_schema_if_changed();
    return *table_;
  }

  // Engine work without the interpreter lock, one call at a time on this handle.
  template <class F>
  auto released(F&& fn) -> std::invoke_result_t<F&> {
    // `fn` is passed as an lvalue and called by reference inside the worker, so captured locals
    // stay in this frame.
    return run_released_on(mutex_, timeout_, fn);
  }

  std::optional<double> timeout_;  // seconds a lock wait may take; none: as long as it takes
  std::optional<Table> table_;     // always set once constructed
  TableQueryCache queries_;        // the catalog of the last SELECT, for the next one
  // Serialises this handle's engine calls across Python threads, since `table_` and `queries_` are
  // shared by every method.
  std::mutex mutex_;
};

// An outcome without a message (a SELECT) raises ValueError with the given refusal text.
std::string message_of(const ExecuteOutcome& out, const char* refusal) {
  const std::string* message = out.result.message();
  if (!message) throw pyb::value_error(refusal);
  return *message;
}

class NativeDatabase {
 public:
  // Opening recovers left-over journals and reads the config and schemas: without the interpreter lock.
  explicit NativeDatabase(const pyb::object& path, const pyb::object& timeout = pyb::none(),
                          const pyb::object& cache_dir = pyb::none())
      : timeout_(arg_timeout(timeout, "timeout")),
        cache_dir_(arg_cache_dir(cache_dir, "cache_dir")),
        db_(run_released([folder = arg_path(path, "path")] { return Database(folder); }, timeout_)) {
    // Runs after the opening call returns, under the interpreter lock and before any other call
    // can use the handle.
    db_.set_cache_dir(cache_dir_);
  }

  std::string repr() const {
    return "<NativeDatabase '" + db_.config().name + "' at '" + db_.folder() + "'>";
  }

  const std::string& name() const { return db_.config().name; }
  pyb::list table_names() const {
    pyb::list names;
    for (const auto& n : db_.table_names()) names.append(n);
    return names;
  }
  // Read from disk on every call, so views created since construction show.
  pyb::list view_names() const {
    pyb::list names;
    // Reads the config from disk outside the mutex on every call, not through the handle's cache.
    for (const auto& v : load_database_config(db_.folder()).views) names.append(v.name);
    return names;
  }

  // A new handle on the table's folder, with its own journal recovery, as opening the table afresh.
  std::unique_ptr<NativeTable> table(const pyb::object& name) {
    std::string n = arg_str(name, "name");
    // Only the folder is looked up under this handle's mutex; the new NativeTable has its own
    // mutex, Table and query cache.
    std::string folder = released([&] { return db_.table(n).folder(); });
    // The timeout goes back through a Python float so that the new handle's `arg_timeout` accepts
    // it like any caller's value.
    pyb::object timeout = timeout_ ? pyb::object(pyb::float_(*timeout_)) : pyb::none();
    return std::make_unique<NativeTable>(pyb::str(folder), timeout, pyb::str(cache_dir_));
  }

  pyb::object delete_records(const pyb::object& table_name, const pyb::object& where_sql,
                             const pyb::object& cascade, const pyb::object& restrict,
                             const pyb::object& dry_run) {
    std::string table = arg_str(table_name, "table_name");
    auto where = arg_opt_str(where_sql, "where_sql");
    bool c = arg_bool(cascade, "cascade"), r = arg_bool(restrict, "restrict"),
         dry = arg_bool(dry_run, "dry_run");
    // The check runs before anything is built, so conflicting flags never reach the engine.
    if (c && r) throw pyb::value_error("Cannot use both cascade and restrict");
    DeleteRequest del = delete_statement(
        table, where, c ? sql::DeleteMode::Cascade : r ? sql::DeleteMode::Restrict : sql::DeleteMode::Default);
    if (!dry) {
      std::optional<std::string> message = released([&] {
        // The built DELETE text runs like any executed statement; an outcome without a message is
        // reported as "Unexpected result".
        ExecuteOutcome out = execute(db_.folder(), del.sql);
        const std::string* m = out.result.message();
        return m ? std::optional<std::string>(*m) : std::nullopt;
      });
      if (!message) throw pyb::value_error("Unexpected result");
      return pyb::str(*message);
    }
    // A dry run plans from the parsed request and changes nothing on disk.
    return plan_to_py(released([&] { return plan_delete(db_.folder(), del.query); }));
  }

  std::string rename(const pyb::object& table_name, const pyb::object& old_filename,
                     const pyb::object& new_filename) {
    std::string t = arg_str(table_name, "table_name"), o = arg_str(old_filename, "old_filename");
    std::string n = arg_str(new_filename, "new_filename");
    return released([&] { return db_.rename(t, o, n); });
  }
  std::string rename_table(const pyb::object& old_name, const pyb::object& new_name) {
    std::string o = arg_str(old_name, "old_name");
    std::string n = arg_str(new_name, "new_name");
    return released([&] { return db_.rename_table(o, n); });
  }

  // The handle keeps the tables between calls; each call checks them against the files first.
  pyb::tuple query(const pyb::object& sql) {
    std::string text = arg_str(sql, "sql");
    return projected_to_py(
        released([&] { return noting_left_out(text, query_database(db_.folder(), text, &db_.cache())); }));
  }

  pyb::list findings() {
    return findings_to_py(released([&] { return database_findings(db_.folder()); }));
  }
  pyb::object plan(const pyb::object& sql) {
    std::string text = arg_str(sql, "sql");
    return write_plan_to_py(released([&] { return plan_write(db_.folder(), text); }));
  }
  // Needs no open handle, so a schema or config that cannot be loaded still reports as a finding.
  static pyb::list findings_of(const pyb::object& path) {
    // Static and without a handle, it calls `run_released` directly, so no handle mutex is taken.
    std::string folder = arg_str(path, "path");
    return findings_to_py(run_released([&] { return folder_findings(folder); }));
  }
  std::string query_text(const pyb::object& sql, const pyb::object& format, const pyb::object& max_width,
                         const pyb::object& cells) {
    std::string text = arg_str(sql, "sql");
    return result_text(
        released([&] { return noting_left_out(text, query_database(db_.folder(), text, &db_.cache())); }),
        format, max_width, cells);
  }

  std::string execute_statement(const pyb::object& sql) {
    std::string text = arg_str(sql, "sql");
    // `noting_change` records what the statement's match left out before the message is taken.
    ExecuteOutcome out = released([&] { return noting_change(execute(db_.folder(), text)); });
    return message_of(out, "Use query() for SELECT statements");
  }

  pyb::tuple query_params(const pyb::object& sql, const pyb::object& params) {
    std::string text = arg_str(sql, "sql");
    sql::QueryParams bound = arg_params(params, "params");
    return projected_to_py(released(
        [&] { return noting_left_out(text, query_database(db_.folder(), text, bound, &db_.cache())); }));
  }
  pyb::dict run(const pyb::object& sql, const pyb::object& params) {
    std::string text = arg_str(sql, "sql");
    sql::QueryParams bound = params.is_none() ? sql::QueryParams{} : arg_params(params, "params");
    return outcome_to_py(released([&] {
      ExecuteOutcome out = run_on_database(db_, text, bound);
      // For a SELECT the left-out set is refreshed from the cache; `noting_change` then keeps it,
      // since the outcome has rows.
      if (out.result.rows()) out.result.select = noting_left_out(text, std::move(out.result.select));
      return noting_change(std::move(out));
    }));
  }
  std::string execute_params(const pyb::object& sql, const pyb::object& params) {
    std::string text = arg_str(sql, "sql");
    sql::QueryParams bound = arg_params(params, "params");
    ExecuteOutcome out = released([&] { return noting_change(execute(db_.folder(), text, bound)); });
    return message_of(out, "Use query_params() for SELECT statements");
  }

  pyb::list left_out() {
    // A copy of `left_out_` is taken under the mutex and converted after it is released.
    return left_out_to_py(released([&] { return left_out_; }));
  }

 private:
  // Called inside `released` right after a change: what its match left out is what left_out() tells.
  ExecuteOutcome noting_change(ExecuteOutcome out) {
    // A SELECT outcome is skipped here, because `noting_left_out` has already set `left_out_` for
    // it.
    if (!out.result.rows()) left_out_ = out.left_out;
    return out;
  }
  // Called inside `released` right after a query loaded the tables through the handle's cache.
  SelectResult noting_left_out(const std::string& sql, SelectResult result) {
    const std::vector<LeftOut>& tables = db_.cache().left_out;
    // `left_out_by` runs only when some table left records out; otherwise the stored set is
    // cleared.
    bool any = std::any_of(tables.begin(), tables.end(), [](const LeftOut& t) { return !t.empty(); });
    // The config the query just loaded (kept by the cache, so views created since count).
    const std::optional<DatabaseConfig>& config = db_.cache().config;
    // Prefers the config the cache just loaded, falling back to reading it from the folder when
    // the cache has none.
    left_out_ = any ? left_out_by(sql, config ? *config : load_database_config(db_.folder()), tables)
                    : std::vector<LeftOut>{};
    return result;
  }

  // Engine work without the interpreter lock, one call at a time on this handle.
  template <class F>
  auto released(F&& fn) -> std::invoke_result_t<F&> {
    return run_released_on(mutex_, timeout_, fn);
  }

  std::optional<double> timeout_;  // seconds a lock wait may take; none: as long as it takes
  std::string cache_dir_;          // where the row caches are kept between processes; empty: none
  Database db_;
  std::mutex mutex_;
  std::vector<LeftOut> left_out_;  // of the last query, guarded by mutex_
};

// A hand-driven journaled change. It owns its transaction, and the table lock, until `commit`; `rollback`
// and `close` let the lock go as well, and so does dropping it open, which leaves the journal for the next
// recovery to undo. While it holds the lock, other writers of the table (other handles in this process too)
// wait, and the same thread opening the table again is told so instead of waiting for itself.
class NativeTableTransaction {
 public:
  NativeTableTransaction(const pyb::object& folder, const pyb::object& operation,
                         const pyb::object& timeout = pyb::none())
      : timeout_(arg_timeout(timeout, "timeout")) {
    std::string f = arg_path(folder, "folder"), op = arg_str(operation, "operation");
    released([&] {
      // The lock is taken before the transaction writes its journal, so no other writer sees a
      // journal it does not own.
      lock_.emplace(lock_for_writing(f));
      txn_.emplace(f, op);
      // Kept so that `locked()` can take the lock again after `rollback` let it go.
      folder_ = f;
    });
  }

  std::string repr() {
    std::string out;
    // Under the handle's mutex, since a call on another thread may be ending the transaction.
    released([&] {
      // `txn_` is read under the mutex, since another thread may be ending the transaction at the
      // same moment.
      out = txn_ ? "<NativeTableTransaction '" + txn_->journal().operation + "' open, journal '" +
                       txn_->journal_path() + "'>"
                 : "<NativeTableTransaction committed>";
    });
    return out;
  }

  // A `with` block commits when it ends normally; an exception undoes every announced step and removes the
  // journal at once (a journal left behind would be replayed over later writes). Either way it propagates.
  NativeTableTransaction& enter() {
    // `open()` is called only to raise when the transaction was already committed.
    released([&] { open(); });
    return *this;
  }
  bool exit(const pyb::object& exc_type, const pyb::object&, const pyb::object&) {
    bool failed = !exc_type.is_none();
    released([&] {
      // A `commit()` or `close()` inside the block already ended the transaction, so leaving the
      // block does nothing more.
      if (!txn_) return;  // committed inside the block
      if (failed)
        locked().abort();
      else
        locked().commit();
      finish();
    });
    // Returning false means Python re-raises any exception from the block.
    return false;
  }

  void backup(const pyb::object& path) {
    std::string p = arg_path(path, "path");
    released([&] { locked().backup(p); });
  }
  void record_create(const pyb::object& path) {
    std::string p = arg_path(path, "path");
    released([&] { locked().record_create(p); });
  }
  void record_delete(const pyb::object& path, const pyb::object& content) {
    std::string p = arg_path(path, "path");
    std::string c = arg_str(content, "content");
    released([&] { locked().record_delete(p, std::move(c)); });
  }
  void commit() {
    released([&] {
      locked().commit();
      finish();
    });
  }
  // The transaction stays open, so that `commit` can remove the journal afterwards; the lock goes, since
  // nothing is left to guard (the journal holds no steps, and counts as committed to any recovery).
  void rollback() {
    released([&] {
      // Uses `open()`, not `locked()`, so rolling back needs no lock it does not already hold; the
      // journal stays for `commit`.
      open().rollback();
      lock_.reset();
    });
  }
  // Ends the change for good: an open one is undone and its journal removed; then the lock goes.
  void close() {
    released([&] {
      if (txn_) locked().abort();
      finish();
    });
  }

 private:
  TableTransaction& open() {
    if (!txn_) throw std::runtime_error("Transaction already committed");
    return *txn_;
  }
  // The open transaction with the table lock held again when `rollback` let it go.
  TableTransaction& locked() {
    TableTransaction& txn = open();
    // Taken again through `TableLock::acquire` when a prior `rollback` released it.
    if (!lock_) lock_.emplace(TableLock::acquire(folder_));
    return txn;
  }
  // The change is over: the transaction goes, then the lock.
  void finish() {
    // The transaction ends first, while the lock is still held, and only then is the lock
    // released.
    txn_.reset();
    lock_.reset();
  }

  // Engine work without the interpreter lock, one call at a time on this transaction.
  template <class F>
  void released(F&& fn) {
    // Wraps the void work in a `true` result, because `run_released` refuses functions that return
    // nothing.
    run_released_on(mutex_, timeout_, [&] {
      fn();
      return true;
    });
  }

  std::optional<double> timeout_;
  std::string folder_;
  // Declared first, so it is released after the transaction is gone.
  std::optional<TableLock> lock_;
  std::optional<TableTransaction> txn_;
  // Serialises calls on this transaction, including `repr`, across Python threads.
  std::mutex mutex_;
};

}  // namespace

// Docstrings the table and database handles share.
constexpr const char* RUN_DOC =
    "run(self, sql, params=None)\n--\n\n"
    "Run any one statement, with ? or :name placeholders bound to params when given, and return its "
    "outcome as a dict: kind ('SELECT', 'INSERT', 'UPDATE', 'DELETE', 'ALTER', 'CREATE VIEW', "
    "'DROP VIEW'), rows and columns (a SELECT), rowcount (rows returned, or records changed; -1 when "
    "not applicable), paths (the records written or deleted) and message (the execute() text).";

// The text up to "\n--\n\n" is the signature line that Python introspection reads as
// `__text_signature__`; the rest is the docstring.
constexpr const char* PLAN_DOC =
    "plan(self, sql)\n--\n\nWhat an UPDATE or DELETE would touch, changing nothing: a dict like "
    "delete(dry_run=True) gives (for an UPDATE, 'primary_deletes' lists the records it would rewrite); None "
    "for any other statement.";
constexpr const char* QUERY_TEXT_DOC =
    "query_text(self, sql, format='table', max_width=0, *, cells=False)\n--\n\nRun a SELECT and render its "
    "result as 'table' (fitted to the terminal when max_width is 0), 'csv', 'json', 'jsonl' or 'markdown'. "
    "A table counts characters; with cells=True it counts terminal cells instead (wide characters and emoji "
    "take two, combining marks none), so that it lines up on a terminal.";
constexpr const char* QUERY_PARAMS_DOC =
    "query_params(self, sql, params)\n--\n\nquery() with ? or :name placeholders bound to params (a list or "
    "tuple, or a dict) as literals.";
// Shared by both handles. For a table handle the list holds at most one dict, since it wraps a
// single LeftOut.
constexpr const char* LEFT_OUT_DOC =
    "left_out(self)\n--\n\nThe records the last query, load, UPDATE or DELETE read but left out because "
    "they have findings: one dict per table that left records out, with the keys table, folder, records (read), "
    "left_out (how many), unread (records in subfolders the table does not read), message and findings (as "
    "load() gives them). Empty when nothing was left out.";

void register_table(pyb::module_& m) {
  using namespace pybind11::literals;
  pyb::class_<NativeTable>(
      m, "NativeTable",
      "A table folder: Markdown records and their _vesk.md schema.\n\n"
      "Opening it replays a left-over journal and reads the schema; the schema is read again "
      "whenever _vesk.md changes.")
      .def(pyb::init<const pyb::object&, const pyb::object&, const pyb::object&>(), "path"_a, pyb::kw_only(),
           "timeout"_a = pyb::none(), "cache_dir"_a = pyb::none(),
           "__init__(self, path, *, timeout=None, cache_dir=None)\n--\n\nOpen the table folder at path (a "
           "str or os.PathLike). timeout bounds, in seconds, every wait for a lock another process holds "
           "(None: as long as it takes); a wait that runs out raises StorageError naming the folder. "
           "cache_dir is where parsed records are kept between processes (None: $VESK_CACHE_DIR, else the "
           "user's cache folder; \"\": nowhere).")
      .def_property_readonly("name", &NativeTable::name, "The table name from the schema file.")
      .def_property_readonly("path", &NativeTable::path, "The table folder as a string.")
      .def("__repr__", &NativeTable::repr)
      .def("load", &NativeTable::load, pyb::kw_only(), "where"_a = pyb::none(),
           "load(self, *, where=None)\n--\n\nLoad every record. Returns (rows, findings): a dict per record "
           "and the validation "
           "messages.\nwhere keeps some rows: a dict of values compared as text, or a SQL condition string.")
      .def("insert", &NativeTable::insert, "fields"_a, pyb::kw_only(), "body"_a = pyb::none(),
           "filename"_a = pyb::none(), "replace"_a = false,
           "insert(self, fields, *, body=None, filename=None, replace=False)\n--\n\n"
           "Write a new record: fields as frontmatter, body as the Markdown after it. Without filename the "
           "name comes from the record; replace=True overwrites an existing file. Returns the path written.")
      .def("update", &NativeTable::update, "filename"_a, "fields"_a, pyb::kw_only(), "body"_a = pyb::none(),
           "update(self, filename, fields, *, body=None)\n--\n\n"
           "Change the given frontmatter fields (the others stay) and, with body, the body of a record. "
           "Returns the path written.")
      .def("update_many", &NativeTable::update_many, "filenames"_a, "fields"_a,
           "update_many(self, filenames, fields)\n--\n\n"
           "update() each file in turn with the same fields; files updated before a failure stay updated. "
           "Returns the paths written.")
      .def("delete", &NativeTable::delete_record, "filename"_a,
           "delete(self, filename)\n--\n\nDelete one record file. Returns its path.")
      .def("validate", &NativeTable::validate,
           "validate(self)\n--\n\nValidate every record against the schema. Returns the finding messages.")
      .def("drop_field", &NativeTable::drop_field, "name"_a,
           "drop_field(self, name)\n--\n\n"
           "Remove a frontmatter field or section from the schema and every record, as one journaled change. "
           "Returns the number of files changed.")
      .def("merge_fields", &NativeTable::merge_fields, "sources"_a, "into"_a,
           "merge_fields(self, sources, into)\n--\n\n"
           "Merge the sections sources into the section into, in the schema and every record, as one "
           "journaled change. Returns the number of files changed.")
      .def("rename_field", &NativeTable::rename_field, "old_name"_a, "new_name"_a,
           "rename_field(self, old_name, new_name)\n--\n\n"
           "Rename a frontmatter field or section in the schema and every record, as one journaled change. "
           "Returns the number of files changed.")
      .def("schema_data", &NativeTable::schema_data,
           "schema_data(self)\n--\n\n"
           "The schema as a dict: table, primary_key, h1_required, frontmatter, sections, rules.")
      .def("query", &NativeTable::query, "sql"_a,
           "query(self, sql)\n--\n\nExecute a SELECT query and return structured results.\n"
           "Returns (rows: list[dict], columns: list[str]).")
      .def("execute_sql", &NativeTable::execute_sql, "sql"_a, "execute_sql(self, sql)\n--\n\n")
      .def("findings", &NativeTable::findings,
           "findings(self)\n--\n\nEvery finding of the table folder (schema file first, then records in file "
           "order), as dicts with the keys table, file, line, field, code, severity, message.")
      .def("plan", &NativeTable::plan, "sql"_a, PLAN_DOC)
      .def("query_text", &NativeTable::query_text, "sql"_a, "format"_a = "table", "max_width"_a = 0, pyb::kw_only(),
           "cells"_a = false, QUERY_TEXT_DOC)
      .def("query_params", &NativeTable::query_params, "sql"_a, "params"_a, QUERY_PARAMS_DOC)
      .def("execute_params", &NativeTable::execute_params, "sql"_a, "params"_a,
           "execute_params(self, sql, params)\n--\n\n"
           "execute_sql() with ? or :name placeholders bound to params (a list or tuple, or a dict) as "
           "literals.")
      .def("run", &NativeTable::run, "sql"_a, "params"_a = pyb::none(),
           RUN_DOC)
      .def("left_out", &NativeTable::left_out, LEFT_OUT_DOC);
  construct_in_new<NativeTable>(m.attr("NativeTable"));
}

void register_database(pyb::module_& m) {
  using namespace pybind11::literals;
  pyb::class_<NativeDatabase>(m, "NativeDatabase",
                              "A database folder: table folders beside a _vesk.md of type database, which "
                              "declares foreign keys and views.")
      .def(pyb::init<const pyb::object&, const pyb::object&, const pyb::object&>(), "path"_a, pyb::kw_only(),
           "timeout"_a = pyb::none(), "cache_dir"_a = pyb::none(),
           "__init__(self, path, *, timeout=None, cache_dir=None)\n--\n\nOpen the database folder at path "
           "(a str or os.PathLike). timeout bounds, in seconds, every wait for a lock another process holds "
           "(None: as long as it takes); a wait that runs out raises StorageError naming the folder. "
           "cache_dir is where parsed records are kept between processes (None: $VESK_CACHE_DIR, else the "
           "user's cache folder; \"\": nowhere).")
      .def_property_readonly("name", &NativeDatabase::name, "The database name from its _vesk.md.")
      .def("__repr__", &NativeDatabase::repr)
      .def_property_readonly("table_names", &NativeDatabase::table_names, "The table names, sorted.")
      .def_property_readonly("view_names", &NativeDatabase::view_names,
                             "The view names in the order of the config, read afresh.")
      .def("table", &NativeDatabase::table, "name"_a,
           "table(self, name)\n--\n\nA new NativeTable on the named table's folder.")
      .def("delete", &NativeDatabase::delete_records, "table_name"_a, "where_sql"_a = pyb::none(),
           pyb::kw_only(), "cascade"_a = false, "restrict"_a = false, "dry_run"_a = false,
           "delete(self, table_name, where_sql=None, *, cascade=False, restrict=False, dry_run=False)\n--\n\n"
           "Delete the records of a table that match where_sql (all without it). cascade also deletes or "
           "prunes what refers to them through foreign keys; restrict refuses while anything does. dry_run "
           "changes nothing and returns the plan: primary_deletes, cascade_actions, restrict_violations.")
      .def("rename", &NativeDatabase::rename, "table_name"_a, "old_filename"_a, "new_filename"_a,
           "rename(self, table_name, old_filename, new_filename)\n--\n\n"
           "Rename a record file and every foreign-key reference to it.")
      .def("rename_table", &NativeDatabase::rename_table, "old_name"_a, "new_name"_a,
           "rename_table(self, old_name, new_name)\n--\n\n"
           "Rename a table: its folder, its schema's table name and the references of the database config.")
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
      .def("plan", &NativeDatabase::plan, "sql"_a, PLAN_DOC)
      .def("query_text", &NativeDatabase::query_text, "sql"_a, "format"_a = "table", "max_width"_a = 0, pyb::kw_only(),
           "cells"_a = false, QUERY_TEXT_DOC)
      .def("query_params", &NativeDatabase::query_params, "sql"_a, "params"_a,
           QUERY_PARAMS_DOC)
      .def(
          "execute_params", &NativeDatabase::execute_params, "sql"_a, "params"_a,
          "execute_params(self, sql, params)\n--\n\n"
          "execute() with ? or :name placeholders bound to params (a list or tuple, or a dict) as literals.")
      .def("run", &NativeDatabase::run, "sql"_a, "params"_a = pyb::none(),
           RUN_DOC)
      .def("left_out", &NativeDatabase::left_out, LEFT_OUT_DOC);
  construct_in_new<NativeDatabase>(m.attr("NativeDatabase"));
}

void register_table_transaction(pyb::module_& m) {
  using namespace pybind11::literals;
  pyb::class_<NativeTableTransaction>(
      m, "NativeTableTransaction",
      "A hand-driven journaled change of one table folder: announce each file before touching it, then "
      "commit. The caller holds the table lock. In a with block it commits when the block ends and undoes "
      "every announced step when the block raises.")
      .def(pyb::init<const pyb::object&, const pyb::object&, const pyb::object&>(), "folder"_a,
           "operation"_a, pyb::kw_only(), "timeout"_a = pyb::none(),
           "__init__(self, folder, operation, *, timeout=None)\n--\n\nTake the table lock (waiting at most "
           "timeout seconds when given) and start a change named operation; its journal is written at once.")
      .def("__repr__", &NativeTableTransaction::repr)
      .def("__enter__", &NativeTableTransaction::enter, pyb::return_value_policy::reference_internal,
           "__enter__(self)\n--\n\nThe transaction itself.")
      .def("__exit__", &NativeTableTransaction::exit, "exc_type"_a, "exc_value"_a, "traceback"_a,
           "__exit__(self, exc_type, exc_value, traceback)\n--\n\n"
           "Commit when the block ended normally; otherwise undo every step and remove the journal.")
      .def("backup", &NativeTableTransaction::backup, "path"_a,
           "backup(self, path)\n--\n\nAnnounce that an existing file is about to change (undo restores it).")
      .def("record_create", &NativeTableTransaction::record_create, "path"_a,
           "record_create(self, path)\n--\n\nAnnounce that a file is about to be created (undo removes it).")
      .def("record_delete", &NativeTableTransaction::record_delete, "path"_a, "content"_a,
           "record_delete(self, path, content)\n--\n\n"
           "Announce that a file holding content is about to be deleted (undo writes it back).")
      .def("commit", &NativeTableTransaction::commit,
           "commit(self)\n--\n\nFinish the change: the journal is removed. The transaction cannot be used "
           "after.")
      .def("rollback", &NativeTableTransaction::rollback,
           "rollback(self)\n--\n\n"
           "Undo the announced steps, newest first, and let the table lock go. The journal (now without "
           "steps) stays until commit() removes it.")
      .def("close", &NativeTableTransaction::close,
           "close(self)\n--\n\nEnd the change: undo it and remove its journal when it is still open, and "
           "let the table lock go. Closing a committed transaction does nothing.");
  construct_in_new<NativeTableTransaction>(m.attr("NativeTableTransaction"));
}

}  // namespace vesk::py
