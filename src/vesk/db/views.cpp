/*
 * Turns saved views into tables and keeps their SQL in step with table renames. `materialize_view`
 * parses the stored text, runs it as a SELECT over the given table map and builds a schema from
 * the result's columns and rows. `view_definition` keeps only the SELECT text that follows the
 * CREATE VIEW header. `sql_with_table_renamed` works from the tokenizer's tokens but edits the
 * original text by their offsets, so everything it does not rename keeps its bytes.
 */
#include "vesk/db/views.hpp"

#include <algorithm>

#include "vesk/query/runner.hpp"
#include "vesk/sql/parser.hpp"
#include "vesk/sql/tokenizer.hpp"
#include "vesk/util/error.hpp"
#include "vesk/util/text.hpp"

namespace vesk {

LoadedTable materialize_view(const ViewDef& view, const TableMap& tables) {
  sql::Statement statement = sql::parse_query(view.query);
  const auto* query = statement.get_if<sql::SelectQuery>();
  if (!query) throw Error(ErrorKind::QueryExecution, "View query must be a SELECT statement");
  SelectResult result = run_select(*query, tables);
  Schema schema = build_view_schema(view.name, result.columns, result.rows);
  return LoadedTable{std::move(schema), std::move(result.rows)};
}

ViewDef view_definition(const sql::Statement::CreateView& create, const std::string& sql) {
  if (create.columns)
    throw Error(ErrorKind::QueryExecution,
                "CREATE VIEW with a column list is not supported: name the columns with AS in the SELECT");
  // `query_offset` marks where the SELECT starts in `sql`; trimming drops the white space around
  // it.
  return ViewDef{create.view_name, std::string(trim(std::string_view(sql).substr(create.query_offset)))};
}

namespace {

// The new name as it stands in SQL: bare where it reads as one word, else between backticks.
std::string sql_name(const std::string& name, bool backticked) {
  auto word_start = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  // A name stays bare when it starts with a letter or '_', holds only letters, digits, '_', '/' or
  // '-', and its uppercase form is not a reserved keyword: "my-table" stays bare, while "2x"
  // becomes "`2x`".
  bool bare = !name.empty() && word_start(name[0]) && std::all_of(name.begin(), name.end(), [&](char c) {
    return word_start(c) || (c >= '0' && c <= '9') || c == '/' || c == '-';
  }) && !sql::is_reserved_keyword(to_upper(name));
  return bare && !backticked ? name : "`" + name + "`";
}

bool is_table_keyword(const sql::Token& t) {
  return t.kind == sql::TokenKind::Keyword && (t.value == "FROM" || t.value == "JOIN");
}

}  // namespace

std::string sql_with_table_renamed(std::string_view sql, const std::string& old_name,
                                   const std::string& new_name) {
  std::vector<sql::Token> tokens = sql::tokenize(sql);
  auto ident = [&](size_t i) { return i < tokens.size() && tokens[i].kind == sql::TokenKind::Ident; };
  // An alias named like the table makes "old.col" the alias's column, not the table's.
  bool shadowed = false;
  // First pass: a FROM or JOIN table followed by an alias equal to `old_name` ("FROM t AS old" or
  // "JOIN t old") sets `shadowed`.
  for (size_t i = 1; i < tokens.size(); ++i) {
    if (!ident(i) || !is_table_keyword(tokens[i - 1])) continue;
    size_t alias = i + 1;
    if (alias < tokens.size() && tokens[alias].kind == sql::TokenKind::Keyword && tokens[alias].value == "AS")
      ++alias;
    if (ident(alias) && tokens[alias].value == old_name) shadowed = true;
  }
  std::string prefix = old_name + ".";
  std::string out(sql);
  // Walking backwards keeps the offsets of the tokens not yet edited valid while earlier text
  // changes length.
  for (size_t i = tokens.size(); i-- > 0;) {
    const sql::Token& t = tokens[i];
    if (t.kind != sql::TokenKind::Ident) continue;
    bool backticked = t.raw.starts_with('`');
    // A table named after FROM or JOIN has its whole raw token replaced, and keeps its backticks
    // if it had them.
    if (i > 0 && is_table_keyword(tokens[i - 1]) && t.value == old_name)
      out.replace(t.offset, t.raw.size(), sql_name(new_name, backticked));
    else if (!shadowed && !backticked && t.raw.starts_with(prefix))
      out.replace(t.offset, old_name.size(), sql_name(new_name, false));
  }
  return out;
}

}  // namespace vesk
