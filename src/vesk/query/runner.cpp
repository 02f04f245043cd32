#include "vesk/query/runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "vesk/query/columns.hpp"
#include "vesk/query/eval.hpp"
#include "vesk/query/join.hpp"
#include "vesk/query/resolve.hpp"
#include "vesk/sql/walk.hpp"
#include "vesk/util/error.hpp"
#include "vesk/util/text.hpp"

namespace vesk {

using namespace sql;

namespace {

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

Expr literal_expr(SqlValue v) {
  return Expr{Expr::Literal{std::move(v)}};
}

SelectResult run_nested(const SelectQuery& query, const TableMap& tables,
                        const ColumnsRead& read = std::nullopt);

Error subquery_columns_error(const char* use, size_t n) {
  return Error(ErrorKind::QueryExecution,
               fmt::format("A subquery {} selects one column, but this one selects {}: keep one", use, n));
}

// The first row's value of a scalar subquery, or NULL without rows.
SqlValue scalar_result(const SelectResult& r) {
  if (r.columns.size() != 1) throw subquery_columns_error("used as a value", r.columns.size());
  if (r.rows.empty()) return SqlValue{SqlValue::Null{}};
  const Value* v = r.rows.front().get(r.columns.front());
  return v ? value_to_literal(*v) : SqlValue{SqlValue::Null{}};
}

// Runs every subquery of a query's own clauses once and puts its result in its place: a scalar subquery
// becomes a literal, IN (SELECT ...) a list, EXISTS the literal 1 or 0 (it sees no columns of the outer
// row: a name of the outer query is unknown inside it).
struct Materializer {
  const TableMap& tables;

  void operator()(Expr& e) {
    if (auto* s = std::get_if<Expr::Subquery>(&e.node)) {
      e = literal_expr(scalar_result(run_nested(*s->query, tables)));
      return;
    }
    for_each_child(e, *this);
  }

  void operator()(WhereClause& w) {
    auto* c = std::get_if<Comparison>(&w.node);
    const auto* s = c && c->right_expr ? c->right_expr->get_if<Expr::Subquery>() : nullptr;
    if (s && (c->op == CompareOp::Exists || c->op == CompareOp::In || c->op == CompareOp::NotIn)) {
      if (c->op == CompareOp::Exists) {
        // The first row decides, so the subquery stops there (LIMIT 0 stays: it keeps no row).
        SelectQuery first = *s->query;
        if (!first.limit || *first.limit != 0) first.limit = 1;
        c->value = SqlValue{int64_t{run_nested(first, tables).rows.empty() ? 0 : 1}};
      } else {
        SelectResult r = run_nested(*s->query, tables);
        if (r.columns.size() != 1) throw subquery_columns_error("after IN", r.columns.size());
        SqlValue::List items;
        for (const auto& row : r.rows) {
          const Value* v = row.get(r.columns.front());
          items.push_back(v ? value_to_literal(*v) : SqlValue{SqlValue::Null{}});
        }
        c->value = SqlValue{std::move(items)};
      }
      c->right_expr.reset();
    }
    for_each_child(w, *this);
  }

  void operator()(SelectQuery&) {}  // reached only through Expr::Subquery, handled above
};

bool has_subquery(const SelectQuery& query) {
  bool found = false;
  for_each_clause(query, [&](const auto& node) {
    found = found || any_expr(node, [](const Expr& e) { return e.get_if<Expr::Subquery>() != nullptr; });
  });
  return found;
}

void materialize_subqueries(SelectQuery& query, const TableMap& tables) {
  Materializer m{tables};
  for_each_clause(query, [&](auto& node) { m(node); });
}

}  // namespace

void materialize_subqueries(WhereClause& where, const TableMap& tables) {
  Materializer{tables}(where);
}

namespace {

// FROM read in the one place it is chosen: a subquery over its table, joins, or the table itself; every
// name bound to its source first. `read`: what the reader of this query reads of its result.
SelectResult select_from(const SelectQuery& query, const TableMap& tables, const ColumnsRead& read) {
  if (query.from_subquery) {
    SelectResult inner = run_nested(**query.from_subquery, tables, from_columns_read(query));
    SelectQuery bound = resolve_select(query, query_sources(query, tables, inner.columns));
    bound.from_subquery.reset();
    return execute_query(bound, inner.rows, read);
  }
  SelectQuery bound = resolve_select(query, query_sources(query, tables));
  if (!bound.joins.empty() && !only_unnest_joins(bound)) return execute_join_query(bound, tables, read);
  const LoadedTable& table = tables.at(bound.table);  // query_sources refused a missing one
  return execute_query(bound, table.rows, table.schema, read);
}

// What the reader of a UNION reads of one part: the columns at the places of the head's columns it reads,
// or that the UNION's own ORDER BY reads, under the part's names; every column when the places are not
// known (a SELECT * on either side).
ColumnsRead part_columns_read(const SelectQuery& head, const SelectQuery& part, const ColumnsRead& read) {
  if (!read || head.columns.is_all() || part.columns.is_all()) return std::nullopt;
  const auto& head_items = head.columns.items();
  const auto& part_items = part.columns.items();
  std::set<std::string> names;
  for (size_t i = 0; i < head_items.size() && i < part_items.size(); ++i)
    if (read->contains(to_lower(output_name(head_items[i]))))
      names.insert(to_lower(output_name(part_items[i])));
  return names;
}

// A subquery or WITH item: its own subqueries first, so a condition at any depth sees real values.
SelectResult run_nested(const SelectQuery& query, const TableMap& tables, const ColumnsRead& read) {
  if (!query.unions.empty()) {
    // A plain UNION compares whole rows, so every part then computes every column.
    ColumnsRead union_read = read;
    if (std::any_of(query.unions.begin(), query.unions.end(), [](const UnionPart& u) { return !u.all; }))
      union_read.reset();
    if (union_read) union_read->merge(result_names_read(query));
    SelectQuery head = union_head(query);
    SelectResult head_result = run_nested(head, tables, part_columns_read(head, head, union_read));
    std::vector<SelectResult> parts;
    for (const auto& part : query.unions)
      parts.push_back(run_nested(*part.query, tables, part_columns_read(head, *part.query, union_read)));
    return combine_union(query, std::move(head_result), std::move(parts));
  }
  SelectQuery q = query;
  materialize_subqueries(q, tables);
  return select_from(q, tables, read);
}

// What the rest of a statement may read of a WITH item: any name read anywhere in it but in the item itself
// (none when some part reads every column), so that columns no other part names are computed for no one.
ColumnsRead cte_columns_read(const SelectQuery& query, size_t item) {
  SelectQuery rest = query;
  rest.ctes.clear();
  ColumnsRead read = names_read_anywhere(rest);
  for (size_t i = 0; i < query.ctes.size() && read; ++i) {
    if (i == item) continue;
    ColumnsRead other = names_read_anywhere(*query.ctes[i].query);
    if (!other) return std::nullopt;
    read->merge(*other);
  }
  return read;
}

}  // namespace

SelectResult run_select(const SelectQuery& query, TableMap& tables) {
  for (size_t i = 0; i < query.ctes.size(); ++i) {
    const CteClause& cte = query.ctes[i];
    SelectResult r = run_nested(*cte.query, tables, cte_columns_read(query, i));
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

namespace {

void collect_table_names(const SelectQuery& q, std::set<std::string> ctes, std::vector<std::string>& out) {
  for (const auto& c : q.ctes) {
    collect_table_names(*c.query, ctes, out);
    ctes.insert(c.name);
  }
  if (q.from_subquery)
    collect_table_names(**q.from_subquery, ctes, out);
  else if (!ctes.contains(q.table))
    out.push_back(q.table);
  for (const auto& j : q.joins)
    if (!j.unnest && !ctes.contains(j.table)) out.push_back(j.table);
  for (const auto& u : q.unions) collect_table_names(*u.query, ctes, out);
  for_each_clause(q, [&](const auto& clause) {
    walk(clause, [&](const auto& n) {
      using N = std::remove_cvref_t<decltype(n)>;
      if constexpr (std::is_same_v<N, Expr>)
        if (const auto* s = n.template get_if<Expr::Subquery>()) collect_table_names(*s->query, ctes, out);
      return true;
    });
  });
}

}  // namespace

std::vector<std::string> table_names(const SelectQuery& query) {
  std::vector<std::string> out;
  collect_table_names(query, {}, out);
  return out;
}

SelectResult run_select_over_rows(const SelectQuery& query, std::vector<Row> rows) {
  std::vector<std::string> names;
  for (auto& n : table_names(query))
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
  TableMap tables;
  for (size_t i = 0; i < names.size(); ++i)
    tables[names[i]] = LoadedTable{Schema{}, i + 1 == names.size() ? std::move(rows) : rows};
  return run_select(query, tables);
}

bool needs_catalog(const SelectQuery& query) {
  bool has_sub = has_subquery(query);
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
