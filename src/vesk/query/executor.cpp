/*
 * Runs one SQL statement against a folder that is either a single table or a database directory.
 * execute parses the text and dispatches on the statement kind: SELECTs, CASCADE/RESTRICT deletes,
 * CREATE and DROP VIEW, and every other write, which goes to the target table's Table. A SELECT
 * that needs more than one folder's rows loads the whole database. Its CTEs are added to the
 * loaded table map in order, and its subqueries are replaced by literals on a copy of the query
 * before the main query runs.
 */
#include "vesk/query/executor.hpp"

#include <fmt/format.h>

#include "vesk/database_config.hpp"
#include "vesk/error.hpp"
#include "vesk/loader.hpp"
#include "vesk/query/eval.hpp"
#include "vesk/sql/parser.hpp"
#include "vesk/util/fs.hpp"
#include "vesk/util/text.hpp"
#include "vesk/write/cascade.hpp"
#include "vesk/write/database.hpp"
#include "vesk/write/table.hpp"

namespace vesk {

using namespace sql;

namespace {

Error execution_error(std::string msg) {
  return Error(ErrorKind::QueryExecution, std::move(msg));
}

// Throws instead of giving empty rows, so a misspelled table or an unknown CTE name is reported as
// an error.
const std::vector<Row>& table_rows(const TableMap& tables, const std::string& name) {
  auto it = tables.find(name);
  if (it == tables.end()) throw execution_error(fmt::format("table '{}' not found in database", name));
  return it->second.rows;
}

// A result value as a query literal: dates, lists and dicts have no literal form.
SqlValue value_to_literal(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::String:
      return SqlValue{*v.get_if<std::string>()};
    case Value::Kind::Int:
      return SqlValue{*v.get_if<int64_t>()};
    case Value::Kind::Float:
      return SqlValue{*v.get_if<double>()};
    case Value::Kind::Bool:
      // A Bool is carried as the integer 1 or 0, so true becomes 1.
      return SqlValue{int64_t{*v.get_if<bool>() ? 1 : 0}};
    default:
      return SqlValue{SqlValue::Null{}};
  }
}

// The first row's value of a scalar subquery (its first column), or NULL without rows.
SqlValue scalar_result(const SelectResult& r) {
  // Only the first column of the first row counts; further rows are ignored, and a missing cell
  // reads as NULL.
  if (r.rows.empty() || r.columns.empty()) return SqlValue{SqlValue::Null{}};
  const Value* v = r.rows.front().get(r.columns.front());
  return v ? value_to_literal(*v) : SqlValue{SqlValue::Null{}};
}

Expr literal_expr(SqlValue v) {
  return Expr{Expr::Literal{std::move(v)}};
}

// Any statement not matched by the checks above is taken to be an AlterMergeFieldsQuery.
const std::string& write_target(const Statement& st) {
  if (const auto* q = st.get_if<InsertQuery>()) return q->table;
  if (const auto* q = st.get_if<UpdateQuery>()) return q->table;
  if (const auto* q = st.get_if<DeleteQuery>()) return q->table;
  if (const auto* q = st.get_if<AlterRenameFieldQuery>()) return q->table;
  if (const auto* q = st.get_if<AlterDropFieldQuery>()) return q->table;
  return st.get_if<AlterMergeFieldsQuery>()->table;
}

// Views exist only in the database config, so a write naming one is refused before any table
// folder is opened.
void refuse_view(const DatabaseConfig& config, const std::string& table) {
  for (const auto& v : config.views)
    if (v.name == table)
      throw execution_error(fmt::format("Cannot write to view '{}' \u2014 views are read-only", table));
}

ExecuteOutcome execute_select(const std::string& folder, bool is_db, const SelectQuery& query) {
  // Subqueries can sit in the WHERE clause, in plain select expressions, or in aggregate
  // arguments; all three are scanned.
  bool has_with = !query.ctes.empty();
  bool has_sub = query.where_clause && where_has_subquery(*query.where_clause);
  for (const auto& item : query.columns.items()) {
    if (const auto* e = item.get_if<SelectExpr::Expr>()) has_sub = has_sub || expr_has_subquery(e->expr);
    if (const auto* a = item.get_if<SelectExpr::Aggregate>())
      has_sub = has_sub || (a->arg_expr && expr_has_subquery(*a->arg_expr));
  }
  if (has_with && !is_db) throw execution_error("CTEs (WITH) require a database directory");
  // Any of these needs tables other than the folder itself, so the whole database is loaded.
  // Otherwise the folder is read as one table and the query runs straight over its rows.
  if (is_db || has_with || has_sub || query.from_subquery || !query.joins.empty()) {
    DatabaseLoad db = load_database(folder);
    SelectResult r = run_database_select(query, db.tables);
    return {QueryResult{std::move(r)}, std::move(db.findings)};
  }
  TableLoad t = load_table(folder);
  return {QueryResult{execute_query(query, t.rows)}, std::move(t.findings)};
}

ExecuteOutcome execute_write(const std::string& folder, bool is_db, const std::string& sql,
                             const Statement& st) {
  // In a table folder the folder itself is the target; in a database it is the named table's
  // subfolder, reached only after the view and name checks.
  std::string table_folder = folder;
  if (is_db) {
    const std::string& target = write_target(st);
    refuse_view(load_database_config(folder), target);
    check_table_name(target);
    table_folder = join_path(folder, target);
  }
  Table table(table_folder);
  // The Table parses the raw SQL text again, and this path reports no load findings.
  return {QueryResult{table.execute_sql(sql)}, {}};
}

ExecuteOutcome execute_fk_delete(const std::string& folder, bool is_db, const DeleteQuery& del) {
  if (!is_db) throw execution_error("CASCADE/RESTRICT requires a database directory");
  refuse_view(load_database_config(folder), del.table);
  DatabaseLoad db = load_database(folder);
  const std::vector<Row>& rows = table_rows(db.tables, del.table);
  std::vector<std::string> files;
  EvalContext ctx;
  // Each row matching the WHERE clause (every row when there is none) is identified by its string
  // path; a row without one is left out of both the plan and the delete.
  for (const auto& row : rows) {
    if (del.where_clause && !evaluate(*del.where_clause, row, ctx)) continue;
    const Value* p = row.get("path");
    if (const std::string* s = p ? p->get_if<std::string>() : nullptr) files.push_back(*s);
  }
  // CASCADE hands the whole plan, dependents included, to execute_cascade_plan, which works across
  // the database folder.
  if (del.mode == DeleteMode::Cascade) {
    CascadePlan plan = build_cascade_plan(del.table, files, db.config, db.tables);
    return {QueryResult{execute_cascade_plan(folder, plan)}, std::move(db.findings)};
  }
  // RESTRICT aborts the whole delete if any dependent reference exists, listing each one; only
  // when there are none are the matched files removed from this one table.
  CascadePlan plan = build_restrict_plan(del.table, files, db.config, db.tables);
  if (!plan.violations.empty())
    throw execution_error(fmt::format("RESTRICT: cannot delete \u2014 {} dependent references:\n  {}",
                                      plan.violations.size(), join(plan.violations, "\n  ")));
  check_table_name(del.table);
  Table table(join_path(folder, del.table));
  return {QueryResult{table.exec_delete_matched(files)}, std::move(db.findings)};
}

ExecuteOutcome create_view(const std::string& folder, bool is_db, const std::string& sql,
                           const Statement::CreateView& cv) {
  if (!is_db) throw execution_error("CREATE VIEW requires a database directory");
  DatabaseConfig config = load_database_config(folder);
  DatabaseLoad db = load_database(folder);
  // A name already taken by a table, or by a view that load_database has already materialized, is
  // refused before the config check below.
  if (db.tables.contains(cv.view_name))
    throw execution_error(fmt::format("Name '{}' already exists as a table or view", cv.view_name));
  for (const auto& v : config.views)
    if (v.name == cv.view_name) throw execution_error(fmt::format("View '{}' already exists", cv.view_name));
  // The text after AS is what is stored, not the parsed statement, so the view query is parsed
  // again whenever it is used.
  ViewDef view{cv.view_name, extract_view_query(sql)};
  DatabaseLoad fresh = load_database(folder);
  // The view is run once against a fresh load before it is saved, so a failing query is reported
  // as a validation error and the config is left unwritten.
  try {
    materialize_view(view, fresh.tables);
  } catch (const Error& e) {
    throw execution_error(fmt::format("View query failed validation: {}", e.what()));
  }
  config.views.push_back(std::move(view));
  save_database_config(folder, config);
  return {QueryResult{fmt::format("View '{}' created", cv.view_name)}, {}};
}

ExecuteOutcome drop_view(const std::string& folder, bool is_db, const Statement::DropView& dv) {
  if (!is_db) throw execution_error("DROP VIEW requires a database directory");
  DatabaseConfig config = load_database_config(folder);
  size_t before = config.views.size();
  // Removes every view with that name; if nothing was removed, the view did not exist and the
  // config is not saved.
  std::erase_if(config.views, [&](const ViewDef& v) { return v.name == dv.view_name; });
  if (config.views.size() == before)
    throw execution_error(fmt::format("View '{}' does not exist", dv.view_name));
  save_database_config(folder, config);
  return {QueryResult{fmt::format("View '{}' dropped", dv.view_name)}, {}};
}

}  // namespace

// Only these four node kinds are searched. Any other kind counts as holding no subquery, and its
// children are not visited.
bool expr_has_subquery(const Expr& e) {
  if (e.get_if<Expr::Subquery>()) return true;
  if (const auto* b = e.get_if<Expr::BinaryOp>())
    return expr_has_subquery(*b->left) || expr_has_subquery(*b->right);
  if (const auto* u = e.get_if<Expr::UnaryMinus>()) return expr_has_subquery(*u->operand);
  if (const auto* c = e.get_if<Expr::Case>()) {
    for (const auto& w : c->whens)
      if (where_has_subquery(*w.condition) || expr_has_subquery(*w.result)) return true;
    return c->else_expr && expr_has_subquery(**c->else_expr);
  }
  return false;
}

bool where_has_subquery(const WhereClause& w) {
  if (const auto* b = w.get_if<BoolOp>())
    return where_has_subquery(*b->left) || where_has_subquery(*b->right);
  // Every node that is not a BoolOp is taken to be a Comparison.
  const auto& c = *w.get_if<Comparison>();
  return (c.left_expr && expr_has_subquery(*c.left_expr)) ||
         (c.right_expr && expr_has_subquery(*c.right_expr));
}

SelectResult materialize_cte(const SelectQuery& query, const TableMap& tables) {
  // A FROM subquery is resolved one level deep: the inner query reads its table from the map, and
  // the outer query runs over the inner result's rows.
  if (query.from_subquery) {
    const SelectQuery& nested = **query.from_subquery;
    SelectResult inner = execute_query(nested, table_rows(tables, nested.table));
    return execute_inner(query, inner.rows, nullptr);
  }
  if (!query.joins.empty()) return execute_join_query(query, tables);
  return execute_query(query, table_rows(tables, query.table));
}

void materialize_in_expr(Expr& e, const TableMap& tables) {
  if (auto* s = std::get_if<Expr::Subquery>(&e.node)) {
    // The subquery node is replaced in place by the literal of its scalar result, so later
    // evaluation never reaches a subquery.
    e = literal_expr(scalar_result(materialize_cte(*s->query, tables)));
  } else if (auto* b = std::get_if<Expr::BinaryOp>(&e.node)) {
    materialize_in_expr(*b->left, tables);
    materialize_in_expr(*b->right, tables);
  } else if (auto* u = std::get_if<Expr::UnaryMinus>(&e.node)) {
    materialize_in_expr(*u->operand, tables);
  } else if (auto* c = std::get_if<Expr::Case>(&e.node)) {
    for (auto& w : c->whens) {
      materialize_in_where(*w.condition, tables);
      materialize_in_expr(*w.result, tables);
    }
    if (c->else_expr) materialize_in_expr(**c->else_expr, tables);
  }
}

void materialize_in_where(WhereClause& w, const TableMap& tables) {
  if (auto* b = std::get_if<BoolOp>(&w.node)) {
    materialize_in_where(*b->left, tables);
    materialize_in_where(*b->right, tables);
    return;
  }
  auto& c = std::get<Comparison>(w.node);
  if (c.left_expr) materialize_in_expr(*c.left_expr, tables);
  if (!c.right_expr) return;
  if (const auto* s = c.right_expr->get_if<Expr::Subquery>()) {
    SelectResult r = materialize_cte(*s->query, tables);
    // IN takes every result row's first-column value as its list, moved into c.value with
    // right_expr cleared. For example, IN (SELECT id FROM t) with ids 3 and 5 becomes IN (3, 5).
    // Other operators take the scalar result.
    if (c.op == CompareOp::In) {
      SqlValue::List items;
      for (const auto& row : r.rows) {
        // With several result columns one of them is used; the first is as good as any.
        const Value* v = r.columns.empty() ? nullptr : row.get(r.columns.front());
        items.push_back(v ? value_to_literal(*v) : SqlValue{SqlValue::Null{}});
      }
      c.value = SqlValue{std::move(items)};
      c.right_expr.reset();
    } else {
      c.right_expr = literal_expr(scalar_result(r));
    }
    return;
  }
  materialize_in_expr(*c.right_expr, tables);
}

void materialize_subqueries(SelectQuery& query, const TableMap& tables) {
  if (query.where_clause) materialize_in_where(*query.where_clause, tables);
  // Only a named column list can hold expressions; other column lists have nothing to replace.
  if (auto* named = std::get_if<ColumnList::Named>(&query.columns.node)) {
    for (auto& item : named->items) {
      if (auto* e = std::get_if<SelectExpr::Expr>(&item.node)) materialize_in_expr(e->expr, tables);
      if (auto* a = std::get_if<SelectExpr::Aggregate>(&item.node); a && a->arg_expr)
        materialize_in_expr(*a->arg_expr, tables);
    }
  }
}

void add_ctes(const SelectQuery& query, TableMap& tables) {
  // CTEs are materialized in declaration order into the same map, so each one can read earlier
  // ones. A CTE named like a table replaces that table for the rest of the query.
  for (const auto& cte : query.ctes) {
    SelectResult r = materialize_cte(*cte.query, tables);
    Schema schema = build_view_schema(cte.name, r.columns, r.rows);
    tables[cte.name] = LoadedTable{std::move(schema), std::move(r.rows)};
  }
}

SelectResult run_database_select(const SelectQuery& query, TableMap& tables) {
  add_ctes(query, tables);
  return run_main_select(query, tables);
}

SelectResult run_main_select(const SelectQuery& query, const TableMap& tables) {
  // Works on a copy, so the caller's query keeps its subqueries.
  SelectQuery q = query;
  materialize_subqueries(q, tables);
  // The rows passed in are those of the table the FROM subquery names.
  if (q.from_subquery) return execute_query(q, table_rows(tables, (*q.from_subquery)->table));
  if (!q.joins.empty()) return execute_join_query(q, tables);
  return execute_query(q, table_rows(tables, q.table));
}

std::string extract_view_query(const std::string& sql) {
  // An ASCII-uppercased copy keeps every byte at the same offset, so positions found in it index
  // the original text too.
  std::string upper = sql;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // Each " AS " is tried in turn, and the first followed by SELECT (after leading whitespace)
  // wins. For "CREATE VIEW v AS select a AS b FROM t", the first match gives "select a AS b FROM
  // t". Spaces are needed on both sides of AS.
  for (size_t at = upper.find(" AS "); at != std::string::npos; at = upper.find(" AS ", at + 1)) {
    std::string_view rest = trim_start(std::string_view(sql).substr(at + 4));
    // The uppercase view of the rest is taken from the end, since rest runs to the end of sql and
    // both strings have the same length.
    std::string_view rest_upper = std::string_view(upper).substr(upper.size() - rest.size());
    if (rest_upper.starts_with("SELECT")) return std::string(rest);
  }
  throw execution_error("CREATE VIEW must contain AS clause followed by SELECT");
}

ExecuteOutcome execute(const std::string& folder, const std::string& sql) {
  Statement st = parse_query(sql);
  bool is_db = is_database_dir(folder);
  if (const auto* q = st.get_if<SelectQuery>()) return execute_select(folder, is_db, *q);
  // Only a DELETE with CASCADE or RESTRICT goes the cross-table way; a plain DELETE falls through
  // to the single-table write below.
  if (const auto* d = st.get_if<DeleteQuery>(); d && d->mode != DeleteMode::Default)
    return execute_fk_delete(folder, is_db, *d);
  if (const auto* cv = st.get_if<Statement::CreateView>()) return create_view(folder, is_db, sql, *cv);
  if (const auto* dv = st.get_if<Statement::DropView>()) return drop_view(folder, is_db, *dv);
  return execute_write(folder, is_db, sql, st);
}

}  // namespace vesk
