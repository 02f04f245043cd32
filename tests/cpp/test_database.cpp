/*
 * Tests the database layer over a blog folder written by write_blog. It covers opening and table
 * lookup, record and table renames with the references and config they rewrite, table-name
 * validation, and running a cascade plan against real files. It also covers the load cache,
 * removal of engine leftovers and renaming tables inside view SQL. Errors are compared through
 * error_of, which gives the message text (empty when nothing throws), so message wording is pinned
 * too.
 */
#include <gtest/gtest.h>

#include "db_support.hpp"
#include "vesk/db/cascade.hpp"
#include "vesk/db/database.hpp"
#include "vesk/db/views.hpp"
#include "vesk/format/record_parser.hpp"
#include "vesk/util/error.hpp"
#include "vesk/util/fs.hpp"

using namespace vesk;
using vesk::testing::error_of;
using vesk::testing::TempDir;

TEST(Database, OpensTablesAndLooksThemUp) {
  TempDir dir;
  vesk::testing::write_blog(dir);
  // A folder with no schema file is not listed as a table.
  dir.write("notes/readme.md", "no schema here: not a table\n");
  Database db(dir.str());
  // Table names come back sorted.
  EXPECT_EQ(db.table_names(), (std::vector<std::string>{"authors", "comments", "posts", "tags"}));
  EXPECT_EQ(db.table("posts").schema().table, "posts");
  EXPECT_TRUE(error_of([&] {
                db.table("nope");
              }).starts_with("Table 'nope' not found in database 'blog'. Available: "));
}

TEST(Database, RenameRewritesFrontmatterReferencesOnly) {
  TempDir dir;
  vesk::testing::write_blog(dir);
  Database db(dir.str());
  // The new name may be given with or without ".md". Only frontmatter values are rewritten, each
  // keeping its quoting, while the body line "Written by author: ann.md" stays as it was.
  EXPECT_EQ(db.rename("authors", "ann", "anna.md"),
            "RENAME authors/ann.md \u2192 anna.md \u2014 updated 2 references");
  EXPECT_EQ(
      dir.read("posts/p1.md"),
      "---\nauthor: anna.md\ntags:\n  - x.md\n  - \"y.md\"\n---\n\n## Notes\n\nWritten by author: ann.md\n");
  EXPECT_EQ(dir.read("posts/p2.md"), "---\nauthor: \"anna.md\"\n---\n");
  EXPECT_TRUE(path_exists(dir.file("authors/anna.md")));
  // The report uses the singular for a count of one.
  EXPECT_EQ(db.rename("authors", "bob", "robert"),
            "RENAME authors/bob.md \u2192 robert.md \u2014 updated 1 reference");
  // A list item is a reference too; its entry is rewritten, the other items kept.
  EXPECT_EQ(db.rename("tags", "x", "ex"), "RENAME tags/x.md \u2192 ex.md \u2014 updated 1 reference");
  EXPECT_NE(dir.read("posts/p1.md").find("ex.md"), std::string::npos);
  // After the rename, the tags list still holds both items.
  EXPECT_EQ(
      parse_file(dir.file("posts/p1.md"), std::nullopt, false).raw_frontmatter.get("tags")->children.size(),
      2u);
  // A missing record, an existing target and names that would leave the folder are each refused
  // with their own message.
  EXPECT_EQ(error_of([&] { db.rename("authors", "ghost", "g2"); }), "File not found: authors/ghost.md");
  EXPECT_EQ(error_of([&] { db.rename("authors", "anna", "robert"); }),
            "Target already exists: authors/robert.md");
  EXPECT_TRUE(error_of([&] { db.rename("authors", "anna", "../escaped"); }).starts_with("Invalid file name"));
  EXPECT_TRUE(error_of([&] { db.rename("../authors", "anna", "x"); }).starts_with("Invalid table name"));
}

TEST(Database, RenameTable) {
  TempDir dir;
  vesk::testing::write_blog(dir);
  Database db(dir.str());
  // The link sources and targets in the database config and the "table:" line of the renamed
  // folder's schema are both rewritten.
  EXPECT_EQ(db.rename_table("posts", "articles"), "RENAME TABLE posts \u2192 articles");
  std::string config = dir.read("_vesk.md");
  EXPECT_NE(config.find("from: articles.author"), std::string::npos);
  EXPECT_NE(config.find("to: articles.path"), std::string::npos);
  EXPECT_NE(config.find("from: comments.post"), std::string::npos);
  EXPECT_NE(dir.read("articles/_vesk.md").find("table: articles"), std::string::npos);
  EXPECT_EQ(db.table_names(), (std::vector<std::string>{"articles", "authors", "comments", "tags"}));
  // The open Database sees the new name at once, without reopening.
  EXPECT_EQ(db.config().foreign_keys[0].from_table, "articles");
  EXPECT_EQ(error_of([&] { db.rename_table("posts", "x"); }), "Table 'posts' not found");
  EXPECT_EQ(error_of([&] { db.rename_table("tags", "authors"); }), "Table 'authors' already exists");
  EXPECT_TRUE(error_of([&] { db.rename_table("tags", "../elsewhere"); }).starts_with("Invalid table name"));
  // A refused rename leaves the table folder where it was.
  EXPECT_TRUE(path_exists(dir.file("tags/_vesk.md")));
}

TEST(Database, TableNamesMustReadBackAsThemselves) {
  // Good names include spaces, digits, non-ASCII letters and a leading '-'. Bad ones are empty,
  // dot names, path separators, dots, control characters, YAML indicators at the start, quotes,
  // and spaces or a colon at either end.
  for (const char* good : {"notes", "my_notes", "my notes", "2024", "Ünïcode", "-x"})
    EXPECT_NO_THROW(check_table_name(good)) << good;
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "my.comments", "x\ny", "x\ty", "x #y", "x: y", "[x",
                          "{x", "&x", "*x", "!x", "'x'", " x", "x ", "x:"})
    EXPECT_TRUE(error_of([&] { check_table_name(bad); }).starts_with("Invalid table name"))
        << "[" << bad << "]";
}

TEST(CascadeExecution, DeletesPrunesAndReports) {
  TempDir dir;
  vesk::testing::write_blog(dir);
  // The plan is built from rows loaded off disk, the same shape build_cascade_plan takes in the
  // cascade tests.
  DatabaseConfig config = load_database_config(dir.str());
  TableMap tables;
  Database db(dir.str());
  for (const auto& name : db.table_names())
    tables[name] = LoadedTable{db.table(name).schema(), db.table(name).load().first};

  CascadePlan plan = build_cascade_plan("authors", {"ann.md"}, config, tables);
  // The report counts primary deletes and cascaded deletes apart. Afterwards no journal is left in
  // any table folder the cascade touched.
  EXPECT_EQ(execute_cascade_plan(dir.str(), plan), "DELETE 1 (cascade: 3 deleted)");
  for (const char* gone : {"authors/ann.md", "posts/p1.md", "posts/p2.md", "comments/c1.md"})
    EXPECT_FALSE(path_exists(dir.file(gone)));
  for (const char* table : {"authors", "posts", "comments"})
    EXPECT_FALSE(path_exists(dir.file(std::string(table) + "/.vesk_journal")));

  CascadePlan tags = build_cascade_plan("tags", {"y.md"}, config, tables);  // p3 lists y.md; p1 is gone
  EXPECT_EQ(execute_cascade_plan(dir.str(), tags), "DELETE 1 (cascade: 1 list refs pruned)");
  // Pruning the last item leaves the "tags:" key with no items.
  EXPECT_EQ(dir.read("posts/p3.md"), "---\nauthor: bob.md\ntags:\n---\n");
  // An empty plan still reports, with a count of zero.
  EXPECT_EQ(execute_cascade_plan(dir.str(), CascadePlan{}), "DELETE 0");
}

namespace {

// Flattens every table, row and finding into one string, so a cached load and a fresh load can be
// compared with a single equality.
std::string dump(const DatabaseLoad& db) {
  std::string out;
  for (const auto& [name, table] : db.tables) {
    out += "[" + name + "]\n";
    for (const auto& row : table.rows) {
      for (const auto& [k, v] : row) out += k + "=" + v.to_display_string() + " ";
      out += "\n";
    }
  }
  for (const auto& f : db.findings) out += f.to_string() + "\n";
  return out;
}

}  // namespace

TEST(DatabaseCache, AnswersAsAFreshLoadThroughEveryChange) {
  // After each change the cached load gives what a fresh load gives: tables, rows, foreign-key and view
  // findings, views; while nothing changed, the views are the ones built before, not built again.
  TempDir dir;
  vesk::testing::write_blog(dir);
  std::string config = dir.read("_vesk.md");
  auto with_views = [&](const std::string& views) {
    std::string text = config;
    // The views block is inserted just before the config's body heading, replacing any earlier
    // block because it starts from the saved text.
    text.insert(text.find("---\n\n# Blog"), "views:\n" + views);
    dir.write("_vesk.md", text);
  };
  with_views("  - name: ann_posts\n    query: SELECT path FROM posts WHERE author = 'ann.md'\n");
  DatabaseCache cache;
  auto same = [&](const char* step) {
    DatabaseLoad cached = load_database(dir.str(), cache);
    EXPECT_EQ(dump(cached), dump(load_database(dir.str()))) << step;
    return cached;
  };
  DatabaseLoad first = same("first");
  DatabaseLoad second = same("unchanged");
  ASSERT_FALSE(second.tables.at("ann_posts").rows.empty());
  // The unchanged second load returns the same view rows as the first.
  EXPECT_EQ(second.tables.at("ann_posts").rows[0].get("path"), first.tables.at("ann_posts").rows[0].get("path"));

  dir.write("posts/p3.md", "---\nauthor: ann.md\n---\n");
  same("a record changed");
  dir.write("posts/p4.md", "---\nauthor: nobody.md\n---\n");
  same("a broken foreign key");
  std::filesystem::remove(dir.file("posts/p4.md"));
  same("a record removed");
  with_views("  - name: today\n    query: SELECT path, CURRENT_DATE AS d FROM tags\n");
  DatabaseLoad clock = same("a view reading the clock");
  EXPECT_NE(same("again").tables.at("today").rows[0].get("d"), clock.tables.at("today").rows[0].get("d"));
  // Removing a folder, then giving another folder's schema a different table name, checks that the
  // cache follows tables that vanish or change name.
  std::filesystem::remove_all(dir.file("tags"));
  same("a table removed");
  dir.write("authors/_vesk.md", "---\ntype: schema\ntable: writers\nfrontmatter:\n  name: {type: string}\n---\n");
  same("a table renamed by its schema");
}

TEST(Database, OpeningRemovesOnlyTheEngineLeftoversOfTheDatabaseFolder) {
  TempDir dir;
  vesk::testing::write_blog(dir);
  // Only a commit marker with sixteen lowercase hex digits and an engine temp name are removed. An
  // uppercase-hex marker, a non-hex suffix and an unrelated ".tmp" file are kept.
  std::vector<std::string> removed = {".vesk_commit_0123456789abcdef", ".vesk_tmp.Ab12Cd34Ef56"};
  std::vector<std::string> kept = {".vesk_commit_notes", ".vesk_commit_0123456789ABCDEF", "notes.tmp"};
  for (const auto& name : removed) dir.write(name, "");
  for (const auto& name : kept) dir.write(name, "");
  Database db(dir.str());
  for (const auto& name : removed) EXPECT_FALSE(path_exists(dir.file(name))) << name;
  for (const auto& name : kept) EXPECT_TRUE(path_exists(dir.file(name))) << name;
}

// Only table references and their qualifiers change. String literals, comments, column aliases,
// longer names with the same prefix, and qualifiers of an alias that shadows the table stay as
// written. Backquotes around the name are kept.
TEST(Database, ViewSqlRenamesTableReferencesOnly) {
  struct Case {
    std::string sql, expected;
  } cases[] = {
      {"SELECT * FROM posts", "SELECT * FROM articles"},
      {"SELECT posts.title FROM posts WHERE posts.author = 'posts.md'",
       "SELECT articles.title FROM articles WHERE articles.author = 'posts.md'"},
      {"SELECT p.title FROM posts p JOIN authors a ON a.path = p.author",
       "SELECT p.title FROM articles p JOIN authors a ON a.path = p.author"},
      {"SELECT c.post FROM comments c LEFT JOIN `posts` ON c.post = posts.path -- posts\n",
       "SELECT c.post FROM comments c LEFT JOIN `articles` ON c.post = articles.path -- posts\n"},
      // An alias named like the table keeps its qualifiers; a longer name is another table.
      {"SELECT posts.x FROM other AS posts", "SELECT posts.x FROM other AS posts"},
      {"SELECT posts_old.x FROM posts_old", "SELECT posts_old.x FROM posts_old"},
      {"SELECT title AS posts FROM notes", "SELECT title AS posts FROM notes"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sql_with_table_renamed(c.sql, "posts", "articles"), c.expected) << c.sql;
  // A new name that is not a plain identifier, such as one starting with a digit or holding a
  // space, is written in backquotes.
  EXPECT_EQ(sql_with_table_renamed("SELECT * FROM posts", "posts", "2024"), "SELECT * FROM `2024`");
  EXPECT_EQ(sql_with_table_renamed("SELECT * FROM posts", "posts", "my notes"), "SELECT * FROM `my notes`");
}
