/*
 * Turns the engine's parsed SQL statements into read-only Python objects. `parse_query` converts
 * its argument to text and hands it to the engine parser. `statement_to_py` then picks the
 * statement kind and copies it into one of the local structs, which `register_query_classes`
 * exposes as Python classes with read-only properties. Conditions stay as the engine's WHERE trees
 * and become `Comparison` or `BoolOp` objects only when a property is read, so each access builds
 * one level of nesting. Literal values become Python str, int, float, None, bool or list, and the
 * `__repr__` methods show them in a typed form through `debug_value`.
 */
#include "query_classes.hpp"

#include <fmt/format.h>
#include <pybind11/stl.h>

#include "convert.hpp"
#include "vesk/sql/parser.hpp"
#include "vesk/util/number.hpp"
#include "vesk/util/text.hpp"

namespace vesk::py {

namespace {

using namespace pybind11::literals;

// The Python-side objects: copies of what Python shows, conditions kept as trees and converted on access.

struct Comparison {
  std::string column;
  // Operator text from `compare_op_text`, not the engine enum, so the Python side sees a plain
  // string.
  std::string op;
  // An empty value and a SQL NULL literal both read as None through the `value` property; only
  // `__repr__` tells them apart, showing "None" versus "Some(Null)".
  std::optional<sql::SqlValue> value;
};

// Holds copies of both subtrees, so every read of `left` or `right` builds a fresh Python object
// and two reads never give the same object.
struct BoolOp {
  std::string op;
  sql::WhereClause left;
  sql::WhereClause right;
};

// The only class here that Python can construct itself; the others come only out of `parse_query`.
struct OrderSpec {
  std::string column;
  bool descending = false;
};

// `condition_sql` keeps the ON condition rendered back to SQL text by `where_clause_to_sql`, not
// as a condition tree like WHERE.
struct JoinInfo {
  std::string join_type;
  std::string table;
  std::optional<std::string> alias;
  std::string condition_sql;
};

struct Query {
  std::string table;
  std::optional<std::string> table_alias;
  std::optional<std::vector<std::string>> columns;  // absent for "*"
  std::optional<sql::WhereClause> where_clause;
  std::vector<JoinInfo> joins;
  // Stays nullopt, and so None in Python, when the parsed SELECT had no order_by at all.
  std::optional<std::vector<OrderSpec>> order_by;
  std::optional<int64_t> limit;
};

struct InsertQuery {
  std::string table;
  std::vector<std::string> columns;
  std::vector<sql::SqlValue> values;
};

struct UpdateQuery {
  std::string table;
  std::vector<std::pair<std::string, sql::SqlValue>> assignments;
  std::optional<sql::WhereClause> where_clause;
};

struct DeleteQuery {
  std::string table;
  std::optional<sql::WhereClause> where_clause;
  // One of "CASCADE", "RESTRICT" or "DEFAULT", as produced by `delete_mode_text`.
  std::string mode;
};

struct CreateViewQuery {
  std::string view_name;
  std::optional<std::vector<std::string>> columns;
  // The view's SELECT text is cut out of the original statement by `view_query_text`, not
  // regenerated from the parse tree.
  std::string query;
};

struct DropViewQuery {
  std::string view_name;
};

// Tries the five scalar kinds in turn; any value that is none of them is taken as a List and
// converted element by element, recursively. For example, List([Int(1), String("a")]) becomes [1,
// "a"].
pyb::object sqlvalue_to_py(const sql::SqlValue& v) {
  if (auto s = v.get_if<std::string>()) return pyb::str(*s);
  if (auto i = v.get_if<int64_t>()) return pyb::int_(*i);
  if (auto d = v.get_if<double>()) return pyb::float_(*d);
  if (v.is_null()) return pyb::none();
  if (auto b = v.get_if<bool>()) return pyb::bool_(*b);
  pyb::list out;
  // Dereferences the List alternative directly, relying on the five checks above having covered
  // every other kind.
  for (const auto& item : *v.get_if<sql::SqlValue::List>()) out.append(sqlvalue_to_py(item));
  return out;
}

pyb::object optional_sqlvalue_to_py(const std::optional<sql::SqlValue>& v) {
  return v ? sqlvalue_to_py(*v) : pyb::none();
}

// A WHERE tree is either a BoolOp or a Comparison. A BoolOp's two children are copied out of their
// pointers into the Python object and are converted further only when `left` or `right` is read.
pyb::object condition_to_py(const sql::WhereClause& w) {
  if (auto b = w.get_if<sql::BoolOp>())
    return pyb::cast(BoolOp{std::string(sql::logical_op_text(b->op)), *b->left, *b->right});
  const sql::Comparison& c = *w.get_if<sql::Comparison>();
  return pyb::cast(Comparison{c.column, std::string(sql::compare_op_text(c.op)), c.value});
}

pyb::object optional_condition_to_py(const std::optional<sql::WhereClause>& w) {
  return w ? condition_to_py(*w) : pyb::none();
}

// A string in double quotes with backslash escapes for quotes, backslashes and control characters.
std::string debug_string(std::string_view s) {
  std::string out = "\"";
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = pos;
    // `decode_utf8` moves `pos` past one code point, so `substr(start, pos - start)` below copies
    // that code point's original bytes unchanged.
    char32_t cp = decode_utf8(s, pos);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0))
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
        else
          out += s.substr(start, pos - start);
    }
  }
  return out + "\"";
}

// A literal as the representations show it: String("a"), Int(5), Float(3.0), Null, List([...]).
std::string debug_value(const sql::SqlValue& v) {
  if (auto s = v.get_if<std::string>()) return "String(" + debug_string(*s) + ")";
  if (auto i = v.get_if<int64_t>()) return fmt::format("Int({})", *i);
  if (auto d = v.get_if<double>()) {
    std::string text = format_float(*d);
    // When the formatted number has no decimal point (say 3.0 printed as "3"), ".0" is appended so
    // it reads Float(3.0). Non-finite values are left as `format_float` wrote them.
    if (std::isfinite(*d) && text.find('.') == std::string::npos) text += ".0";
    return "Float(" + text + ")";
  }
  if (v.is_null()) return "Null";
  if (auto b = v.get_if<bool>()) return fmt::format("Bool({})", *b);
  std::string items;
  for (const auto& item : *v.get_if<sql::SqlValue::List>())
    items += (items.empty() ? "" : ", ") + debug_value(item);
  return "List([" + items + "])";
}

// `columns` stays nullopt for "SELECT *", so the Python property returns "*". Otherwise each item
// is replaced by its output name.
Query make_query(const sql::SelectQuery& q) {
  // Aggregate initialisation: the order here must match the field order of `Query`.
  Query out{q.table, q.table_alias, std::nullopt, q.where_clause, {}, std::nullopt, q.limit};
  if (!q.columns.is_all()) {
    out.columns.emplace();
    for (const auto& item : q.columns.items()) out.columns->push_back(sql::output_name(item));
  }
  for (const auto& j : q.joins)
    out.joins.push_back(
        {std::string(sql::join_type_text(j.join_type)), j.table, j.alias, sql::where_clause_to_sql(j.on)});
  if (q.order_by) {
    out.order_by.emplace();
    for (const auto& o : *q.order_by) out.order_by->push_back({o.column, o.descending});
  }
  return out;
}

// Default breaks out to the shared return below, so every path of the function returns a value.
std::string delete_mode_text(sql::DeleteMode mode) {
  switch (mode) {
    case sql::DeleteMode::Cascade:
      return "CASCADE";
    case sql::DeleteMode::Restrict:
      return "RESTRICT";
    case sql::DeleteMode::Default:
      break;
  }
  return "DEFAULT";
}

// `text` is needed only for CREATE VIEW, whose query text is cut from it. Any kind not matched
// above is taken as DropView by the last line.
pyb::object statement_to_py(const sql::Statement& st, std::string_view text) {
  if (auto q = st.get_if<sql::SelectQuery>()) return pyb::cast(make_query(*q));
  if (auto i = st.get_if<sql::InsertQuery>()) return pyb::cast(InsertQuery{i->table, i->columns, i->values});
  if (auto u = st.get_if<sql::UpdateQuery>())
    return pyb::cast(UpdateQuery{u->table, u->assignments, u->where_clause});
  if (auto d = st.get_if<sql::DeleteQuery>())
    return pyb::cast(DeleteQuery{d->table, d->where_clause, delete_mode_text(d->mode)});
  if (auto r = st.get_if<sql::AlterRenameFieldQuery>()) return pyb::cast(*r);
  if (auto d = st.get_if<sql::AlterDropFieldQuery>()) return pyb::cast(*d);
  if (auto m = st.get_if<sql::AlterMergeFieldsQuery>()) return pyb::cast(*m);
  if (auto v = st.get_if<sql::Statement::CreateView>())
    return pyb::cast(CreateViewQuery{v->view_name, v->columns, sql::view_query_text(text, v->view_name)});
  return pyb::cast(DropViewQuery{st.get_if<sql::Statement::DropView>()->view_name});
}

pyb::object not_implemented() {
  // Borrowing adds a reference to the singleton, so handing it back to Python keeps the reference
  // count balanced.
  return pyb::reinterpret_borrow<pyb::object>(Py_NotImplemented);
}

}  // namespace

void register_query_classes(pyb::module_& m) {
  pyb::class_<Query>(m, "Query", "A parsed SELECT: table, columns, condition, joins, ordering and limit.")
      .def_property_readonly("table", [](const Query& q) { return q.table; })
      .def_property_readonly("table_alias", [](const Query& q) { return q.table_alias; })
      .def_property_readonly("columns",
                             [](const Query& q) -> pyb::object {
                               // The property returns either the string "*" or a list of names, so
                               // Python callers must check which type they got.
                               if (!q.columns) return pyb::str("*");
                               return pyb::cast(*q.columns);
                             })
      .def_property_readonly("where_clause",
                             [](const Query& q) { return optional_condition_to_py(q.where_clause); })
      .def_property_readonly("joins", [](const Query& q) { return q.joins; })
      .def_property_readonly("order_by", [](const Query& q) { return q.order_by; })
      .def_property_readonly("limit", [](const Query& q) { return q.limit; })
      .def("__repr__", [](const Query& q) { return fmt::format("Query(table={})", q.table); });

  pyb::class_<Comparison>(m, "Comparison",
                          "One condition of a WHERE clause: column, operator and literal value.")
      .def_property_readonly("column", [](const Comparison& c) { return c.column; })
      .def_property_readonly("op", [](const Comparison& c) { return c.op; })
      .def_property_readonly("value", [](const Comparison& c) { return optional_sqlvalue_to_py(c.value); })
      .def("__repr__", [](const Comparison& c) {
        // A present value is wrapped as Some(...), e.g. the literal 5 shows as Some(Int(5)), and
        // an absent one as None.
        return fmt::format("Comparison({}, {}, {})", c.column, c.op,
                           c.value ? "Some(" + debug_value(*c.value) + ")" : "None");
      });

  pyb::class_<BoolOp>(m, "BoolOp", "Two conditions joined by AND or OR.")
      .def_property_readonly("op", [](const BoolOp& b) { return b.op; })
      .def_property_readonly("left", [](const BoolOp& b) { return condition_to_py(b.left); })
      .def_property_readonly("right", [](const BoolOp& b) { return condition_to_py(b.right); })
      .def("__repr__", [](const BoolOp& b) { return fmt::format("BoolOp({})", b.op); });

  pyb::class_<OrderSpec>(
      m, "OrderSpec",
      "OrderSpec(column, descending=False)\n--\n\nOne ORDER BY key: a column and its direction.")
      .def(pyb::init([](pyb::object column, pyb::object descending) {
             // `arg_str` and `arg_bool` convert the arguments and report errors under the given
             // argument names.
             return OrderSpec{arg_str(column, "column"), arg_bool(descending, "descending")};
           }),
           "column"_a, "descending"_a = false, "__init__(self, column, descending=False)\n--\n\n")
      .def_property_readonly("column", [](const OrderSpec& o) { return o.column; })
      .def_property_readonly("descending", [](const OrderSpec& o) { return o.descending; })
      .def("__repr__",
           [](const OrderSpec& o) {
             // Prints the flag as lower-case true/false, not Python's True/False.
             return fmt::format("OrderSpec({}, {})", o.column, o.descending ? "true" : "false");
           })
      .def("__eq__",
           [](const OrderSpec& a, pyb::object other) -> pyb::object {
             // Returning NotImplemented for a foreign type lets Python try the other operand, and
             // `==` then falls back to identity, giving False.
             if (!pyb::isinstance<OrderSpec>(other)) return not_implemented();
             const auto& b = other.cast<const OrderSpec&>();
             return pyb::bool_(a.column == b.column && a.descending == b.descending);
           })
      .def("__ne__", [](const OrderSpec& a, pyb::object other) -> pyb::object {
        if (!pyb::isinstance<OrderSpec>(other)) return not_implemented();
        const auto& b = other.cast<const OrderSpec&>();
        // Defined explicitly as the exact negation of `__eq__`, field by field.
        return pyb::bool_(a.column != b.column || a.descending != b.descending);
      });

  construct_in_new<OrderSpec>(m.attr("OrderSpec"));

  pyb::class_<JoinInfo>(m, "JoinInfo", "One JOIN of a SELECT: its type, table, alias and ON condition text.")
      .def_property_readonly("join_type", [](const JoinInfo& j) { return j.join_type; })
      .def_property_readonly("table", [](const JoinInfo& j) { return j.table; })
      .def_property_readonly("alias", [](const JoinInfo& j) { return j.alias; })
      .def_property_readonly("condition_sql", [](const JoinInfo& j) { return j.condition_sql; });

  pyb::class_<InsertQuery>(m, "InsertQuery", "A parsed INSERT: table, columns and values.")
      .def_property_readonly("table", [](const InsertQuery& q) { return q.table; })
      .def_property_readonly("columns", [](const InsertQuery& q) { return q.columns; })
      .def_property_readonly("values", [](const InsertQuery& q) {
        pyb::list out;
        // Each literal is converted on every read, so the list returned is new each time.
        for (const auto& v : q.values) out.append(sqlvalue_to_py(v));
        return out;
      });

  pyb::class_<UpdateQuery>(m, "UpdateQuery", "A parsed UPDATE: table, assignments and condition.")
      .def_property_readonly("table", [](const UpdateQuery& q) { return q.table; })
      .def_property_readonly("assignments",
                             [](const UpdateQuery& q) {
                               pyb::list out;
                               for (const auto& [column, value] : q.assignments)
                                 out.append(pyb::make_tuple(column, sqlvalue_to_py(value)));
                               return out;
                             })
      .def_property_readonly("where_clause",
                             [](const UpdateQuery& q) { return optional_condition_to_py(q.where_clause); });

  pyb::class_<DeleteQuery>(m, "DeleteQuery",
                           "A parsed DELETE: table, condition and mode (CASCADE, RESTRICT).")
      .def_property_readonly("table", [](const DeleteQuery& q) { return q.table; })
      .def_property_readonly("where_clause",
                             [](const DeleteQuery& q) { return optional_condition_to_py(q.where_clause); })
      .def_property_readonly("mode", [](const DeleteQuery& q) { return q.mode; });

  pyb::class_<sql::AlterRenameFieldQuery>(m, "AlterRenameFieldQuery",
                                          "A parsed ALTER TABLE ... RENAME FIELD.")
      .def_property_readonly("table", [](const sql::AlterRenameFieldQuery& q) { return q.table; })
      .def_property_readonly("old_name", [](const sql::AlterRenameFieldQuery& q) { return q.old_name; })
      .def_property_readonly("new_name", [](const sql::AlterRenameFieldQuery& q) { return q.new_name; });

  pyb::class_<sql::AlterDropFieldQuery>(m, "AlterDropFieldQuery", "A parsed ALTER TABLE ... DROP FIELD.")
      .def_property_readonly("table", [](const sql::AlterDropFieldQuery& q) { return q.table; })
      .def_property_readonly("field_name", [](const sql::AlterDropFieldQuery& q) { return q.field_name; });

  pyb::class_<sql::AlterMergeFieldsQuery>(m, "AlterMergeFieldsQuery",
                                          "A parsed ALTER TABLE ... MERGE FIELDS.")
      .def_property_readonly("table", [](const sql::AlterMergeFieldsQuery& q) { return q.table; })
      .def_property_readonly("sources", [](const sql::AlterMergeFieldsQuery& q) { return q.sources; })
      .def_property_readonly("into", [](const sql::AlterMergeFieldsQuery& q) { return q.into; });

  pyb::class_<CreateViewQuery>(m, "CreateViewQuery", "A parsed CREATE VIEW: name, columns and query text.")
      .def_property_readonly("view_name", [](const CreateViewQuery& q) { return q.view_name; })
      .def_property_readonly("columns", [](const CreateViewQuery& q) { return q.columns; })
      .def_property_readonly("query", [](const CreateViewQuery& q) { return q.query; });

  pyb::class_<DropViewQuery>(m, "DropViewQuery", "A parsed DROP VIEW.")
      .def_property_readonly("view_name", [](const DropViewQuery& q) { return q.view_name; });
}

pyb::object parse_query(pyb::object sql) {
  std::string text = arg_str(sql, "sql");
  // The same text is passed along so a CREATE VIEW can cut its query text from it.
  return statement_to_py(sql::parse_query(text), text);
}

}  // namespace vesk::py
