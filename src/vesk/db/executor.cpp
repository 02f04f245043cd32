/*
 * Runs parsed SQL statements against either a database folder or a single table folder, choosing
 * by whether `is_database_dir` finds a database config there. In database mode, execute_parsed
 * sends SELECT to a whole-database load, CASCADE/RESTRICT deletes to a plan made under every
 * table's lock, CREATE/DROP VIEW to a rewrite of the config, and the other writes to
 * execute_table_statement on the one table folder the statement names. Table handles reach
 * execute_table_statement directly, and check_handle_names keeps their statements to that handle's
 * table. Subqueries in a write's condition are run once, first, against a catalog the caller
 * supplies. Reads through a cache may get rows holding only the columns they read, and a query
 * that fails over such rows is run again over whole rows.
 */
#include "vesk/db/executor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>

#include "vesk/db/database.hpp"
#include "vesk/db/database_config.hpp"
#include "vesk/db/database_load.hpp"
#include "vesk/db/multi_table.hpp"
#include "vesk/db/views.hpp"
#include "vesk/query/columns.hpp"
#include "vesk/query/format.hpp"
#include "vesk/query/resolve.hpp"
#include "vesk/query/runner.hpp"
#include "vesk/sql/parser.hpp"
#include "vesk/sql/walk.hpp"
#include "vesk/table/loader.hpp"
#include "vesk/util/error.hpp"
#include "vesk/util/fs.hpp"
#include "vesk/util/text.hpp"

namespace vesk {

using namespace sql;

namespace {

// Errors of this kind are the only ones judged_over_whole_rows retries over whole rows.
Error execution_error(std::string msg) {
  return Error(ErrorKind::QueryExecution, std::move(msg));
}

// A name missing from the catalog throws a QueryExecution error naming the table; the function
// never returns a placeholder.
const LoadedTable& table_named(const TableMap& tables, const std::string& name) {
  auto it = tables.find(name);
  if (it == tables.end()) throw execution_error(fmt::format("table '{}' not found in database", name));
  return it->second;
}

// The literal of an INSERT or UPDATE as a value; text for a "string[]" column is split at commas.
Value literal_to_value(const SqlValue& literal, const std::string& column, const Schema& schema) {
  // For a "string[]" column, text is split at every comma and each piece trimmed: "a, b,c" gives
  // "a", "b", "c", and "a,,b" gives "a", "", "b". Text with no comma gives a one-item list.
  if (const std::string* s = literal.get_if<std::string>()) {
    const FieldDef* def = schema.frontmatter.get(column);
    // Only a column the schema's frontmatter declares as StringArray is split; an undeclared
    // column or any other type keeps the text as one value.
    if (def && def->field_type == FieldType::StringArray) {
      List items;
      size_t start = 0;
      while (true) {
        size_t comma = s->find(',', start);
        items.emplace_back(trim(std::string_view(*s).substr(
            start, comma == std::string::npos ? std::string::npos : comma - start)));
        // The piece with no comma after it is the last one, so the loop ends after adding it.
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      return Value(std::move(items));
    }
    return Value(*s);
  }
  // A list literal keeps only its string items, in order; items of other kinds are not added.
  if (const auto* items = literal.get_if<SqlValue::List>()) {
    List out;
    for (const auto& item : *items)
      if (const std::string* s = item.get_if<std::string>()) out.push_back(*s);
    return Value(std::move(out));
  }
  // Any literal that is neither text nor a list is converted by sql_literal_value.
  return sql_literal_value(literal);
}

// The table a write or ALTER changes. Callers pass only INSERT, UPDATE, DELETE or one of the three
// ALTER kinds, having handled SELECT and CREATE/DROP VIEW before, so the last branch holds a
// merge.
const std::string& write_target(const Statement& st) {
  if (const auto* q = st.get_if<InsertQuery>()) return q->table;
  if (const auto* q = st.get_if<UpdateQuery>()) return q->table;
  if (const auto* q = st.get_if<DeleteQuery>()) return q->table;
  if (const auto* q = st.get_if<AlterRenameFieldQuery>()) return q->table;
  if (const auto* q = st.get_if<AlterDropFieldQuery>()) return q->table;
  return st.get_if<AlterMergeFieldsQuery>()->table;
}

// Views exist only as config entries with no folder behind them, so a write naming one is refused
// before any folder path is built from the name.
void refuse_view(const DatabaseConfig& config, const std::string& table) {
  for (const auto& v : config.views)
    if (v.name == table)
      throw execution_error(fmt::format("Cannot write to view '{}' \u2014 views are read-only", table));
}

// Errors for input the caller passed in, as opposed to failures while running a statement.
Error invalid_argument(std::string msg) {
  return Error(ErrorKind::InvalidArgument, std::move(msg));
}

// ---- the tables a statement names

// The tables the subqueries of a write's condition read.
void tables_in_subqueries(const WhereClause& w, std::vector<std::string>& out) {
  // Every Expr holding a subquery adds all the tables that subquery's query names, duplicates
  // included; catalog_names removes them later.
  walk(w, [&](const auto& n) {
    using N = std::remove_cvref_t<decltype(n)>;
    if constexpr (std::is_same_v<N, Expr>)
      if (const auto* s = n.template get_if<Expr::Subquery>())
        for (auto& t : table_names(*s->query)) out.push_back(std::move(t));
    return true;
  });
}

// The names a handle on one table folder answers to: its schema's table name, then its folder's name.
std::vector<std::string> handle_names(const Table& table) {
  std::vector<std::string> names{table.schema().table};
  std::string folder = file_name(table.folder());
  if (folder != names.front()) names.push_back(folder);
  return names;
}

// A statement on one table folder may name only that table: anything else would act on the wrong table.
void check_handle_names(const Table& table, const std::vector<std::string>& named) {
  // An empty `named` passes. The error names the schema's table name, which is always the first
  // entry.
  std::vector<std::string> names = handle_names(table);
  for (const auto& n : named)
    if (std::find(names.begin(), names.end(), n) == names.end())
      throw execution_error(fmt::format(
          "This handle is on table '{}', but the statement names '{}': open the database folder to use "
          "other tables",
          names.front(), n));
}

// The names a statement gives the one table of a handle, each once.
std::vector<std::string> catalog_names(const Table& table, const std::vector<std::string>& named) {
  // Names keep the order of their first use. A statement that names no table gets the schema's
  // table name, so the catalog built from this list always holds at least one entry.
  std::vector<std::string> names;
  for (const auto& n : named)
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  if (names.empty()) names.push_back(table.schema().table);
  return names;
}

// The one table of a handle as a catalog, under every name the statement uses for it.
TableMap single_table_catalog(Table& table, const std::vector<std::string>& named,
                              std::vector<ValidationError>* findings) {
  // The table is read once however many names follow. Its findings go to the caller only when one
  // asked for them.
  auto [rows, found] = table.load();
  if (findings) *findings = std::move(found);
  std::vector<std::string> names = catalog_names(table, named);
  TableMap map;
  // Each name gets its own LoadedTable. The last one takes the rows by move, so with two names the
  // rows are copied once, not twice.
  for (size_t i = 0; i < names.size(); ++i)
    map[names[i]] = LoadedTable{table.schema(), i + 1 == names.size() ? std::move(rows) : rows};
  return map;
}

bool has_subquery(const std::optional<WhereClause>& where) {
  // True only when a condition exists and at least one of its expressions is a subquery.
  return where && any_expr(*where, [](const Expr& e) { return e.get_if<Expr::Subquery>() != nullptr; });
}

// The tables a write's subqueries read, given by whoever runs the write.
using CatalogSource = std::function<TableMap()>;

// A write's condition, its subqueries run once first (against what `catalog` gives, read before the table
// lock is taken: their tables are read as a SELECT reads them).
std::optional<WhereClause> with_subqueries_run(const std::optional<WhereClause>& where,
                                               const CatalogSource& catalog) {
  // With no subquery, the condition comes back unchanged and `catalog` is never called, so a plain
  // write reads no other table.
  if (!has_subquery(where)) return where;
  // The statement's own condition stays as it was; materialize_subqueries replaces the subqueries
  // in this copy with their results, read from `tables`.
  WhereClause w = *where;
  TableMap tables = catalog();
  materialize_subqueries(w, tables);
  return w;
}

// The records a write's condition holds for, its names bound to the table's columns first: an unknown
// name fails before anything is written.
std::vector<std::string> matching_records(const std::vector<Row>& rows, const std::optional<WhereClause>& where,
                                          const std::string& label, const Schema& schema) {
  // With no condition there are no names to bind, so the rows go to matching_paths as they are.
  if (!where) return matching_paths(rows, where);
  // The columns come from the schema and the rows, so resolve_condition fails on a name found in
  // neither, before the write touches any file.
  QuerySource source{label, table_columns(schema, rows), false, std::nullopt};
  return matching_paths(rows, resolve_condition(*where, source));
}

StatementResult text_result(StatementKind kind, std::string text) {
  StatementResult r;
  r.kind = kind;
  r.text = std::move(text);
  return r;
}

StatementResult write_result(StatementKind kind, std::vector<std::string> paths) {
  // The text is the statement's name and the count, for example "DELETE 3" when three paths
  // matched.
  StatementResult r = text_result(kind, fmt::format("{} {}", statement_kind_name(kind), paths.size()));
  r.affected = static_cast<int64_t>(paths.size());
  r.paths = std::move(paths);
  return r;
}

// A query over rows that may hold only the columns it reads (`partial`): what it reads decides its result,
// while its errors name, and suggest, from every column the rows hold, so a query that fails over rows held
// in part is run again over whole ones (`whole`), to fail or succeed as it would have.
template <class Run, class Whole>
SelectResult judged_over_whole_rows(bool partial, Run&& run, Whole&& whole) {
  // Only a QueryExecution error over partial rows is retried. A parse error, any other kind, or
  // any error over whole rows is rethrown unchanged, and `whole` runs at most once.
  try {
    return run();
  } catch (const Error& e) {
    if (!partial || e.kind() != ErrorKind::QueryExecution) throw;
  }
  return whole();
}

// single_table_catalog through a handle's cache: the catalog of the last query again while the table's
// shared load and the names are the same.
std::shared_ptr<const TableMap> cached_catalog(Table& table, const std::vector<std::string>& named,
                                               TableQueryCache& cache, std::vector<ValidationError>* findings,
                                               const Projection& columns, bool* partial) {
  // `partial` is set when the shared load holds only some columns; the load is fetched before the
  // cache lock is taken.
  std::shared_ptr<const TableLoad> load = table.load_shared(columns);
  *partial = load->columns.has_value();
  if (findings) *findings = load->findings;
  std::vector<std::string> names = catalog_names(table, named);
  std::lock_guard lock(cache.mutex);
  // The check compares the load pointer and the names. A different load (the table changed, or
  // other columns were asked for) or different names builds a new map; otherwise the map from last
  // time is returned as it was.
  if (cache.load != load || cache.names != names) {
    auto map = std::make_shared<TableMap>();
    for (const std::string& name : names) (*map)[name] = LoadedTable{table.schema(), load->rows};
    cache.catalog = std::move(map);
    cache.load = std::move(load);
    cache.names = std::move(names);
  }
  return cache.catalog;
}

StatementResult select_on_table(Table& table, const SelectQuery& q, std::vector<ValidationError>* findings,
                                TableQueryCache* cache = nullptr) {
  // A table handle has no catalog in which a CTE name could sit beside the table, so WITH is
  // refused here.
  if (!q.ctes.empty()) throw execution_error("CTEs (WITH) require a database directory");
  std::vector<std::string> named = table_names(q);
  // A name the handle does not answer to fails before any row is loaded.
  check_handle_names(table, named);
  StatementResult r;
  if (cache) {
    // Rows may come in the columns the query reads alone (the rest are never decoded).
    bool partial = false;
    // names_read_anywhere gives only the columns the query reads; the empty optional, meaning
    // every column, is what the retry below asks for.
    std::shared_ptr<const TableMap> catalog =
        cached_catalog(table, named, *cache, findings, names_read_anywhere(q), &partial);
    r.select = judged_over_whole_rows(
        partial, [&] { return run_select(q, *catalog); },
        [&] {
          // The retry asks for whole rows, which also replaces the cached catalog with a whole-row
          // one.
          return run_select(q, *cached_catalog(table, named, *cache, findings, std::nullopt, &partial));
        });
  } else {
    // Without a cache, the table is loaded afresh, whole, on every call.
    TableMap catalog = single_table_catalog(table, named, findings);
    r.select = run_select(q, catalog);
  }
  return r;
}

// Any statement but CREATE/DROP VIEW on one table; `catalog` gives the tables a write's subqueries read.
StatementResult execute_table_statement(Table& table, const Statement& st, const CatalogSource& catalog,
                                        std::vector<ValidationError>* findings = nullptr,
                                        TableQueryCache* cache = nullptr) {
  const Schema& schema = table.schema();
  if (const auto* q = st.get_if<SelectQuery>()) return select_on_table(table, *q, findings, cache);
  // Views are entries in a database folder's config, so a single table folder cannot hold them.
  if (st.get_if<Statement::CreateView>() || st.get_if<Statement::DropView>())
    throw execution_error("CREATE VIEW and DROP VIEW require a database directory, not a single table");
  const std::string& target = write_target(st);
  // A write must name this handle's table, either by its schema name or by its folder name.
  check_handle_names(table, {target});
  if (const auto* ins = st.get_if<InsertQuery>()) {
    Row data;
    // Columns and values are paired by position, and the extras of the longer list are ignored:
    // three columns with two values set two fields.
    for (size_t i = 0; i < std::min(ins->columns.size(), ins->values.size()); ++i)
      data.set(ins->columns[i], literal_to_value(ins->values[i], ins->columns[i], schema));
    // Only the file name of the new record's path is reported, in the text as "INSERT 1 (name)"
    // and in `paths`.
    std::string path = file_name(table.insert(data, std::nullopt, std::nullopt, false));
    StatementResult r = text_result(StatementKind::Insert, fmt::format("INSERT 1 ({})", path));
    r.affected = 1;
    r.paths.push_back(std::move(path));
    return r;
  }
  // The rows are matched under the table lock that the change then holds, so a concurrent writer's change
  // never falls between the match and the write.
  if (const auto* upd = st.get_if<UpdateQuery>()) {
    Row fields;
    for (const auto& [column, literal] : upd->assignments)
      fields.set(column, literal_to_value(literal, column, schema));
    // Subqueries run here, before update_where takes the table lock, so the tables they read are
    // read as a SELECT reads them.
    std::optional<WhereClause> where = with_subqueries_run(upd->where_clause, catalog);
    return write_result(StatementKind::Update, table.update_where(
                                                   [&](const std::vector<Row>& rows) {
                                                     // update_where calls this with the rows it read
                                                     // under its lock, and the matched paths are what it
                                                     // rewrites.
                                                     return matching_records(rows, where, target, schema);
                                                   },
                                                   fields));
  }
  if (const auto* del = st.get_if<DeleteQuery>()) {
    std::optional<WhereClause> where = with_subqueries_run(del->where_clause, catalog);
    return write_result(StatementKind::Delete, table.delete_where([&](const std::vector<Row>& rows) {
      return matching_records(rows, where, target, schema);
    }));
  }
  StatementResult r;
  if (const auto* rn = st.get_if<AlterRenameFieldQuery>()) {
    // The count is the number of files the rename changed, reported both in the text and as
    // `affected`.
    size_t n = table.rename_field(rn->old_name, rn->new_name);
    r = text_result(StatementKind::Alter, fmt::format("ALTER TABLE \u2014 renamed '{}' to '{}' in {} files",
                                                      rn->old_name, rn->new_name, n));
    r.affected = static_cast<int64_t>(n);
  } else if (const auto* d = st.get_if<AlterDropFieldQuery>()) {
    size_t n = table.drop_field(d->field_name);
    r = text_result(StatementKind::Alter,
                    fmt::format("ALTER TABLE \u2014 dropped '{}' from {} files", d->field_name, n));
    r.affected = static_cast<int64_t>(n);
  } else {
    // Every other statement kind has returned or matched above, so only a merge reaches this
    // branch.
    const auto& m = *st.get_if<AlterMergeFieldsQuery>();
    size_t n = table.merge_fields(m.sources, m.into);
    std::vector<std::string> quoted;
    // Sources "a" and "b" merged into "c" read "merged 'a', 'b' into 'c' in N files".
    for (const auto& s : m.sources) quoted.push_back("'" + s + "'");
    r = text_result(StatementKind::Alter, fmt::format("ALTER TABLE \u2014 merged {} into '{}' in {} files",
                                                      join(quoted, ", "), m.into, n));
    r.affected = static_cast<int64_t>(n);
  }
  return r;
}

// The tables a write's subqueries on a table handle read: that table alone, under the names they use.
CatalogSource handle_catalog(Table& table, const Statement& st) {
  // The function holds references to `table` and `st`, so it may run only while both exist.
  // with_subqueries_run calls it at most once, during the statement.
  return [&table, &st]() {
    const std::optional<WhereClause>* where = nullptr;
    if (const auto* u = st.get_if<UpdateQuery>()) where = &u->where_clause;
    if (const auto* d = st.get_if<DeleteQuery>()) where = &d->where_clause;
    std::vector<std::string> named;
    // Only UPDATE and DELETE conditions are searched. For any other statement `named` stays empty,
    // and catalog_names falls back to the schema's table name.
    if (where && *where) tables_in_subqueries(**where, named);
    // A subquery on another table fails here, since a handle's catalog holds only its own table.
    check_handle_names(table, named);
    return single_table_catalog(table, named, nullptr);
  };
}

ExecuteOutcome execute_select(const std::string& folder, bool is_db, const SelectQuery& query) {
  if (is_db) {
    // Without a cache, each database SELECT loads the config, every table, the foreign-key checks
    // and the views again, and their findings come back with the result.
    DatabaseLoad db = load_database(folder);
    StatementResult r;
    r.select = run_select(query, db.tables);
    return {std::move(r), std::move(db.findings), {}};
  }
  // Not a database folder: the folder is taken as one table folder, and its findings fill the
  // outcome.
  Table table(folder);
  ExecuteOutcome out;
  out.result = select_on_table(table, query, &out.findings);
  return out;
}

// An UPDATE or DELETE matches only the rows it can see: what its match left out goes with its outcome.
ExecuteOutcome with_left_out(ExecuteOutcome out, const Statement& st, Table& table) {
  // Only UPDATE and DELETE match rows, so only they report what the table's load left out; INSERT
  // and ALTER add nothing.
  if (st.get_if<UpdateQuery>() || st.get_if<DeleteQuery>()) out.left_out.push_back(table.left_out());
  return out;
}

// `open`, when given, is the database handle the statement runs on: its table and its cache are used, so
// a statement reads what the handle already holds instead of opening the table afresh.
ExecuteOutcome execute_write(const std::string& folder, bool is_db, const Statement& st, Database* open) {
  if (!is_db) {
    Table table(folder);
    return with_left_out({execute_table_statement(table, st, handle_catalog(table, st)), {}, {}}, st, table);
  }
  const std::string& target = write_target(st);
  // The config is read fresh, so a view created by another handle is refused too.
  refuse_view(load_database_config(folder), target);
  // The name is checked before it is joined to the database folder to form the table folder's
  // path.
  check_table_name(target);
  std::string path = join_path(folder, target);
  // The open handle's table is reused when it has one at this path. Its schema is reloaded if the
  // file changed, so literals are converted with the current column types.
  Table* table = open ? open->table_at(path) : nullptr;
  std::optional<Table> fresh;
  if (table)
    table->reload_schema_if_changed();
  else
    table = &fresh.emplace(path);
  // The subqueries' catalog goes through the handle's database cache when there is one, and
  // through a fresh load otherwise. It is built only if the condition holds a subquery.
  StatementResult r = execute_table_statement(*table, st, [&] {
    return open ? load_database(folder, open->cache()).tables : load_database(folder).tables;
  });
  return with_left_out({std::move(r), {}, {}}, st, *table);
}

ExecuteOutcome execute_fk_delete(const std::string& folder, bool is_db, const DeleteQuery& del) {
  // Following references needs the config's foreign keys, which only a database folder has.
  if (!is_db) throw execution_error("CASCADE/RESTRICT requires a database directory");
  refuse_view(load_database_config(folder), del.table);
  // Matched and planned under the locks the deletes then hold, so the references followed are the ones
  // on disk when the change runs.
  DatabaseLocks locks = lock_database(folder);
  DatabaseLoad db = load_database(folder, true);
  std::optional<WhereClause> where = del.where_clause;
  // Subqueries are answered from the same locked load, not from a second read.
  if (where) materialize_subqueries(*where, db.tables);
  // A target that is not in the catalog fails here with a QueryExecution error.
  const LoadedTable& target = table_named(db.tables, del.table);
  std::vector<std::string> files = matching_records(target.rows, where, del.table, target.schema);
  StatementResult r;
  r.kind = StatementKind::Delete;
  CascadePlan plan;
  if (del.mode == DeleteMode::Cascade) {
    plan = build_cascade_plan(del.table, files, db.config, db.tables);
    r.text = execute_cascade_plan_locked(folder, plan);
  } else {
    plan = build_restrict_plan(del.table, files, db.config, db.tables);
    // Any dependent reference stops the whole delete, before any file is removed. The error is
    // marked as a constraint failure and lists each violation on its own line.
    if (!plan.violations.empty())
      throw execution_error(fmt::format("RESTRICT: cannot delete \u2014 {} dependent references:\n  {}",
                                        plan.violations.size(), join(plan.violations, "\n  ")))
          .mark_constraint();
    check_table_name(del.table);
    plan.violations.clear();
    r.text = execute_cascade_plan_locked(folder, plan, "DELETE");
  }
  // `affected` counts only the rows matched in the target table. Paths are "table/file", one for
  // each of those rows.
  r.affected = static_cast<int64_t>(plan.primary_deletes.size());
  for (const auto& [table, file] : plan.primary_deletes) r.paths.push_back(table + "/" + file);
  return {std::move(r), std::move(db.findings), {}};
}

ExecuteOutcome create_view(const std::string& folder, bool is_db, const std::string& sql,
                           const Statement::CreateView& cv) {
  if (!is_db) throw execution_error("CREATE VIEW requires a database directory");
  // The config is rewritten under the database folder's lock, as every change of that folder is.
  TableLock lock = lock_for_writing(folder);
  DatabaseConfig config = load_database_config(folder);
  // The tables and existing views are loaded to check the new name and to try the view's query.
  DatabaseLoad db = load_database(folder);
  if (db.tables.contains(cv.view_name))
    throw execution_error(fmt::format("Name '{}' already exists as a table or view", cv.view_name));
  for (const auto& v : config.views)
    if (v.name == cv.view_name) throw execution_error(fmt::format("View '{}' already exists", cv.view_name));
  ViewDef view = view_definition(cv, sql);
  try {
    // The view is built once against the current tables only to prove it runs; its rows are
    // discarded.
    materialize_view(view, db.tables);
  } catch (const Error& e) {
    throw execution_error(fmt::format("View query failed validation: {}", e.what()));
  }
  // The new view goes last, so, as in views_into, it may read every view defined before it.
  config.views.push_back(std::move(view));
  save_database_config(folder, config);
  return {text_result(StatementKind::CreateView, fmt::format("View '{}' created", cv.view_name)), {}, {}};
}

ExecuteOutcome drop_view(const std::string& folder, bool is_db, const Statement::DropView& dv) {
  if (!is_db) throw execution_error("DROP VIEW requires a database directory");
  TableLock lock = lock_for_writing(folder);
  DatabaseConfig config = load_database_config(folder);
  size_t before = config.views.size();
  // Every view with that name is removed; when none is, nothing is saved and an error is thrown.
  std::erase_if(config.views, [&](const ViewDef& v) { return v.name == dv.view_name; });
  if (config.views.size() == before)
    throw execution_error(fmt::format("View '{}' does not exist", dv.view_name));
  save_database_config(folder, config);
  return {text_result(StatementKind::DropView, fmt::format("View '{}' dropped", dv.view_name)), {}, {}};
}

ExecuteOutcome execute_parsed(const std::string& folder, const std::string& sql, Statement st,
                              Database* open = nullptr) {
  // The folder's kind decides every branch below: database folder or single table folder.
  bool is_db = is_database_dir(folder);
  if (const auto* q = st.get_if<SelectQuery>()) return execute_select(folder, is_db, *q);
  // Only a DELETE with CASCADE or RESTRICT takes the foreign-key path; a plain DELETE is an
  // ordinary write.
  if (const auto* d = st.get_if<DeleteQuery>(); d && d->mode != DeleteMode::Default)
    return execute_fk_delete(folder, is_db, *d);
  if (const auto* cv = st.get_if<Statement::CreateView>()) return create_view(folder, is_db, sql, *cv);
  if (const auto* dv = st.get_if<Statement::DropView>()) return drop_view(folder, is_db, *dv);
  return execute_write(folder, is_db, st, open);
}

SelectResult query_table_parsed(Table& table, const Statement& st, TableQueryCache* cache) {
  const auto* q = st.get_if<SelectQuery>();
  // A non-SELECT here is reported as a parse error, while query_database_parsed reports it as an
  // invalid argument.
  if (!q) throw Error(ErrorKind::QueryParse, "Only SELECT queries supported");
  return select_on_table(table, *q, nullptr, cache).select;
}

std::string execute_on_table_parsed(Table& table, const Statement& st) {
  StatementResult r = execute_table_statement(table, st, handle_catalog(table, st));
  // SELECT rows are formatted as text through format_results; other statements return their
  // summary text.
  if (const SelectResult* rows = r.rows()) return format_results(rows->rows, rows->columns, "table", 0);
  return r.text;
}

SelectResult query_database_parsed(const std::string& folder, const Statement& st, DatabaseCache* cache) {
  const auto* q = st.get_if<SelectQuery>();
  if (!q) throw invalid_argument("Only SELECT queries supported");
  // Through a cache, the rows may come in the columns the statement reads alone (as a table handle's do).
  std::shared_ptr<const DatabaseLoad> db = cache
                                               ? load_database_shared(folder, *cache, names_read_anywhere(*q))
                                               : std::make_shared<const DatabaseLoad>(load_database(folder));
  // Only a single-source query (no joins, or a FROM subquery) has its table checked here. A CTE
  // name counts as found, and a missing table is an invalid argument rather than an execution
  // error.
  if (q->from_subquery || q->joins.empty()) {
    const std::string& name = q->from_subquery ? (*q->from_subquery)->table : q->table;
    bool is_cte = std::any_of(q->ctes.begin(), q->ctes.end(), [&](const auto& c) { return c.name == name; });
    if (!is_cte && !db->tables.contains(name)) throw invalid_argument("Table '" + name + "' not found");
  }
  // Rows are partial only when a cache was used; the retry reloads through it with whole rows.
  return judged_over_whole_rows(
      db->partial, [&] { return run_select(*q, db->tables); },
      [&] { return run_select(*q, load_database_shared(folder, *cache)->tables); });
}

}  // namespace

ExecuteOutcome execute(const std::string& folder, const std::string& sql) {
  return execute_parsed(folder, sql, parse_query(sql));
}
ExecuteOutcome execute(const std::string& folder, const std::string& sql, const QueryParams& params) {
  return execute_parsed(folder, sql, parse_query(sql, params));
}

SelectResult query_table(Table& table, const SelectQuery& query) {
  return select_on_table(table, query, nullptr).select;
}

SelectResult query_table(Table& table, const std::string& sql, TableQueryCache* cache) {
  return query_table_parsed(table, parse_query(sql), cache);
}
SelectResult query_table(Table& table, const std::string& sql, const QueryParams& params,
                         TableQueryCache* cache) {
  return query_table_parsed(table, parse_query(sql, params), cache);
}

std::string execute_on_table(Table& table, const std::string& sql) {
  return execute_on_table_parsed(table, parse_query(sql));
}
std::string execute_on_table(Table& table, const std::string& sql, const QueryParams& params) {
  return execute_on_table_parsed(table, parse_query(sql, params));
}

ExecuteOutcome run_on_table(Table& table, const std::string& sql, const QueryParams& params,
                            TableQueryCache* cache) {
  Statement st = parse_query(sql, params);
  ExecuteOutcome out;
  out.result = execute_table_statement(table, st, handle_catalog(table, st), &out.findings, cache);
  // select_on_table leaves the kind unset, so it is set here from the statement for every kind.
  out.result.kind = statement_kind(st);
  return with_left_out(std::move(out), st, table);
}

ExecuteOutcome run_on_database(Database& db, const std::string& sql, const QueryParams& params) {
  Statement st = parse_query(sql, params);
  // Writes go through execute_parsed with this handle, so they reuse its table and cache. A SELECT
  // reads through the database cache, which may return rows holding only the columns it reads.
  if (!st.get_if<SelectQuery>()) return execute_parsed(db.folder(), sql, std::move(st), &db);
  ExecuteOutcome out;
  out.result.select = query_database_parsed(db.folder(), st, &db.cache());
  return out;
}

std::string_view statement_kind_name(StatementKind kind) {
  switch (kind) {
    case StatementKind::Select:
      return "SELECT";
    case StatementKind::Insert:
      return "INSERT";
    case StatementKind::Update:
      return "UPDATE";
    case StatementKind::Delete:
      return "DELETE";
    case StatementKind::Alter:
      return "ALTER";
    case StatementKind::CreateView:
      return "CREATE VIEW";
    case StatementKind::DropView:
      return "DROP VIEW";
  }
  // Reached only for a value outside the listed enumerators, giving an empty name.
  return "";
}

StatementKind statement_kind(const Statement& st) {
  if (st.get_if<SelectQuery>()) return StatementKind::Select;
  if (st.get_if<InsertQuery>()) return StatementKind::Insert;
  if (st.get_if<UpdateQuery>()) return StatementKind::Update;
  if (st.get_if<DeleteQuery>()) return StatementKind::Delete;
  if (st.get_if<Statement::CreateView>()) return StatementKind::CreateView;
  if (st.get_if<Statement::DropView>()) return StatementKind::DropView;
  // Alter is the fallback for whatever is not one of the six kinds checked above.
  return StatementKind::Alter;
}

SelectResult query_database(const std::string& folder, const std::string& sql) {
  return query_database_parsed(folder, parse_query(sql), nullptr);
}
SelectResult query_database(const std::string& folder, const std::string& sql, DatabaseCache* cache) {
  return query_database_parsed(folder, parse_query(sql), cache);
}
SelectResult query_database(const std::string& folder, const std::string& sql, const QueryParams& params,
                            DatabaseCache* cache) {
  return query_database_parsed(folder, parse_query(sql, params), cache);
}

std::function<bool(const Row&)> row_condition(const std::string& text, const Schema& schema,
                                             const std::vector<Row>& rows) {
  WhereClause parsed = parse_condition(text);
  // A row filter is resolved once against the given rows' columns and has no catalog in which to
  // run a subquery.
  if (has_subquery(parsed)) throw invalid_argument("A row filter cannot hold a subquery: use query() for that");
  // Shared pointers let copies of the returned function share one resolved condition and one
  // evaluation context.
  auto condition = std::make_shared<WhereClause>(
      resolve_condition(parsed, QuerySource{schema.table, table_columns(schema, rows), false, std::nullopt}));
  auto ctx = std::make_shared<EvalContext>();
  return [condition, ctx](const Row& row) { return evaluate(*condition, row, *ctx); };
}

DeleteRequest delete_statement(const std::string& table, const std::optional<std::string>& where,
                               DeleteMode mode) {
  // The request is built as SQL text and parsed back: table "t", where "x = 1" and Cascade give
  // "DELETE FROM t WHERE x = 1 CASCADE".
  std::string sql = "DELETE FROM " + table + (where ? " WHERE " + *where : "") +
                    (mode == DeleteMode::Cascade    ? " CASCADE"
                     : mode == DeleteMode::Restrict ? " RESTRICT"
                                                    : "");
  Statement st = parse_query(sql);
  const auto* del = st.get_if<DeleteQuery>();
  if (!del) throw invalid_argument("Not a DELETE statement");
  // The parsed table must equal the given one, so a table string carrying extra SQL fails.
  if (del->table != table) throw invalid_argument("Invalid table name '" + table + "'");
  // A condition ending in CASCADE or RESTRICT would change what the caller asked for.
  if (del->mode != mode) throw invalid_argument("Invalid condition '" + where.value_or("") + "'");
  return DeleteRequest{std::move(sql), *del};
}

CascadePlan plan_delete(const std::string& folder, const DeleteQuery& del) {
  // The plan comes from an unlocked load, so it shows what a delete would do at this moment only.
  DatabaseLoad db = load_database(folder);
  auto t = db.tables.find(del.table);
  if (t == db.tables.end()) throw invalid_argument("Table '" + del.table + "' not found");
  std::optional<WhereClause> where = del.where_clause;
  if (where) materialize_subqueries(*where, db.tables);
  std::vector<std::string> files = matching_records(t->second.rows, where, del.table, t->second.schema);
  if (del.mode == DeleteMode::Cascade) return build_cascade_plan(del.table, files, db.config, db.tables);
  if (del.mode == DeleteMode::Restrict) return build_restrict_plan(del.table, files, db.config, db.tables);
  // With the default mode, the plan lists the matched records alone, under the table's name.
  CascadePlan plan;
  for (const auto& f : files) plan.primary_deletes.emplace_back(del.table, f);
  return plan;
}

std::optional<CascadePlan> plan_write(const std::string& folder, const std::string& sql) {
  Statement st = parse_query(sql);
  const auto* upd = st.get_if<UpdateQuery>();
  const auto* del = st.get_if<DeleteQuery>();
  // Only UPDATE and DELETE statements yield a plan; any other statement gives the empty optional.
  if (!upd && !del) return std::nullopt;
  bool is_db = is_database_dir(folder);
  if (del && del->mode != DeleteMode::Default) {
    if (!is_db) throw execution_error("CASCADE/RESTRICT requires a database directory");
    return plan_delete(folder, *del);
  }
  // A plain UPDATE or DELETE writes the table folder named like its table, as execute_write does.
  const std::string& target = write_target(st);
  const std::optional<WhereClause>& condition = upd ? upd->where_clause : del->where_clause;
  std::optional<WhereClause> where;
  std::string table_folder = folder;
  if (is_db) {
    refuse_view(load_database_config(folder), target);
    check_table_name(target);
    table_folder = join_path(folder, target);
    where = with_subqueries_run(condition, [&] { return load_database(folder).tables; });
  }
  Table table(table_folder);
  if (!is_db) {
    check_handle_names(table, {target});
    where = with_subqueries_run(condition, handle_catalog(table, st));
  }
  // The rows are read again after the subqueries ran; the load's findings are not part of the
  // plan.
  auto [rows, findings] = table.load();
  CascadePlan plan;
  // Both UPDATE and DELETE list their matched files as primary deletes, under the schema's table
  // name.
  for (auto& f : matching_records(rows, where, target, table.schema()))
    plan.primary_deletes.emplace_back(table.schema().table, std::move(f));
  return plan;
}

}  // namespace vesk
