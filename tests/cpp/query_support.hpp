/*
 * Helpers that build rows and parse SQL snippets into the query parts that tests inspect.
 */
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "vesk/format/model.hpp"
#include "vesk/sql/ast.hpp"
#include "vesk/sql/parser.hpp"

namespace vesk::testing {

inline Row make_row(std::initializer_list<std::pair<const char*, Value>> cells) {
  Row r;
  for (const auto& [k, v] : cells) r.set(k, v);
  return r;
}

// Any statement other than a SELECT throws runtime_error naming the text; the query is returned as
// a copy.
inline sql::SelectQuery select(const std::string& text) {
  sql::Statement st = sql::parse_query(text);
  const auto* q = st.get_if<sql::SelectQuery>();
  if (!q) throw std::runtime_error("not a SELECT: " + text);
  return *q;
}

// The WHERE clause of "SELECT * FROM t WHERE <condition>".
inline sql::WhereClause where(const std::string& condition) {
  return *select("SELECT * FROM t WHERE " + condition).where_clause;
}

// The first projected expression of "SELECT <expr> FROM t".
inline sql::Expr expr(const std::string& text) {
  sql::SelectQuery q = select("SELECT " + text + " AS x FROM t");
  // at(0) throws when the query has no columns.
  return q.columns.items().at(0).get_if<sql::SelectExpr::Expr>()->expr;
}

// A null value shows as NULL instead of its display string.
inline std::string show(const Value& v) {
  return v.is_null() ? "NULL" : v.to_display_string();
}

}  // namespace vesk::testing
