// Fuzz target: any text through the SQL tokenizer, which never fails and places every token inside the
// text, in order.
#include "fuzz_check.hpp"
#include "vesk/sql/tokenizer.hpp"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view sql = fuzz::as_text(data, size);
  std::vector<sql::Token> tokens = sql::tokenize(sql);
  size_t last = 0;
  for (const sql::Token& t : tokens) {
    fuzz::check(t.offset < sql.size() && t.offset >= last, "tokens start inside the text, in order");
    last = t.offset;
    sql::is_clause_keyword(t);
    if (t.kind == sql::TokenKind::Keyword) sql::is_reserved_keyword(t.value);
  }
  return 0;
}
