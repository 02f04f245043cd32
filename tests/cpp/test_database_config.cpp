/*
 * Checks that load_database_config reads the frontmatter of a folder's _vesk.md into a
 * DatabaseConfig, and that each malformed key throws an Error of kind DatabaseConfig with its own
 * fixed message. It also checks that save_database_config rewrites only the views key and leaves
 * every other key and the body after the closing --- byte for byte. Each test writes _vesk.md into
 * a TempDir and then loads, saves and reads back. is_database_dir is checked beside the loads, and
 * CRLF files are covered for both load and save.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vesk/db/database_config.hpp"
#include "vesk/util/error.hpp"

using namespace vesk;

TEST(DatabaseConfig, LoadsEveryKey) {
  vesk::testing::TempDir dir;
  dir.write(
      "_vesk.md",
      "---\ntype: database\nname: work\nforeign_keys:\n  - from: tasks.project.id\n    to: projects.path\n"
      "views:\n  - name: open\n    query: SELECT * FROM tasks WHERE status = 'open'\n"
      "sync:\n  remote_host: example.org\n  remote_path: /srv/db\n  ssh_key: 7\n---\n# Work\n");
  EXPECT_TRUE(is_database_dir(dir.str()));
  DatabaseConfig c = load_database_config(dir.str());
  EXPECT_EQ(c.name, "work");
  ASSERT_EQ(c.foreign_keys.size(), 1u);
  // The from value "tasks.project.id" is split at its first dot only, so the table is tasks and
  // the column keeps its own dot as project.id.
  EXPECT_EQ(c.foreign_keys[0].from_table, "tasks");
  EXPECT_EQ(c.foreign_keys[0].from_column, "project.id");
  EXPECT_EQ(c.foreign_keys[0].to_table, "projects");
  ASSERT_EQ(c.views.size(), 1u);
  EXPECT_EQ(c.views[0].query, "SELECT * FROM tasks WHERE status = 'open'");
  ASSERT_TRUE(c.sync);
  EXPECT_EQ(c.sync->remote_host, "example.org");
  // ssh_key was written as the integer 7; the load treats a non-string key as absent rather than
  // failing.
  EXPECT_FALSE(c.sync->ssh_key);
}

// Every case overwrites the same _vesk.md, so each one is checked on its own text alone.
TEST(DatabaseConfig, ErrorMessages) {
  vesk::testing::TempDir dir;
  struct Case {
    std::string frontmatter;
    std::string message;
  } cases[] = {
      {"type: schema\nname: x\n", "_vesk.md: frontmatter must have 'type: database'"},
      {"type: database\n", "_vesk.md: frontmatter must have 'name' as a string"},
      {"type: database\nname: x\nforeign_keys: [3]\n", "_vesk.md: each foreign_key must be a mapping"},
      {"type: database\nname: x\nforeign_keys:\n  - from: a.b\n",
       "_vesk.md: foreign_key 'from' and 'to' must be 'table.column' format"},
      {"type: database\nname: x\nviews: [q]\n",
       "_vesk.md: each view must be a mapping with 'name' and 'query'"},
      {"type: database\nname: x\nviews:\n  - query: q\n", "_vesk.md: each view must have a 'name' string"},
      {"type: database\nname: x\nviews:\n  - name: v\n", "_vesk.md: view 'v' must have a 'query' string"},
      {"type: database\nname: x\nsync: host\n",
       "_vesk.md: 'sync' must be a mapping with 'remote_host' and 'remote_path'"},
      {"type: database\nname: x\nsync: {remote_path: p}\n",
       "_vesk.md: sync must have 'remote_host' as a string"},
      {"type: database\nname: x\nsync: {remote_host: h}\n",
       "_vesk.md: sync must have 'remote_path' as a string"},
  };
  for (const auto& c : cases) {
    dir.write("_vesk.md", "---\n" + c.frontmatter + "---\n");
    try {
      load_database_config(dir.str());
      // FAIL is reached only if the load returns normally; it prints the frontmatter that should
      // have been rejected.
      FAIL() << c.frontmatter;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::DatabaseConfig);
      // what() is the kind's prefix "Database config error: " followed by the case's message,
      // compared whole.
      EXPECT_EQ(e.what(), "Database config error: " + c.message);
    }
  }
  dir.write("_vesk.md", "no frontmatter\n");
  // The inner catch checks the message, and the rethrow lets EXPECT_THROW still see an Error leave
  // the block.
  EXPECT_THROW(
      {
        try {
          load_database_config(dir.str());
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(),
                       "Database config error: Cannot parse _vesk.md: No frontmatter found (file must start "
                       "with '---')");
          throw;
        }
      },
      Error);
  // Views given as a mapping count as none.
  dir.write("_vesk.md", "---\ntype: database\nname: x\nviews: {a: b}\nforeign_keys: 3\n---\n");
  // A views mapping gives no views, and a numeric foreign_keys passes too, while a list holding a
  // wrong element is an error.
  EXPECT_TRUE(load_database_config(dir.str()).views.empty());

  vesk::testing::TempDir empty;
  // A folder without _vesk.md is not a database dir, and loading it puts the folder's path in the
  // message.
  EXPECT_FALSE(is_database_dir(empty.str()));
  try {
    load_database_config(empty.str());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.what(), "Database config error: No _vesk.md in " + empty.str());
  }
}

// The file lists views before name and has a body after the closing ---, so the save must keep
// both key order and body.
TEST(DatabaseConfig, SaveRewritesOnlyViews) {
  vesk::testing::TempDir dir;
  const std::string body = "\n# Work\n\nBody text, kept as is.\n";
  dir.write("_vesk.md",
            "---\ntype: database\nviews:\n  - name: old\n    query: SELECT 1\nname: work\n---" + body);
  DatabaseConfig c = load_database_config(dir.str());
  // The name is changed only in memory; the reload below still reads "work", since save writes
  // views alone.
  c.name = "ignored";
  c.views = {{"open", "SELECT * FROM t WHERE s = 'open'"}, {"n", "123"}};
  save_database_config(dir.str(), c);
  std::string text = dir.read("_vesk.md");
  EXPECT_TRUE(text.ends_with("---" + body)) << text;
  DatabaseConfig back = load_database_config(dir.str());
  EXPECT_EQ(back.name, "work");
  ASSERT_EQ(back.views.size(), 2u);
  EXPECT_EQ(back.views[0].name, "open");
  EXPECT_EQ(back.views[0].query, "SELECT * FROM t WHERE s = 'open'");
  // Written unquoted, 123 would read back as an integer, so the save must keep the query a string.
  EXPECT_EQ(back.views[1].query, "123");                   // stays a string
  EXPECT_LT(text.find("views"), text.find("name: work"));  // an existing key keeps its position

  // An empty views list removes the key entirely rather than leaving an empty entry.
  c.views.clear();
  save_database_config(dir.str(), c);
  text = dir.read("_vesk.md");
  EXPECT_EQ(text.find("views"), std::string::npos);
  EXPECT_TRUE(text.ends_with("---" + body));
  EXPECT_TRUE(load_database_config(dir.str()).views.empty());
}

TEST(DatabaseConfig, CrlfConfigIsRecognisedAndSaved) {
  vesk::testing::TempDir dir;
  // Every line ends in CRLF, including the --- delimiters, which must still be recognised as
  // frontmatter.
  dir.write("_vesk.md", "---\r\ntype: database\r\nname: x\r\n---\r\n# Notes\r\n");
  EXPECT_TRUE(is_database_dir(dir.str()));
  DatabaseConfig c = load_database_config(dir.str());
  EXPECT_EQ(c.name, "x");
  c.views.push_back(ViewDef{"v", "SELECT * FROM t"});
  save_database_config(dir.str(), c);
  EXPECT_EQ(load_database_config(dir.str()).views.size(), 1u);
  EXPECT_TRUE(dir.read("_vesk.md").ends_with("---\r\n# Notes\r\n"));  // what follows the block is kept
  // A save needs the frontmatter delimiters: text with no opening --- fails with one message, and
  // an opening --- with no closing one fails with another.
  dir.write("_vesk.md", "type: database\n");
  try {
    save_database_config(dir.str(), c);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Database config error: No frontmatter found");
  }
  dir.write("_vesk.md", "---\ntype: database\n");
  try {
    save_database_config(dir.str(), c);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Database config error: Malformed frontmatter");
  }
}
