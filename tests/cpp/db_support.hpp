/*
 * Writes a fixed blog database into a test folder: a database file declaring three foreign keys,
 * one schema per table, and records whose references use both plain and quoted file names.
 */
#pragma once

#include <string>

#include "test_support.hpp"

namespace vesk::testing {

// A small database: authors, posts (scalar author, list of tags) and comments, with foreign keys.
inline void write_blog(TempDir& dir) {
  dir.write("_vesk.md",
            "---\ntype: database\nname: blog\nforeign_keys:\n  - from: posts.author\n    to: authors.path\n"
            "  - from: comments.post\n    to: posts.path\n  - from: posts.tags\n    to: tags.path\n---\n\n# "
            "Blog\n");
  // Every schema shares a Notes section and an optional H1; only the front-matter fields differ
  // per table.
  auto schema = [](const std::string& table, const std::string& fields) {
    return "---\ntype: schema\ntable: " + table + "\nfrontmatter:\n" + fields +
           "sections:\n  Notes: {}\nh1:\n  required: false\n---\n";
  };
  dir.write("authors/_vesk.md", schema("authors", "  name: {type: string}\n"));
  dir.write("posts/_vesk.md", schema("posts", "  author: {type: string}\n  tags: {type: \"string[]\"}\n"));
  dir.write("comments/_vesk.md", schema("comments", "  post: {type: string}\n"));
  dir.write("tags/_vesk.md", schema("tags", "  label: {type: string}\n"));
  dir.write("authors/ann.md", "---\nname: Ann\n---\n");
  dir.write("authors/bob.md", "---\nname: Bob\n---\n");
  // The body line "author: ann.md" lies under Notes, outside the front matter.
  dir.write(
      "posts/p1.md",
      "---\nauthor: ann.md\ntags:\n  - x.md\n  - \"y.md\"\n---\n\n## Notes\n\nWritten by author: ann.md\n");
  dir.write("posts/p2.md", "---\nauthor: \"ann.md\"\n---\n");
  dir.write("posts/p3.md", "---\nauthor: bob.md\ntags:\n  - y.md\n---\n");
  // c1 points at p2, which has no tags, while p3 refers to bob and to tag y.
  dir.write("comments/c1.md", "---\npost: p2.md\n---\n");
  dir.write("tags/x.md", "---\nlabel: X\n---\n");
  dir.write("tags/y.md", "---\nlabel: Y\n---\n");
}

}  // namespace vesk::testing
