// The row keys and result columns a query reads: for keeping only the cells a query can read when rows are
// copied (joins), and for computing only the columns a nested query's reader reads.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "vesk/sql/ast.hpp"

namespace vesk {

// Every row key the query's own clauses can read (each dotted name with its prefixes), or none for
// SELECT *, which reads them all. Subqueries are not looked into: they run against their own tables.
std::optional<std::set<std::string>> keys_read(const sql::SelectQuery& query);

// The names, lower-cased (each dotted one with its prefixes), that a query's own clauses may read as its
// result columns besides the projection reading its sources: GROUP BY, HAVING, ORDER BY and the windows of
// the projection.
std::set<std::string> result_names_read(const sql::SelectQuery& query);

// The columns of its FROM subquery's result that a query reads, lower-cased, its label dropped from
// qualified names; none under SELECT *.
std::optional<std::set<std::string>> from_columns_read(const sql::SelectQuery& query);

// The names, lower-cased, that any part of the query (its own clauses, FROM subquery, UNION parts, WITH
// items, subqueries) may read from rows that every table of it reads alike, each dotted name with every
// run of its parts (a label, a dict key); none when some part reads every key (SELECT *). A row key
// whose lower-cased name is not among them is read by no part of the query.
std::optional<std::set<std::string>> names_read_anywhere(const sql::SelectQuery& query);

}  // namespace vesk
