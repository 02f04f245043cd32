// Fuzz target: parsed SELECTs (and the SELECT of a CREATE VIEW) run over a small fixed table holding every
// value kind, NULLs and missing cells; a query may fail only with a QueryParse or QueryExecution error.
#include "fuzz_check.hpp"
#include "vesk/query/select.hpp"
#include "vesk/sql/parser.hpp"
#include "vesk/util/error.hpp"

using namespace vesk;

namespace {

Row make_row(std::initializer_list<std::pair<const char*, Value>> cells) {
  Row r;
  for (const auto& [k, v] : cells) r.set(k, v);
  return r;
}

// Built once and shared by every run: rows hold different cell sets, so some columns are missing;
// there are NULLs, INT64_MAX, INT64_MIN and 1e308, an empty text and list, a title holding % and
// _, non-ASCII text, and rows a and e sharing title, status, count and ratio.
const std::vector<Row>& table() {
  static const std::vector<Row> rows = [] {
    Dict meta;
    meta.set("k", Value(1));
    meta.set("l", Value(List{"x"}));
    return std::vector<Row>{
        make_row({{"path", "a.md"}, {"title", "Alpha"}, {"status", "open"}, {"count", 3}, {"ratio", 0.5},
                  {"done", false}, {"due", Date{2024, 1, 31}}, {"at", DateTime{Date{2024, 2, 29}, 23, 59, 59, 0}},
                  {"tags", List{"a", "b"}}, {"meta", meta}, {"note", Null{}}}),
        make_row({{"path", "b.md"}, {"title", "beta %_"}, {"status", "done"}, {"count", -7}, {"ratio", -2.25},
                  {"done", true}, {"due", Date{1999, 12, 1}}, {"tags", List{}}, {"note", "x"}}),
        make_row({{"path", "c.md"}, {"title", ""}, {"status", "open"}, {"count", INT64_MAX},
                  {"ratio", 1e308}, {"due", Null{}}, {"tags", List{"b"}}}),
        make_row({{"path", "d.md"}, {"title", "Ünïcode ß"}, {"count", INT64_MIN}, {"ratio", 0.0},
                  {"done", Null{}}, {"at", Null{}}, {"meta", Dict{}}}),
        make_row({{"path", "e.md"}, {"title", "Alpha"}, {"status", "open"}, {"count", 3}, {"ratio", 0.5}}),
    };
  }();
  return rows;
}

// Only the result's shape is checked: each row has as many cells as there are columns.
void run(const sql::SelectQuery& q) {
  SelectResult result = execute_query(q, table());
  for (const Row& row : result.rows)
    fuzz::check(row.size() == result.columns.size(), "every result row holds exactly the columns");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    sql::Statement st = sql::parse_query(fuzz::as_text(data, size));
    if (const auto* q = st.get_if<sql::SelectQuery>()) run(*q);
    // A view definition's inner SELECT runs over the same table as a plain SELECT would.
    if (const auto* v = st.get_if<sql::Statement::CreateView>()) run(*v->query);
  } catch (const Error& e) {
    // An Error of any other kind aborts through check; an exception that is not an Error is not
    // caught here at all.
    fuzz::check(e.kind() == ErrorKind::QueryParse || e.kind() == ErrorKind::QueryExecution,
                "queries fail only with QueryParse or QueryExecution");
  }
  return 0;
}
