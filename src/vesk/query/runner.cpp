#include "vesk/query/runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "vesk/query/columns.hpp"
#include "vesk/query/eval.hpp"
#include "vesk/query/join.hpp"
#include "vesk/util/error.hpp"
#include "vesk/util/text.hpp"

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
  if (const auto* f = e.get_if<Expr::Function>())
    return std::any_of(f->args.begin(), f->args.end(), [](const Expr& a) { return expr_has_subquery(a); });
  return false;
}

bool where_has_subquery(const WhereClause& w) {
  if (const auto* b = w.get_if<BoolOp>())
    return where_has_subquery(*b->left) || where_has_subquery(*b->right);
  const auto& c = *w.get_if<Comparison>();
  if (c.negated && where_has_subquery(**c.negated)) return true;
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
  } else if (auto* f = std::get_if<Expr::Function>(&e.node)) {
    for (auto& arg : f->args) materialize_in_expr(arg, tables);
  }
}

void materialize_in_where(WhereClause& w, const TableMap& tables) {
  if (auto* b = std::get_if<BoolOp>(&w.node)) {
    materialize_in_where(*b->left, tables);
    materialize_in_where(*b->right, tables);
    return;
  }
  auto& c = std::get<Comparison>(w.node);
  if (c.negated) materialize_in_where(**c.negated, tables);
  if (c.left_expr) materialize_in_expr(*c.left_expr, tables);
  if (!c.right_expr) return;
  if (const auto* s = c.right_expr->get_if<Expr::Subquery>()) {
    SelectResult r = run_nested(*s->query, tables);
    if (c.op == CompareOp::Exists) {
      // Run once, as every subquery is: EXISTS sees no columns of the outer row.
      c.value = SqlValue{int64_t{r.rows.empty() ? 0 : 1}};
      c.right_expr.reset();
    } else if (c.op == CompareOp::In || c.op == CompareOp::NotIn) {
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

// ---- unknown columns

// Edit distance with the usual unit costs, for the suggestion in the message.
size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

void check_columns(const SelectQuery& query, const Schema& schema, const std::vector<Row>& rows) {
  if (schema.frontmatter.size() == 0 && schema.sections.size() == 0) return;
  std::vector<std::string> used = typed_column_names(query);

  // The title is a column of every record table, hidden from SELECT * but there to be named.
  std::set<std::string> known{"path", H1_COLUMN};
  for (const auto& [name, def] : schema.frontmatter) known.insert(name);
  for (const auto& [name, def] : schema.sections) known.insert(name);
  for (const auto& row : rows)
    for (const auto& [key, value] : row) known.insert(key);
  for (const auto& item : query.columns.items())
    if (!item.get_if<SelectExpr::Column>()) known.insert(output_name(item));  // a bare column names itself
  for (const auto& j : query.joins)
    if (j.alias) known.insert(*j.alias);
  std::vector<std::string> labels{query.table};
  if (query.table_alias) labels.push_back(*query.table_alias);

  for (const auto& name : used) {
    if (name.empty() || known.contains(name)) continue;
    // A dotted name reads inside a dict column, or names the table by its label.
    bool found = false;
    for (size_t dot = name.find('.'); dot != std::string::npos && !found; dot = name.find('.', dot + 1)) {
      std::string prefix = name.substr(0, dot);
      found = known.contains(prefix) || std::find(labels.begin(), labels.end(), prefix) != labels.end();
    }
    if (found) continue;
    std::string best;
    size_t best_distance = std::max<size_t>(2, name.size() / 3) + 1;
    for (const auto& k : known) {
      size_t d = edit_distance(to_lower(name), to_lower(k));
      if (d < best_distance) {
        best_distance = d;
        best = k;
      }
    }
    throw Error(ErrorKind::QueryExecution,
                best.empty() ? fmt::format("Unknown column '{}'", name)
                             : fmt::format("Unknown column '{}' (did you mean '{}'?)", name, best));
  }
}

namespace {

// FROM read in the one place it is chosen: a subquery over its table, joins, or the table itself.
SelectResult select_from(const SelectQuery& query, const TableMap& tables) {
  if (query.from_subquery) return execute_query(query, table_rows(tables, (*query.from_subquery)->table));
  if (!query.joins.empty() && !only_unnest_joins(query)) return execute_join_query(query, tables);
  auto it = tables.find(query.table);
  if (it == tables.end()) return execute_query(query, table_rows(tables, query.table));
  check_columns(query, it->second.schema, it->second.rows);
  return execute_query(query, it->second.rows, it->second.schema);
}

// A subquery or WITH item: its own subqueries first, so a condition at any depth sees real values.
SelectResult run_nested(const SelectQuery& query, const TableMap& tables) {
  if (!query.unions.empty()) {
    SelectResult head = run_nested(union_head(query), tables);
    std::vector<SelectResult> parts;
    for (const auto& part : query.unions) parts.push_back(run_nested(*part.query, tables));
    return combine_union(query, std::move(head), std::move(parts));
  }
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
  for (const auto& part : query.unions) has_sub = has_sub || needs_catalog(*part.query);
  return has_sub || !query.ctes.empty() || query.from_subquery ||
         (!query.joins.empty() && !only_unnest_joins(query));
}

std::vector<std::string> matching_paths(const std::vector<Row>& rows,
                                        const std::optional<WhereClause>& where) {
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
