#include "vesk/query/runner.hpp"

#include <fmt/format.h>

#include "vesk/query/eval.hpp"
#include "vesk/query/join.hpp"
#include "vesk/util/error.hpp"

namespace vesk {

using namespace sql;

namespace {

const std::vector<Row>& table_rows(const TableMap& tables, const std::string& name) {
  auto it = tables.find(name);
  if (it == tables.end())
    throw Error(ErrorKind::QueryExecution, fmt::format("table '{}' not found in database", name));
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
      return SqlValue{int64_t{*v.get_if<bool>() ? 1 : 0}};
    default:
      return SqlValue{SqlValue::Null{}};
  }
}

// The first row's value of a scalar subquery (its first column), or NULL without rows.
SqlValue scalar_result(const SelectResult& r) {
  if (r.rows.empty() || r.columns.empty()) return SqlValue{SqlValue::Null{}};
  const Value* v = r.rows.front().get(r.columns.front());
  return v ? value_to_literal(*v) : SqlValue{SqlValue::Null{}};
}

Expr literal_expr(SqlValue v) {
  return Expr{Expr::Literal{std::move(v)}};
}

bool where_has_subquery(const WhereClause& w);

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
  const auto& c = *w.get_if<Comparison>();
  return (c.left_expr && expr_has_subquery(*c.left_expr)) ||
         (c.right_expr && expr_has_subquery(*c.right_expr));
}

void materialize_in_where(WhereClause& w, const TableMap& tables);
SelectResult run_nested(const SelectQuery& query, const TableMap& tables);

void materialize_in_expr(Expr& e, const TableMap& tables) {
  if (auto* s = std::get_if<Expr::Subquery>(&e.node)) {
    e = literal_expr(scalar_result(run_nested(*s->query, tables)));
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
    SelectResult r = run_nested(*s->query, tables);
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
  if (auto* named = std::get_if<ColumnList::Named>(&query.columns.node)) {
    for (auto& item : named->items) {
      if (auto* e = std::get_if<SelectExpr::Expr>(&item.node)) materialize_in_expr(e->expr, tables);
      if (auto* a = std::get_if<SelectExpr::Aggregate>(&item.node); a && a->arg_expr)
        materialize_in_expr(*a->arg_expr, tables);
    }
  }
}

// FROM read in the one place it is chosen: a subquery over its table, joins, or the table itself.
SelectResult select_from(const SelectQuery& query, const TableMap& tables) {
  if (query.from_subquery) return execute_query(query, table_rows(tables, (*query.from_subquery)->table));
  if (!query.joins.empty()) return execute_join_query(query, tables);
  return execute_query(query, table_rows(tables, query.table));
}

// A subquery or WITH item: its own subqueries first, so a condition at any depth sees real values.
SelectResult run_nested(const SelectQuery& query, const TableMap& tables) {
  SelectQuery q = query;
  materialize_subqueries(q, tables);
  return select_from(q, tables);
}

}  // namespace

SelectResult run_select(const SelectQuery& query, TableMap& tables) {
  for (const auto& cte : query.ctes) {
    SelectResult r = run_nested(*cte.query, tables);
    Schema schema = build_view_schema(cte.name, r.columns, r.rows);
    tables[cte.name] = LoadedTable{std::move(schema), std::move(r.rows)};
  }
  return run_nested(query, tables);
}

SelectResult run_select(const SelectQuery& query, const TableMap& tables) {
  if (query.ctes.empty()) return run_nested(query, tables);
  TableMap scope = tables;
  return run_select(query, scope);
}

bool needs_catalog(const SelectQuery& query) {
  bool has_sub = query.where_clause && where_has_subquery(*query.where_clause);
  for (const auto& item : query.columns.items()) {
    if (const auto* e = item.get_if<SelectExpr::Expr>()) has_sub = has_sub || expr_has_subquery(e->expr);
    if (const auto* a = item.get_if<SelectExpr::Aggregate>())
      has_sub = has_sub || (a->arg_expr && expr_has_subquery(*a->arg_expr));
  }
  return has_sub || !query.ctes.empty() || query.from_subquery || !query.joins.empty();
}

std::vector<std::string> matching_paths(const std::vector<Row>& rows, const std::optional<WhereClause>& where) {
  std::vector<std::string> files;
  EvalContext ctx;
  for (const auto& row : rows) {
    if (where && !evaluate(*where, row, ctx)) continue;
    const Value* p = row.get("path");
    if (const std::string* s = p ? p->get_if<std::string>() : nullptr) files.push_back(*s);
  }
  return files;
}

Schema build_view_schema(const std::string& name, const std::vector<std::string>& columns,
                         const std::vector<Row>& rows) {
  Schema schema;
  schema.table = name;
  schema.primary_key = "path";
  schema.h1_required = false;
  schema.rules = Rules{false, false, false, false};
  for (const std::string& column : columns) {
    if (column == "h1" || column == "path" || column == "created" || column == "modified") continue;
    FieldType type = FieldType::String;
    for (const Row& row : rows) {
      const Value* v = row.get(column);
      if (!v) continue;
      switch (v->kind()) {
        case Value::Kind::Int:
          type = FieldType::Int;
          break;
        case Value::Kind::Float:
          type = FieldType::Float;
          break;
        case Value::Kind::Bool:
          type = FieldType::Bool;
          break;
        case Value::Kind::Date:
          type = FieldType::Date;
          break;
        case Value::Kind::DateTime:
          type = FieldType::DateTime;
          break;
        case Value::Kind::List:
          type = FieldType::StringArray;
          break;
        case Value::Kind::Dict:
          type = FieldType::Dict;
          break;
        case Value::Kind::Null:
        case Value::Kind::String:
          break;
      }
      break;
    }
    schema.frontmatter.set(column, FieldDef{type, false, std::nullopt});
  }
  return schema;
}

}  // namespace vesk
