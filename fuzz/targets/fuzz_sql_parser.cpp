// Fuzz target: any text through the SQL parser, whose only failure is a QueryParse error; a parsed
// statement's display texts are built as a view or a message would build them.
#include "fuzz_check.hpp"
#include "vesk/sql/parser.hpp"
#include "vesk/util/error.hpp"

using namespace vesk;

namespace {

void show(const sql::SelectQuery& q) {
  for (const sql::SelectExpr& item : q.columns.items()) sql::output_name(item);
  if (q.where_clause) sql::where_clause_to_sql(*q.where_clause);
  if (q.from_subquery) show(**q.from_subquery);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  try {
    sql::Statement st = sql::parse_query(text);
    if (const auto* q = st.get_if<sql::SelectQuery>()) show(*q);
    if (const auto* v = st.get_if<sql::Statement::CreateView>()) {
      fuzz::check(v->query_offset <= text.size(), "a view's query starts inside the text");
      sql::view_query_text(text, v->view_name);
      show(*v->query);
    }
  } catch (const Error& e) {
    fuzz::check(e.kind() == ErrorKind::QueryParse, "the parser fails only with QueryParse");
  }
  return 0;
}
