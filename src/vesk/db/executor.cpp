#include "vesk/db/executor.hpp"

#include <fmt/format.h>

#include "vesk/db/database.hpp"
#include "vesk/db/database_config.hpp"
#include "vesk/db/database_load.hpp"
#include "vesk/db/multi_table.hpp"
#include "vesk/db/views.hpp"
#include "vesk/query/format.hpp"
#include "vesk/query/runner.hpp"
#include "vesk/sql/parser.hpp"
#include "vesk/table/loader.hpp"
#include "vesk/util/error.hpp"
#include "vesk/util/fs.hpp"
#include "vesk/util/text.hpp"

namespace vesk {

using namespace sql;

namespace {

Error execution_error(std::string msg) {
  return Error(ErrorKind::QueryExecution, std::move(msg));
}

const LoadedTable& table_named(const TableMap& tables, const std::string& name) {
  auto it = tables.find(name);
  if (it == tables.end()) throw execution_error(fmt::format("table '{}' not found in database", name));
  return it->second;
}

// The literal of an INSERT or UPDATE as a value; text for a "string[]" column is split at commas.
Value literal_to_value(const SqlValue& literal, const std::string& column, const Schema& schema) {
  if (const std::string* s = literal.get_if<std::string>()) {
    const FieldDef* def = schema.frontmatter.get(column);
    if (def && def->field_type == FieldType::StringArray) {
      List items;
      size_t start = 0;
      while (true) {
        size_t comma = s->find(',', start);
        items.emplace_back(trim(std::string_view(*s).substr(
            start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      return Value(std::move(items));
    }
    return Value(*s);
  }
  if (const auto* items = literal.get_if<SqlValue::List>()) {
    List out;
    for (const auto& item : *items)
      if (const std::string* s = item.get_if<std::string>()) out.push_back(*s);
    return Value(std::move(out));
  }
  return sql_literal_value(literal);
}

const std::string& write_target(const Statement& st) {
  if (const auto* q = st.get_if<InsertQuery>()) return q->table;
  if (const auto* q = st.get_if<UpdateQuery>()) return q->table;
  if (const auto* q = st.get_if<DeleteQuery>()) return q->table;
  if (const auto* q = st.get_if<AlterRenameFieldQuery>()) return q->table;
  if (const auto* q = st.get_if<AlterDropFieldQuery>()) return q->table;
  return st.get_if<AlterMergeFieldsQuery>()->table;
}

void refuse_view(const DatabaseConfig& config, const std::string& table) {
  for (const auto& v : config.views)
    if (v.name == table)
      throw execution_error(fmt::format("Cannot write to view '{}' \u2014 views are read-only", table));
}

std::string execute_table_statement(Table& table, const Statement& st) {
  const Schema& schema = table.schema();
  if (const auto* q = st.get_if<SelectQuery>()) {
    auto loaded = table.load();
    check_columns(*q, schema, loaded.first);
    SelectResult r = execute_query(*q, loaded.first, schema);
    return format_results(r.rows, r.columns, "table", 0);
  }
  if (const auto* ins = st.get_if<InsertQuery>()) {
    Row data;
    for (size_t i = 0; i < std::min(ins->columns.size(), ins->values.size()); ++i)
      data.set(ins->columns[i], literal_to_value(ins->values[i], ins->columns[i], schema));
    std::string path = table.insert(data, std::nullopt, std::nullopt, false);
    return fmt::format("INSERT 1 ({})", file_name(path));
  }
  // The rows are matched under the table lock that the change then holds, so a concurrent writer's change
  // never falls between the match and the write.
  if (const auto* upd = st.get_if<UpdateQuery>()) {
    Row fields;
    for (const auto& [column, literal] : upd->assignments)
      fields.set(column, literal_to_value(literal, column, schema));
    return table.update_where(
        [&](const std::vector<Row>& rows) { return matching_paths(rows, upd->where_clause); }, fields);
  }
  if (const auto* del = st.get_if<DeleteQuery>()) {
    return table.delete_where(
        [&](const std::vector<Row>& rows) { return matching_paths(rows, del->where_clause); });
  }
  if (const auto* r = st.get_if<AlterRenameFieldQuery>()) {
    size_t n = table.rename_field(r->old_name, r->new_name);
    return fmt::format("ALTER TABLE \u2014 renamed '{}' to '{}' in {} files", r->old_name, r->new_name, n);
  }
  if (const auto* d = st.get_if<AlterDropFieldQuery>()) {
    size_t n = table.drop_field(d->field_name);
    return fmt::format("ALTER TABLE \u2014 dropped '{}' from {} files", d->field_name, n);
  }
  if (const auto* m = st.get_if<AlterMergeFieldsQuery>()) {
    size_t n = table.merge_fields(m->sources, m->into);
    std::vector<std::string> quoted;
    for (const auto& s : m->sources) quoted.push_back("'" + s + "'");
    return fmt::format("ALTER TABLE \u2014 merged {} into '{}' in {} files", join(quoted, ", "), m->into, n);
  }
  throw execution_error("CREATE VIEW and DROP VIEW require a database directory, not a single table");
}

ExecuteOutcome execute_select(const std::string& folder, bool is_db, const SelectQuery& query) {
  if (!query.ctes.empty() && !is_db) throw execution_error("CTEs (WITH) require a database directory");
  if (is_db || needs_catalog(query)) {
    DatabaseLoad db = load_database(folder);
    SelectResult r = run_select(query, db.tables);
    return {QueryResult{std::move(r)}, std::move(db.findings)};
  }
  TableLoad t = load_table(folder);
  check_columns(query, t.schema, t.rows);
  return {QueryResult{execute_query(query, t.rows, t.schema)}, std::move(t.findings)};
}

ExecuteOutcome execute_write(const std::string& folder, bool is_db, const Statement& st) {
  std::string table_folder = folder;
  if (is_db) {
    const std::string& target = write_target(st);
    refuse_view(load_database_config(folder), target);
    check_table_name(target);
    table_folder = join_path(folder, target);
  }
  Table table(table_folder);
  return {QueryResult{execute_table_statement(table, st)}, {}};
}

ExecuteOutcome execute_fk_delete(const std::string& folder, bool is_db, const DeleteQuery& del) {
  if (!is_db) throw execution_error("CASCADE/RESTRICT requires a database directory");
  refuse_view(load_database_config(folder), del.table);
  // Matched and planned under the locks the deletes then hold, so the references followed are the ones
  // on disk when the change runs.
  DatabaseLocks locks = lock_database(folder);
  DatabaseLoad db = load_database(folder, true);
  std::vector<std::string> files = matching_paths(table_named(db.tables, del.table).rows, del.where_clause);
  if (del.mode == DeleteMode::Cascade) {
    CascadePlan plan = build_cascade_plan(del.table, files, db.config, db.tables);
    return {QueryResult{execute_cascade_plan_locked(folder, plan)}, std::move(db.findings)};
  }
  CascadePlan plan = build_restrict_plan(del.table, files, db.config, db.tables);
  if (!plan.violations.empty())
    throw execution_error(fmt::format("RESTRICT: cannot delete \u2014 {} dependent references:\n  {}",
                                      plan.violations.size(), join(plan.violations, "\n  ")));
  check_table_name(del.table);
  plan.violations.clear();
  return {QueryResult{execute_cascade_plan_locked(folder, plan, "DELETE")}, std::move(db.findings)};
}

ExecuteOutcome create_view(const std::string& folder, bool is_db, const std::string& sql,
                           const Statement::CreateView& cv) {
  if (!is_db) throw execution_error("CREATE VIEW requires a database directory");
  // The config is rewritten under the database folder's lock, as every change of that folder is.
  TableLock lock = lock_for_writing(folder);
  DatabaseConfig config = load_database_config(folder);
  DatabaseLoad db = load_database(folder);
  if (db.tables.contains(cv.view_name))
    throw execution_error(fmt::format("Name '{}' already exists as a table or view", cv.view_name));
  for (const auto& v : config.views)
    if (v.name == cv.view_name) throw execution_error(fmt::format("View '{}' already exists", cv.view_name));
  ViewDef view = view_definition(cv, sql);
  try {
    materialize_view(view, db.tables);
  } catch (const Error& e) {
    throw execution_error(fmt::format("View query failed validation: {}", e.what()));
  }
  config.views.push_back(std::move(view));
  save_database_config(folder, config);
  return {QueryResult{fmt::format("View '{}' created", cv.view_name)}, {}};
}

ExecuteOutcome drop_view(const std::string& folder, bool is_db, const Statement::DropView& dv) {
  if (!is_db) throw execution_error("DROP VIEW requires a database directory");
  TableLock lock = lock_for_writing(folder);
  DatabaseConfig config = load_database_config(folder);
  size_t before = config.views.size();
  std::erase_if(config.views, [&](const ViewDef& v) { return v.name == dv.view_name; });
  if (config.views.size() == before)
    throw execution_error(fmt::format("View '{}' does not exist", dv.view_name));
  save_database_config(folder, config);
  return {QueryResult{fmt::format("View '{}' dropped", dv.view_name)}, {}};
}

Error invalid_argument(std::string msg) {
  return Error(ErrorKind::InvalidArgument, std::move(msg));
}

ExecuteOutcome execute_parsed(const std::string& folder, const std::string& sql, Statement st) {
  bool is_db = is_database_dir(folder);
  if (const auto* q = st.get_if<SelectQuery>()) return execute_select(folder, is_db, *q);
  if (const auto* d = st.get_if<DeleteQuery>(); d && d->mode != DeleteMode::Default)
    return execute_fk_delete(folder, is_db, *d);
  if (const auto* cv = st.get_if<Statement::CreateView>()) return create_view(folder, is_db, sql, *cv);
  if (const auto* dv = st.get_if<Statement::DropView>()) return drop_view(folder, is_db, *dv);
  return execute_write(folder, is_db, st);
}

SelectResult query_table_parsed(Table& table, const Statement& st) {
  const auto* q = st.get_if<SelectQuery>();
  if (!q) throw Error(ErrorKind::QueryParse, "Only SELECT queries supported");
  auto loaded = table.load();
  check_columns(*q, table.schema(), loaded.first);
  return execute_query(*q, loaded.first, table.schema());
}

SelectResult query_database_parsed(const std::string& folder, const Statement& st, DatabaseCache* cache) {
  const auto* q = st.get_if<SelectQuery>();
  if (!q) throw invalid_argument("Only SELECT queries supported");
  DatabaseLoad db = cache ? load_database(folder, *cache) : load_database(folder);
  if (q->from_subquery || q->joins.empty()) {
    const std::string& name = q->from_subquery ? (*q->from_subquery)->table : q->table;
    bool is_cte = std::any_of(q->ctes.begin(), q->ctes.end(), [&](const auto& c) { return c.name == name; });
    if (!is_cte && !db.tables.contains(name)) throw invalid_argument("Table '" + name + "' not found");
  }
  return run_select(*q, db.tables);
}

}  // namespace

ExecuteOutcome execute(const std::string& folder, const std::string& sql) {
  return execute_parsed(folder, sql, parse_query(sql));
}
ExecuteOutcome execute(const std::string& folder, const std::string& sql, const QueryParams& params) {
  return execute_parsed(folder, sql, parse_query(sql, params));
}

SelectResult query_table(Table& table, const std::string& sql) {
  return query_table_parsed(table, parse_query(sql));
}
SelectResult query_table(Table& table, const std::string& sql, const QueryParams& params) {
  return query_table_parsed(table, parse_query(sql, params));
}

std::string execute_on_table(Table& table, const std::string& sql) {
  return execute_table_statement(table, parse_query(sql));
}
std::string execute_on_table(Table& table, const std::string& sql, const QueryParams& params) {
  return execute_table_statement(table, parse_query(sql, params));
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

DeleteRequest delete_statement(const std::string& table, const std::optional<std::string>& where,
                               DeleteMode mode) {
  std::string sql = "DELETE FROM " + table + (where ? " WHERE " + *where : "") +
                    (mode == DeleteMode::Cascade    ? " CASCADE"
                     : mode == DeleteMode::Restrict ? " RESTRICT"
                                                    : "");
  Statement st = parse_query(sql);
  const auto* del = st.get_if<DeleteQuery>();
  if (!del) throw invalid_argument("Not a DELETE statement");
  if (del->table != table) throw invalid_argument("Invalid table name '" + table + "'");
  return DeleteRequest{std::move(sql), *del};
}

CascadePlan plan_delete(const std::string& folder, const DeleteQuery& del) {
  DatabaseLoad db = load_database(folder);
  auto t = db.tables.find(del.table);
  if (t == db.tables.end()) throw invalid_argument("Table '" + del.table + "' not found");
  std::vector<std::string> files = matching_paths(t->second.rows, del.where_clause);
  if (del.mode == DeleteMode::Cascade) return build_cascade_plan(del.table, files, db.config, db.tables);
  if (del.mode == DeleteMode::Restrict) return build_restrict_plan(del.table, files, db.config, db.tables);
  CascadePlan plan;
  for (const auto& f : files) plan.primary_deletes.emplace_back(del.table, f);
  return plan;
}

std::optional<CascadePlan> plan_write(const std::string& folder, const std::string& sql) {
  Statement st = parse_query(sql);
  const auto* upd = st.get_if<UpdateQuery>();
  const auto* del = st.get_if<DeleteQuery>();
  if (!upd && !del) return std::nullopt;
  bool is_db = is_database_dir(folder);
  if (del && del->mode != DeleteMode::Default) {
    if (!is_db) throw execution_error("CASCADE/RESTRICT requires a database directory");
    return plan_delete(folder, *del);
  }
  // A plain UPDATE or DELETE writes the table folder named like its table, as execute_write does.
  std::string table_folder = folder;
  const std::string& target = write_target(st);
  if (is_db) {
    refuse_view(load_database_config(folder), target);
    check_table_name(target);
    table_folder = join_path(folder, target);
  }
  TableLoad t = load_table(table_folder);
  CascadePlan plan;
  for (auto& f : matching_paths(t.rows, upd ? upd->where_clause : del->where_clause))
    plan.primary_deletes.emplace_back(t.schema.table, std::move(f));
  return plan;
}

}  // namespace vesk
