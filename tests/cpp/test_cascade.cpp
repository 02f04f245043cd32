/*
 * Tests foreign-key cascade planning on a small blog kept entirely in memory, with no files.
 * blog_config declares the links and blog_tables supplies rows that exercise them: a self-link
 * cycle, a list column, a null reference and a dangling author. The CASCADE and RESTRICT plans are
 * compared through the text each action or violation renders. resolve_fk_value and prune_list_item
 * are then tested on their own.
 */
#include <gtest/gtest.h>

#include "query_support.hpp"
#include "vesk/db/cascade.hpp"

using namespace vesk;
using namespace vesk::testing;

namespace {

DatabaseConfig blog_config() {
  DatabaseConfig c;
  c.name = "blog";
  // Each link names the source table and column, then the target table and column. posts.tags
  // matches tags by name rather than path, so deleting y.md must first look up its name "y".
  c.foreign_keys = {{"posts", "author", "authors", "path"},
                    {"comments", "post", "posts", "path"},
                    {"posts", "tags", "tags", "name"},
                    {"authors", "mentor", "authors", "path"}};
  return c;
}

TableMap blog_tables() {
  TableMap t;
  // ann and bob mentor each other, a cycle the planner has to stop on.
  t["authors"].rows = {make_row({{"path", "ann.md"}, {"mentor", "bob.md"}}),
                       make_row({{"path", "bob.md"}, {"mentor", "ann.md"}})};
  t["posts"].rows = {make_row({{"path", "p1.md"}, {"author", "ann.md"}, {"tags", Value(List{"x", "y"})}}),
                     make_row({{"path", "p2.md"}, {"author", "ann.md"}}),
                     make_row({{"path", "p3.md"}, {"author", "cy.md"}, {"tags", Value(List{"y"})}})};
  // c2's post is null, so it references nothing and never appears in a plan.
  t["comments"].rows = {make_row({{"path", "c1.md"}, {"post", "p2.md"}}),
                        make_row({{"path", "c2.md"}, {"post", Value()}})};
  t["tags"].rows = {make_row({{"path", "y.md"}, {"name", "y"}})};
  return t;
}

std::vector<std::string> texts(const CascadePlan& plan) {
  std::vector<std::string> out;
  for (const auto& a : plan.actions) out.push_back(cascade_action_text(a));
  return out;
}

}  // namespace

// Level one holds ann's posts and bob, who names ann as mentor. c1 follows at level two because it
// depends on p2. ann appears only as the primary delete, not again through bob's mentor link.
TEST(CascadePlan, BreadthFirstDeletesAndPrunes) {
  CascadePlan plan = build_cascade_plan("authors", {"ann.md"}, blog_config(), blog_tables());
  ASSERT_EQ(plan.primary_deletes.size(), 1u);
  EXPECT_EQ(primary_delete_text(plan.primary_deletes[0]), "authors/ann.md");
  // Mutual mentors end up deleted once; the comment on p2 comes at the next level.
  EXPECT_EQ(texts(plan), (std::vector<std::string>{"DELETE posts/p1.md", "DELETE posts/p2.md",
                                                   "DELETE authors/bob.md", "DELETE comments/c1.md"}));

  // A list column is pruned rather than deleted: p1 and p3 lose only their 'y' item.
  CascadePlan tag = build_cascade_plan("tags", {"y.md"}, blog_config(), blog_tables());
  EXPECT_EQ(texts(tag), (std::vector<std::string>{"PRUNE posts/p1.md remove 'y' from tags",
                                                  "PRUNE posts/p3.md remove 'y' from tags"}));
  // With no loaded tables, nothing references ann, so the plan is empty.
  EXPECT_TRUE(build_cascade_plan("authors", {"ann.md"}, blog_config(), {}).actions.empty());
}

TEST(RestrictPlan, ListsDirectReferencesOnly) {
  // p9.md matches no row and adds nothing. RESTRICT plans no actions and only lists the rows that
  // point straight at a deleted record.
  CascadePlan plan = build_restrict_plan("posts", {"p2.md", "p9.md"}, blog_config(), blog_tables());
  EXPECT_TRUE(plan.actions.empty());
  EXPECT_EQ(plan.violations,
            std::vector<std::string>{"comments/c1.md references posts/p2.md via comments.post"});
  CascadePlan authors = build_restrict_plan("authors", {"ann.md"}, blog_config(), blog_tables());
  // Only direct references count, so c1's link to p2 is not reported.
  EXPECT_EQ(authors.violations.size(), 3u);  // two posts and bob's mentor link
}

TEST(ResolveFkValue, PathAndColumns) {
  TableMap t = blog_tables();
  // The path column yields the file name itself; any other column is read from that record's row.
  // An unknown record or table yields no value.
  EXPECT_EQ(resolve_fk_value("tags", "y.md", "path", t), "y.md");
  EXPECT_EQ(resolve_fk_value("tags", "y.md", "name", t), "y");
  EXPECT_FALSE(resolve_fk_value("tags", "z.md", "name", t));
  EXPECT_FALSE(resolve_fk_value("nope", "y.md", "name", t));
}

// Quoted and unquoted items equal to "b" are all removed, and flow lists are left alone. CRLF
// input comes back with LF only, and headings below the frontmatter are untouched.
TEST(PruneListItem, TableOfTexts) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"---\ntags:\n  - a\n  - \"b\"\n  - 'b'\n  - c\ntitle: x\n---\n",
       "---\ntags:\n  - a\n  - c\ntitle: x\n---\n"},
      {"---\ntags: [a, b]\n---\n", "---\ntags: [a, b]\n---\n"},  // flow lists stay
      {"---\r\ntags:\r\n- b\r\n---\r\n## tags:\n- b\n", "---\ntags:\n---\n## tags:\n- b\n"},
      {"---\ntags:\n- b", "---\ntags:"},
  };
  for (const auto& c : cases) EXPECT_EQ(prune_list_item(c.text, "tags", "b"), c.expected) << c.text;
}
