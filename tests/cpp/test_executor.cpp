/*
 * Runs SQL through `execute` against a fresh blog database that `write_blog` writes into a
 * `TempDir`. Result columns are checked through `column`, and refused statements through the error
 * text that `error_of` captures. The tests compare a handle on the whole database folder with one
 * on a single table folder. They also cover views stored in the database's `_vesk.md`, foreign-key
 * deletes under RESTRICT and CASCADE, and whether a cascade killed partway is rolled back or
 * completed at the next open. Each test builds its own directory, so no state passes from one test
 * to another.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "db_support.hpp"
#include "vesk/util/error.hpp"
#include "vesk/db/executor.hpp"
#include "vesk/util/fs.hpp"
#include "vesk/db/database.hpp"

using namespace vesk;
using vesk::testing::error_of;
using vesk::testing::TempDir;

namespace {

// Pulls one named column out of a result as display strings, in row order. A row without that
// column yields "?" instead of failing, so a wrong name shows up as a visible mismatch. The
// outcome must carry rows, since `rows()` is dereferenced without a check.
std::vector<std::string> column(const ExecuteOutcome& out, const std::string& name) {
  std::vector<std::string> values;
  for (const auto& row : out.result.rows()->rows)
    values.push_back(row.get(name) ? row.get(name)->to_display_string() : "?");
  return values;
}

using Strings = std::vector<std::string>;

}  // namespace

TEST(Executor, SelectsOverADatabase) {
  TempDir dir;
  vesk::testing::write_blog(dir);
  std::string db = dir.str();
  // Counts posts per author and sorts by the count, descending: one author has two posts and the
  // other has one, so the column reads 2 then 1.
  EXPECT_EQ(
      column(execute(db,
                     "SELECT a.name, COUNT(*) AS n FROM authors a JOIN posts p ON p.author = a.path GROUP BY "
                     "a.name ORDER BY n DESC"),
             "n"),
      (Strings{"2", "1"}));
  // An IN subquery on another table: Bob's author path selects his single post.
  EXPECT_EQ(
      column(
          execute(db, "SELECT path FROM posts WHERE author IN (SELECT path FROM authors WHERE name = 'Bob')"),
          "path"),
      Strings{"p3.md"});
  // The CTE is read back through `SELECT *`, so its single column comes out unchanged.
  EXPECT_EQ(
      column(execute(db, "WITH a AS (SELECT path FROM authors WHERE name = 'Ann') SELECT * FROM a"), "path"),
      Strings{"ann.md"});
  // A WITH item shadows the table of the same name.
  EXPECT_EQ(
      column(execute(db, "WITH posts AS (SELECT path FROM authors) SELECT COUNT(*) AS n FROM posts"), "n"),
      Strings{"2"});
  // A derived table with an alias: the outer SELECT sees only the columns and rows the inner
  // SELECT keeps.
  EXPECT_EQ(column(execute(db, "SELECT path FROM (SELECT path, author FROM posts WHERE author = 'bob.md') t"),
                   "path"),
            Strings{"p3.md"});
  // An unknown table is reported as an execution error, with the prefix that every executor
  // failure carries.
  EXPECT_EQ(error_of([&] { execute(db, "SELECT * FROM nope"); }),
            "Query execution error: table 'nope' not found in database");
}

// Opens a handle on the posts folder alone. Any statement that needs the database level, or that
// names any table other than posts, must be refused.
TEST(Executor, TableFolderRules) {
  TempDir dir;
  vesk::testing::write_blog(dir);
  std::string posts = dir.file("posts");
  EXPECT_EQ(column(execute(posts, "SELECT path FROM posts WHERE author = 'bob.md'"), "path"), Strings{"p3.md"});
  struct Case {
    const char* sql;
    const char* message;
  } cases[] = {
      {"WITH c AS (SELECT * FROM t) SELECT * FROM c", "CTEs (WITH) require a database directory"},
      {"DELETE FROM posts CASCADE", "CASCADE/RESTRICT requires a database directory"},
      {"CREATE VIEW v AS SELECT * FROM posts", "CREATE VIEW requires a database directory"},
      {"DROP VIEW v", "DROP VIEW requires a database directory"},
      // A table folder answers to its own name only: another name is never read or written in its place.
      {"SELECT path FROM anything", "This handle is on table 'posts', but the statement names 'anything': "
                                    "open the database folder to use other tables"},
      {"SELECT p.path FROM posts p JOIN ghost g ON g.x = p.path",
       "This handle is on table 'posts', but the statement names 'ghost': open the database folder to use "
       "other tables"},
      {"DELETE FROM authors WHERE path = 'p3.md'",
       "This handle is on table 'posts', but the statement names 'authors': open the database folder to use "
       "other tables"},
      {"UPDATE whatever SET author = 'ann.md'",
       "This handle is on table 'posts', but the statement names 'whatever': open the database folder to use "
       "other tables"},
      {"INSERT INTO authors (name) VALUES ('x')",
       "This handle is on table 'posts', but the statement names 'authors': open the database folder to use "
       "other tables"},
      {"DELETE FROM posts WHERE path IN (SELECT path FROM authors)",
       "This handle is on table 'posts', but the statement names 'authors': open the database folder to use "
       "other tables"},
      {"DELETE FROM posts WHERE LOWER(nope) IS NULL", "Unknown column 'nope' (did you mean 'Notes'?)"},
  };
  // Every refused statement is expected to carry the common execution-error prefix before its own
  // message.
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { execute(posts, c.sql); }), std::string("Query execution error: ") + c.message);
  // The authors record is checked as well, because two of the refused statements aim at authors.
  for (const char* f : {"posts/p1.md", "posts/p2.md", "posts/p3.md", "authors/ann.md"})
    EXPECT_TRUE(std::filesystem::exists(dir.file(f))) << f;  // the refused statements changed nothing
  // Moves p3 to Ann so that, from here on, every post has the same author.
  EXPECT_EQ(*execute(posts, "UPDATE posts SET author = 'ann.md' WHERE path = 'p3.md'").result.message(),
            "UPDATE 1");
  // Each post has an author, so the condition matches nothing; the result is still a Delete that
  // reports zero affected rows.
  StatementResult r = execute(posts, "DELETE FROM posts WHERE LOWER(author) IS NULL").result;
  EXPECT_EQ(r.kind, StatementKind::Delete);
  EXPECT_EQ(r.affected, 0);
  // A subquery on the handle's own table is allowed. It picks all three posts, now all Ann's, and
  // the deleted paths come back in sorted order.
  r = execute(posts, "DELETE FROM posts WHERE path IN (SELECT path FROM posts WHERE author = 'ann.md')").result;
  EXPECT_EQ(r.affected, 3);
  EXPECT_EQ(r.paths, (Strings{"p1.md", "p2.md", "p3.md"}));
}

// Views can be created, queried and dropped only through the database folder. Writing through a
// view, reusing a name, or creating a view whose query fails are all refused.
TEST(Executor, ViewsAreStoredAndReadOnly) {
  TempDir dir;
  vesk::testing::write_blog(dir);
  std::string db = dir.str();
  EXPECT_EQ(*execute(db, "CREATE VIEW ann_posts AS SELECT path, author FROM posts WHERE author = 'ann.md'")
                 .result.message(),
            "View 'ann_posts' created");
  // The view's SELECT text is saved in the database config file, which is what makes it last
  // beyond this handle.
  EXPECT_NE(dir.read("_vesk.md").find("SELECT path, author FROM posts WHERE author = 'ann.md'"),
            std::string::npos);
  EXPECT_EQ(column(execute(db, "SELECT path FROM ann_posts ORDER BY path"), "path"),
            (Strings{"p1.md", "p2.md"}));
  // A view may not take the name of an existing view or table.
  EXPECT_EQ(error_of([&] { execute(db, "CREATE VIEW ann_posts AS SELECT * FROM posts"); }),
            "Query execution error: Name 'ann_posts' already exists as a table or view");
  EXPECT_EQ(error_of([&] { execute(db, "UPDATE ann_posts SET author = 'x'"); }),
            "Query execution error: Cannot write to view 'ann_posts' \u2014 views are read-only");
  // The view query is validated when the view is created, and the failure nests the inner
  // execution error in the message.
  EXPECT_EQ(error_of([&] { execute(db, "CREATE VIEW broken AS SELECT * FROM nowhere"); }),
            "Query execution error: View query failed validation: Query execution error: table 'nowhere' not "
            "found in "
            "database");
  EXPECT_EQ(*execute(db, "DROP VIEW ann_posts").result.message(), "View 'ann_posts' dropped");
  // DROP VIEW on a table name is refused as if no such view existed.
  EXPECT_EQ(error_of([&] { execute(db, "DROP VIEW posts"); }),
            "Query execution error: View 'posts' does not exist");
}

// A view runs its saved SELECT exactly as a direct query would, including a subquery in WHERE.
TEST(Executor, ViewsRunLikeAnyQuery) {
  TempDir dir;
  vesk::testing::write_blog(dir);
  std::string db = dir.str();
  // The saved SELECT is cut where the parser found it, whatever the spacing and case around AS.
  EXPECT_EQ(*execute(db, "create view v1 as\n  Select path AS p FROM posts WHERE author IN "
                         "(SELECT path FROM authors WHERE name = 'Ann')")
                 .result.message(),
            "View 'v1' created");
  // The text is kept as written, with its original case and spacing, beginning at the SELECT.
  EXPECT_NE(dir.read("_vesk.md").find("Select path AS p FROM posts WHERE author IN"), std::string::npos);
  // A subquery in a view's WHERE is run like in any query: the view has the rows the SELECT has.
  Strings direct = column(execute(db, "SELECT path AS p FROM posts WHERE author IN "
                                      "(SELECT path FROM authors WHERE name = 'Ann') ORDER BY p"),
                          "p");
  // Guards the next comparison: two empty lists would otherwise match trivially.
  EXPECT_FALSE(direct.empty());
  EXPECT_EQ(column(execute(db, "SELECT p FROM v1 ORDER BY p"), "p"), direct);
  // A column list would be lost in the config, so it is refused rather than dropped.
  EXPECT_EQ(error_of([&] { execute(db, "CREATE VIEW v2 (a) AS SELECT path FROM posts"); }),
            "Query execution error: CREATE VIEW with a column list is not supported: name the columns with AS in "
            "the SELECT");
}

// Checks foreign keys on delete: RESTRICT refuses when a record still references the target,
// CASCADE also removes the dependents, and a path-like table name fails at parse time.
TEST(Executor, ForeignKeyDeletes) {
  TempDir dir;
  vesk::testing::write_blog(dir);
  std::string db = dir.str();
  // Comment c1 points at p2 through comments.post, so RESTRICT refuses and lists each reference it
  // found.
  std::string msg = error_of([&] { execute(db, "DELETE FROM posts WHERE path = 'p2.md' RESTRICT"); });
  EXPECT_EQ(msg,
            "Query execution error: RESTRICT: cannot delete \u2014 1 dependent references:\n  comments/c1.md "
            "references "
            "posts/p2.md via comments.post");
  // The refused delete must leave the post file in place.
  EXPECT_TRUE(path_exists(dir.file("posts/p2.md")));
  // No record references p3, so RESTRICT lets it go.
  EXPECT_EQ(*execute(db, "DELETE FROM posts WHERE path = 'p3.md' RESTRICT").result.message(), "DELETE 1");
  // The message counts the author's record itself as DELETE 1, and the records removed through
  // references separately as the cascade figure.
  EXPECT_EQ(*execute(db, "DELETE FROM authors WHERE name = 'Ann' CASCADE").result.message(),
            "DELETE 1 (cascade: 3 deleted)");
  // Only the prefix is compared, so the exact parse message is free to vary.
  EXPECT_EQ(error_of([&] { execute(db, "DELETE FROM ../posts"); }).substr(0, 18), "Query parse error:");
}

namespace {

// Every record file of the database, by relative path.
std::map<std::string, std::string> records(const TempDir& dir) {
  // Maps each `.md` file's path, relative to the database root, to its content. Files without that
  // extension, such as journals, are left out, so the snapshot compares records only.
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.str()))
    if (e.path().extension() == ".md")
      files[std::filesystem::relative(e.path(), dir.str())] =
          dir.read(std::filesystem::relative(e.path(), dir.str()));
  return files;
}

}  // namespace

// Interrupts the same cascade delete at many points and requires every outcome to be all or
// nothing once the database is reopened.
TEST(Executor, KilledCascadeIsUndoneAtTheNextOpen) {
  // The delays run from an immediate kill up to 100 ms, so the kill can land before, during or
  // after the deletions.
  for (int delay_us : {0, 1000, 2000, 3000, 4000, 6000, 8000, 12000, 20000, 40000, 100000}) {
    TempDir dir;
    vesk::testing::write_blog(dir);
    // Adds 80 posts by Ann, each with a comment pointing at it. This makes the cascade long enough
    // to be interrupted and gives it two levels to follow.
    for (int i = 0; i < 80; ++i) {
      dir.write(fmt::format("posts/q{:02}.md", i), "---\nauthor: ann.md\ntags:\n  - y.md\n---\n");
      dir.write(fmt::format("comments/k{:02}.md", i), fmt::format("---\npost: q{:02}.md\n---\n", i));
    }
    // The snapshot taken before the delete is the state that an undo must restore exactly.
    auto before = records(dir);
    // Runs the cascade delete under `run_and_kill`, which is passed the current delay.
    vesk::testing::run_and_kill(
        delay_us, [&] { execute(dir.str(), "DELETE FROM authors WHERE name = 'Ann' CASCADE"); });
    Database reopened(dir.str());  // opening every table recovers its journal
    auto after = records(dir);
    // A rolled-back run matches the snapshot exactly. A finished run is recognised by the absence
    // of three sample records: the author, the first added post and the last added comment.
    bool untouched = after == before;
    bool finished = !after.contains("authors/ann.md") && !after.contains("posts/q00.md") &&
                    !after.contains("comments/k79.md");
    EXPECT_TRUE(untouched || finished) << "killed after " << delay_us << "us";

    // Whichever outcome happened, no table may still hold a journal file after the reopen.
    for (const char* t : {"authors", "posts", "comments"})
      EXPECT_FALSE(path_exists(dir.file(std::string(t) + "/.vesk_journal")));
  }
}
