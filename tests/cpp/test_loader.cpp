/*
 * Tests reading record folders into rows and tables. It covers to_row's column order and typing,
 * load_table's sorted rows and its findings for invalid or unreadable files, subfolders, and
 * checksum marks. load_table_cached must match a plain load while reading only the files whose
 * stat data, checksums or schema changed. Further tests cover build_view_schema's field types,
 * load_database with foreign keys and views, its cache, and Table writes. Each test works in a
 * TempDir. NoTick, as used below, makes fresh writes count as a tick old, so the cache may trust
 * them. Reuse of a cached row is checked by comparing cell pointers: equal pointers mean no new
 * read.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "test_support.hpp"
#include "vesk/db/database_load.hpp"
#include "vesk/format/record_parser.hpp"
#include "vesk/query/runner.hpp"
#include "vesk/table/checksums.hpp"
#include "vesk/table/loader.hpp"
#include "vesk/table/record_files.hpp"
#include "vesk/table/table.hpp"
#include "vesk/util/error.hpp"

using namespace vesk;
using vesk::testing::NoTick;
using vesk::testing::TempDir;

namespace {

// Declares a notes table whose string title is required, with typed due, score and tags, a Summary
// section, and unknown frontmatter allowed.
const char* SCHEMA = R"(---
type: schema
table: notes
frontmatter:
  title:
    type: string
    required: true
  due:
    type: date
  score:
    type: float
  tags:
    type: string[]
sections:
  Summary: {}
rules:
  reject_unknown_frontmatter: false
---
)";

// Builds a valid record: the title and any extra frontmatter lines, an H1, and a Summary section
// whose body is "About <title>." (so "About C." for "C").
std::string record(const std::string& title, const std::string& extra = "") {
  return "---\ntitle: " + title + "\n" + extra + "---\n# " + title + "\n\n## Summary\n\nAbout " + title +
         ".\n";
}

// Dereferences each row's path cell, so every row passed in must have one.
std::vector<std::string> paths(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows) out.push_back(r.get("path")->to_display_string());
  return out;
}

std::vector<std::string> messages(const std::vector<ValidationError>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f.file_path + " | " + f.message);
  return out;
}

// Rewrites a file in place (the folder's time stays) and gives it back its old modification time.
void rewrite_keeping_time(const TempDir& dir, const std::string& name, const std::string& content) {
  // The access and modification times are taken before the write and put back after it. Only size,
  // content and change time can then reveal the rewrite.
  struct stat st;
  ASSERT_EQ(::stat(dir.file(name).c_str(), &st), 0);
  dir.write(name, content);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.file(name).c_str(), times, 0), 0);
}

void set_mtime(const std::string& path, time_t seconds) {
  // Sets both the access and the modification time to the given seconds.
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Renders every cell as name=display (kind number), with hidden cells after, prefixed "hidden ".
// Comparing the lists catches differences of kind and of visibility, not only of text.
std::vector<std::string> cells(const Row& row) {
  std::vector<std::string> out;
  auto cell = [](const std::string& name, const Value& value) {
    return fmt::format("{}={} ({})", name, value.to_display_string(), static_cast<int>(value.kind()));
  };
  for (const auto& [name, value] : row) out.push_back(cell(name, value));
  for (const auto& [name, value] : row.hidden()) out.push_back("hidden " + cell(name, value));
  return out;
}

// A cached load gives exactly what a load without a cache gives.
void expect_uncached_result(const std::string& folder, const TableLoad& cached) {
  TableLoad plain = load_table(folder);
  // Rows are compared as rendered cells, since a cached row may hold different cell objects with
  // equal values.
  ASSERT_EQ(cached.rows.size(), plain.rows.size());
  for (size_t i = 0; i < plain.rows.size(); ++i) EXPECT_EQ(cells(cached.rows[i]), cells(plain.rows[i]));
  EXPECT_EQ(cached.findings, plain.findings);
  EXPECT_EQ(cached.records, plain.records);
  EXPECT_EQ(cached.unread, plain.unread);
}

// Like SCHEMA but recursive, with title as its only field.
const char* RECURSIVE_SCHEMA =
    "---\ntype: schema\ntable: notes\nrecursive: true\nfrontmatter:\n  title:\n"
    "    type: string\n    required: true\n---\n";

}  // namespace

TEST(ToRow, ColumnsTypesAndReplacementOrder) {
  Schema schema;
  schema.frontmatter.set("due", FieldDef{FieldType::Date, false, std::nullopt});
  schema.frontmatter.set("score", FieldDef{FieldType::Float, false, std::nullopt});
  // due and score are declared, while created, modified, other, 7 and notes are not. The body
  // repeats the section "notes".
  ParsedFile parsed = parse_text(
      "---\n"
      "due: 2024-01-15\n"
      "score: 3\n"
      "created: 2024-01-15T08:00:00\n"
      "modified: 2024-01-15\n"
      "other: 2024-01-15\n"
      "7: numeric key\n"
      "notes: from frontmatter\n"
      "---\n"
      "# Title\n"
      "## notes\nfirst\n"
      "## Extra\n  body  \n"
      "## notes\nsecond\n",
      "dir/a.md", false);
  Row row = to_row(parsed, schema);
  std::vector<std::string> keys;
  for (const auto& [k, v] : row) keys.push_back(k);
  // Path comes first, then frontmatter keys in file order, then sections. The key 7 and the H1
  // give no column. "notes" keeps the place of its frontmatter key even though a section gives its
  // value.
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "due", "score", "created", "modified", "other", "notes",
                                            "Extra"}));
  EXPECT_EQ(*row.get("path"), Value("dir/a.md"));
  EXPECT_EQ(*row.get("due"), Value(Date{2024, 1, 15}));
  // score is declared float, so the 3 in the file becomes 3.0.
  EXPECT_EQ(*row.get("score"), Value(3.0));
  EXPECT_EQ(*row.get("created"), Value(DateTime{Date{2024, 1, 15}, 8, 0, 0, 0}));
  // An undeclared stamp holding a date reads as that date, as a bare date under any undeclared key does.
  EXPECT_EQ(*row.get("modified"), Value(Date{2024, 1, 15}));
  EXPECT_EQ(*row.get("other"), Value(Date{2024, 1, 15}));
  // The later "notes" section wins over the earlier one and over the frontmatter value.
  EXPECT_EQ(*row.get("notes"), Value("second"));
  EXPECT_EQ(*row.get("Extra"), Value("body"));
  // A parsed file given up to to_row yields the same row.
  Row taken = to_row(ParsedFile(parsed), schema);
  ASSERT_EQ(taken.size(), row.size());
  auto it = taken.begin();
  for (const auto& [k, v] : row) {
    EXPECT_EQ(it->first, k);
    EXPECT_EQ(it->second, v) << k;
    ++it;
  }

  // A frontmatter key "path" replaces the file path.
  Row renamed = to_row(parse_text("---\npath: elsewhere\n---\n", "a.md", false), schema);
  EXPECT_EQ(renamed.size(), 1u);
  EXPECT_EQ(*renamed.get("path"), Value("elsewhere"));
}

TEST(LoadTable, SortedRowsAndFindingsOfInvalidRecords) {
  TempDir dir;
  dir.write("_vesk.md", SCHEMA);
  dir.write("c.md", record("C", "score: 2\n"));
  dir.write("a.md", record("A", "tags: [x, y]\n"));
  dir.write("b.md", "---\ndue: someday\n---\n# B\n");  // no title, bad date
  dir.write(".hidden.md", record("H"));
  // The upper-case extension and readme.txt are not read as records.
  dir.write("notes.MD", record("N"));
  dir.write("readme.txt", "x");

  TableLoad t = load_table(dir.str());
  EXPECT_EQ(t.schema.table, "notes");
  // Rows come sorted by path. The dot file is read, while b.md is left out for its findings.
  EXPECT_EQ(paths(t.rows), (std::vector<std::string>{".hidden.md", "a.md", "c.md"}));
  EXPECT_EQ(*t.rows[1].get("tags"), Value(List{"x", "y"}));
  EXPECT_EQ(*t.rows[2].get("score"), Value(2.0));
  EXPECT_EQ(*t.rows[2].get("Summary"), Value("About C."));
  // No checksums file has been written, so no row is marked.
  EXPECT_FALSE(t.rows[0].contains(MODIFIED_EXTERNALLY));
  // b.md gives both findings: the missing title comes first, then the bad date.
  ASSERT_EQ(t.findings.size(), 2u);
  EXPECT_EQ(t.findings[0].error_type, ErrorType::MissingField);
  EXPECT_EQ(t.findings[0].file_path, "b.md");
  EXPECT_EQ(t.findings[1].error_type, ErrorType::TypeMismatch);

  try {
    load_table(dir.file("missing"));
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::SchemaNotFound);
  }
}

TEST(LoadTable, SubfoldersAreReadOnRequestAndCountedAsLeftOutOtherwise) {
  TempDir dir;
  dir.write("a.md", record("A"));
  dir.write("b.md", "---\ndue: someday\n---\n# B\n");  // two findings, one record
  dir.write("daily/2024/d.md", record("D"));
  dir.write("daily/e.md", record("E"));
  dir.write("empty/readme.txt", "x");
  // Files under .git, .obsidian, node_modules and daily/.trash are neither read nor counted below.
  for (const char* ignored : {".git/x.md", ".obsidian/y.md", "node_modules/p/z.md", "daily/.trash/t.md"})
    dir.write(ignored, record("X"));

  dir.write("_vesk.md", SCHEMA);
  TableLoad flat = load_table(dir.str());
  // Without recursive, only top-level files are read, and the last finding names the unread daily/
  // folder. count() is 1, for b.md, which has findings and is left out. The message counts the two
  // records under daily.
  LeftOut out = left_out_of(dir.str(), flat);
  EXPECT_EQ(paths(flat.rows), (std::vector<std::string>{"a.md"}));
  EXPECT_EQ(flat.findings.back().error_type, ErrorType::UnreadSubfolder);
  EXPECT_EQ(flat.findings.back().file_path, "daily/");
  EXPECT_EQ(out.count(), 1u);
  EXPECT_EQ(
      out.message(),
      "1 of 2 records in notes has findings and is not in the result; 2 record(s) in subfolders of notes "
      "are not read ('recursive: true' in its _vesk.md reads them)");

  // Inserting "recursive: true" before "rules:" makes the load read subfolders. Rows are then
  // sorted by their path below the folder.
  std::string recursive = SCHEMA;
  recursive.insert(recursive.find("rules:"), "recursive: true\n");
  dir.write("_vesk.md", recursive);
  TableLoad deep = load_table(dir.str());
  EXPECT_EQ(paths(deep.rows), (std::vector<std::string>{"a.md", "daily/2024/d.md", "daily/e.md"}));
  EXPECT_EQ(left_out_of(dir.str(), deep).message(),
            "1 of 4 records in notes has findings and is not in the result");
  // Only the four record files count; the ignored folders and readme.txt do not.
  EXPECT_EQ(data_files(dir.str()).size(), 4u);
}

TEST(LoadTable, UnreadableEntriesAreFindings) {
  TempDir dir;
  dir.write("_vesk.md", SCHEMA);
  dir.write("a.md", record("A"));
  std::filesystem::create_directory(dir.file("dir.md"));  // a folder is never a record
  std::filesystem::create_symlink(dir.file("nowhere"), dir.file("gone.md"));  // as if removed after listing
  ASSERT_EQ(::mkfifo(dir.file("pipe.md").c_str(), 0644), 0);  // refused, not waited on
  // A file whose bytes are not valid UTF-8.
  dir.write("latin1.md", "---\ntitle: caf\xe9\n---\n");

  // Only a.md becomes a row, and dir.md gives no finding at all. The three findings come in path
  // order and carry the file's full path.
  TableLoad t = load_table(dir.str());
  EXPECT_EQ(paths(t.rows), (std::vector<std::string>{"a.md"}));
  EXPECT_EQ(
      messages(t.findings),
      (std::vector<std::string>{
          dir.file("gone.md") + " | Parse error: Cannot read gone.md: " + dir.file("gone.md") +
              ": a symlink to nothing that can be read (No such file or directory)",
          dir.file("latin1.md") + " | Parse error: Cannot read latin1.md: stream did not contain valid UTF-8",
          dir.file("pipe.md") + " | Parse error: Cannot read pipe.md: " + dir.file("pipe.md") +
              ": not a regular file",
      }));
  // Each finding is a ParseError with no field and no line number.
  for (const auto& f : t.findings) {
    EXPECT_EQ(f.error_type, ErrorType::ParseError);
    EXPECT_FALSE(f.field);
    EXPECT_FALSE(f.line_number);
  }
}

TEST(LoadTable, AThousandInvalidFilesStillLoad) {
  TempDir dir;
  dir.write("_vesk.md", SCHEMA);
  // Odd-numbered files are empty, and even ones hold malformed YAML. Zero-padding keeps name order
  // equal to number order.
  for (int i = 0; i < 1000; ++i) dir.write(fmt::format("r{:04}.md", i), i % 2 ? "" : "---\n: [\n---\n");
  TableLoad t = load_table(dir.str());
  EXPECT_TRUE(t.rows.empty());
  ASSERT_EQ(t.findings.size(), 1000u);
  for (size_t i = 0; i < t.findings.size(); ++i) {
    ASSERT_EQ(t.findings[i].file_path, fmt::format("r{:04}.md", i));
    // One finding per file, in name order: "No frontmatter found" for the empty ones, "Malformed
    // YAML" for the rest.
    ASSERT_EQ(t.findings[i].message.starts_with(i % 2 ? "No frontmatter found" : "Malformed YAML"), true);
  }
}

TEST(LoadTable, ChecksumsMarkExternallyModifiedRows) {
  TempDir dir;
  dir.write("_vesk.md", SCHEMA);
  dir.write("a.md", record("A"));
  dir.write("b.md", record("B"));
  // Loads afresh and lists the paths of rows carrying MODIFIED_EXTERNALLY, whose value must be
  // true.
  auto flagged = [&] {
    std::vector<std::string> out;
    for (const Row& r : load_table(dir.str()).rows)
      if (const Value* v = r.get(MODIFIED_EXTERNALLY)) {
        EXPECT_EQ(*v, Value(true));
        out.push_back(r.get("path")->to_display_string());
      }
    return out;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(flagged(), Names{});
  // The call returns the number of files hashed: a.md and b.md.
  ASSERT_EQ(regenerate_checksums(dir.str()), 2u);
  EXPECT_EQ(flagged(), Names{});
  dir.write("b.md", record("B changed"));
  dir.write("c.md", record("C"));
  // b.md no longer matches its hash, and c.md has none, so both are marked.
  EXPECT_EQ(flagged(), (Names{"b.md", "c.md"}));
  dir.write(CHECKSUMS_FILE, "{not json");
  // A checksums file that does not parse marks nothing, and the load does not fail.
  EXPECT_EQ(flagged(), Names{});
}

TEST(LoadTableCached, UnchangedFolderIsAnsweredWithoutReadingFiles) {
  NoTick no_tick;
  TempDir dir;
  dir.write("_vesk.md", SCHEMA);
  dir.write("a.md", record("A"));
  dir.write("b.md", record("B"));
  regenerate_checksums(dir.str());
  dir.write("b.md", record("B2"));  // flagged at the full load; the flag is served from the cache too

  TableCache cache;
  TableLoad first = load_table_cached(dir.str(), cache);
  ASSERT_EQ(first.rows.size(), 2u);
  // Rows are sorted, so rows[1] is b.md, rewritten after the hashes were taken.
  EXPECT_TRUE(first.rows[1].contains(MODIFIED_EXTERNALLY));

  // Unchanged: the very cells of the first load come back (a read would build new ones).
  TableLoad second = load_table_cached(dir.str(), cache);
  EXPECT_TRUE(second.findings.empty());
  ASSERT_EQ(second.rows.size(), 2u);
  // Equal pointers: the title cell is the same object as in the first load.
  EXPECT_EQ(second.rows[0].get("title"), first.rows[0].get("title"));
  EXPECT_TRUE(second.rows[1].contains(MODIFIED_EXTERNALLY));

  // Content that no longer validates, with the old modification time: size and change time tell.
  rewrite_keeping_time(dir, "a.md", "no frontmatter");
  TableLoad third = load_table_cached(dir.str(), cache);
  // a.md now has a finding and drops out; b.md stays.
  EXPECT_EQ(paths(third.rows), (std::vector<std::string>{"b.md"}));
  EXPECT_EQ(third.findings.size(), 1u);
  // A file without a row keeps every load on the full path, reporting it each time.
  EXPECT_EQ(load_table_cached(dir.str(), cache).findings.size(), 1u);
  // A new time on the file keeps it on the full path too.
  set_mtime(dir.file("a.md"), 1'000'000'000);
  EXPECT_EQ(load_table_cached(dir.str(), cache).findings.size(), 1u);

  // Valid content again brings a.md back.
  dir.write("a.md", record("A again"));
  EXPECT_EQ(load_table_cached(dir.str(), cache).rows.size(), 2u);
  // A new file changes the folder and is picked up.
  dir.write("c.md", record("C"));
  EXPECT_EQ(paths(load_table_cached(dir.str(), cache).rows),
            (std::vector<std::string>{"a.md", "b.md", "c.md"}));
  // A removed file drops out.
  std::filesystem::remove(dir.file("a.md"));
  EXPECT_EQ(paths(load_table_cached(dir.str(), cache).rows), (std::vector<std::string>{"b.md", "c.md"}));
}

TEST(LoadTableCached, ChangesUnderPutBackTimesAreNoticed) {
  // Rewrites and a changed listing, with the file's and the folder's modification times put back: the
  // change times (and sizes) still differ, so the load reads again rather than serving stale rows.
  TempDir dir;
  dir.write("_vesk.md", SCHEMA);
  dir.write("a.md", record("A"));
  dir.write("b.md", record("B"));
  TableCache cache;
  ASSERT_EQ(load_table_cached(dir.str(), cache).rows.size(), 2u);

  // The folder's times are taken before the changes and restored after them. Only its change time
  // then shows that the listing changed.
  struct stat folder;
  ASSERT_EQ(::stat(dir.str().c_str(), &folder), 0);
  rewrite_keeping_time(dir, "a.md", record("A2"));
  dir.write("readme.txt", "not a record");
  std::filesystem::remove(dir.file("b.md"));
  struct timespec times[2] = {folder.st_atim, folder.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.str().c_str(), times, 0), 0);

  TableLoad t = load_table_cached(dir.str(), cache);
  EXPECT_TRUE(t.findings.empty());
  // a.md is read again with its new title, b.md is gone, and readme.txt is not a record.
  EXPECT_EQ(paths(t.rows), (std::vector<std::string>{"a.md"}));
  EXPECT_EQ(*t.rows[0].get("title"), Value("A2"));

  // The schema types the rows: an edit to it in place (the folder's time untouched) is a new load.
  ASSERT_EQ(::stat(dir.str().c_str(), &folder), 0);
  rewrite_keeping_time(dir, "_vesk.md", std::string(SCHEMA) + "\n");
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.str().c_str(), times, 0), 0);
  TableLoad again = load_table_cached(dir.str(), cache);
  // Unequal pointers: the schema edit made the load build new cells.
  EXPECT_NE(again.rows.at(0).get("title"), t.rows[0].get("title"));
}

TEST(LoadTableCached, ReadsOnlyTheFilesThatChanged) {
  NoTick no_tick;
  // A step has a description, a change to the folder, and the files_read expected of the load
  // after it.
  struct Step {
    const char* what;
    std::function<void(const TempDir&)> change;
    size_t files_read;
  };
  // Deleting a file, adding a non-record file, adding a subfolder to this non-recursive table, and
  // rewriting the schema unchanged read nothing. A renamed file is read under its new path. A
  // changed schema reads all three records.
  std::vector<Step> steps{
      {"unchanged, a record with findings among them", [](const TempDir&) {}, 0},
      {"one file edited", [](const TempDir& d) { d.write("c.md", record("C edited")); }, 1},
      {"a finding mended", [](const TempDir& d) { d.write("b.md", record("B")); }, 1},
      {"a record given a finding", [](const TempDir& d) { d.write("a.md", "---\ndue: 2024-13-01\n---\n"); },
       1},
      {"same size and time, new content",
       [](const TempDir& d) { rewrite_keeping_time(d, "c.md", record("C tidied")); }, 1},
      {"replaced by another file of the same size and time",
       [](const TempDir& d) {
         // c.tmp takes c.md's old times and then replaces it. "C again!" and "C tidied" are both 8
         // characters, so size and times match.
         struct stat st;
         ::stat(d.file("c.md").c_str(), &st);
         d.write("c.tmp", record("C again!"));
         struct timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, d.file("c.tmp").c_str(), times, 0);
         std::filesystem::rename(d.file("c.tmp"), d.file("c.md"));
       },
       1},
      {"a file added", [](const TempDir& d) { d.write("d.md", record("D")); }, 1},
      {"a file deleted", [](const TempDir& d) { std::filesystem::remove(d.file("a.md")); }, 0},
      {"a file renamed", [](const TempDir& d) { std::filesystem::rename(d.file("b.md"), d.file("e.md")); },
       1},
      {"a file that is no record", [](const TempDir& d) { d.write("readme.txt", "x"); }, 0},
      {"a subfolder with records", [](const TempDir& d) { d.write("sub/x.md", record("X")); }, 0},
      {"a record in that subfolder", [](const TempDir& d) { d.write("sub/y.md", record("Y")); }, 0},
      {"the schema rewritten as it was", [](const TempDir& d) { d.write("_vesk.md", SCHEMA); }, 0},
      {"the schema changed", [](const TempDir& d) { d.write("_vesk.md", std::string(SCHEMA) + "\n"); }, 3},
  };
  TempDir dir;
  dir.write("_vesk.md", SCHEMA);
  dir.write("a.md", record("A"));
  dir.write("b.md", "---\ndue: someday\n---\n# B\n");
  dir.write("c.md", record("C"));
  TableCache cache;
  TableLoad before = load_table_cached(dir.str(), cache);
  // The first load reads all three files, including b.md, which has findings.
  EXPECT_EQ(cache.files_read, 3u);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change(dir);
    TableLoad now = load_table_cached(dir.str(), cache);
    EXPECT_EQ(cache.files_read, step.files_read);
    // Whatever was read, each step's load must equal a plain load.
    expect_uncached_result(dir.str(), now);
    // A row not read again is the very row of the load before (a read would build new cells).
    if (step.files_read == 0 && !now.rows.empty() && !before.rows.empty() &&
        now.rows[0].get("path")->to_display_string() == before.rows[0].get("path")->to_display_string()) {
      EXPECT_EQ(now.rows[0].get("title"), before.rows[0].get("title"));
    }
    // Keeping the previous load alive stops its cells from being freed and their addresses reused,
    // which would fake a pointer match.
    before = std::move(now);
  }
}

TEST(LoadTableCached, FilesWrittenWithinATickAreReadAgainWithoutNewGenerations) {
  TempDir dir;
  dir.write("_vesk.md", SCHEMA);
  dir.write("a.md", record("A"));
  dir.write("b.md", record("B"));
  TableCache cache;
  load_table_cached(dir.str(), cache);
  // No NoTick here, so both files were written within the current tick.
  uint64_t generation = cache.generation;
  // Written just now: a rewrite within the same tick could keep every time, so the files are read again;
  // reading the same content again is no change.
  load_table_cached(dir.str(), cache);
  // Both files are read again, but their content is unchanged, so the generation stays.
  EXPECT_EQ(cache.files_read, 2u);
  EXPECT_EQ(cache.generation, generation);
  {
    NoTick no_tick;  // as if a tick had passed
    // The first load under NoTick still reads both files, and the next one reads none.
    load_table_cached(dir.str(), cache);
    EXPECT_EQ(cache.files_read, 2u);
    load_table_cached(dir.str(), cache);
    EXPECT_EQ(cache.files_read, 0u);
    EXPECT_EQ(cache.generation, generation);
    dir.write("b.md", record("B2"));
    load_table_cached(dir.str(), cache);
    // A real change raises the generation by one.
    EXPECT_EQ(cache.generation, generation + 1);
  }
  // A file the cache trusted, written again now, is read at every load until it is a tick old.
  dir.write("a.md", record("A2"));
  for (int i = 0; i < 2; ++i) {
    TableLoad t = load_table_cached(dir.str(), cache);
    EXPECT_EQ(cache.files_read, 1u);
    EXPECT_EQ(*t.rows[0].get("title"), Value("A2"));
  }
}

TEST(LoadTableCached, ChangedChecksumsMarkRowsFromTheirHashes) {
  NoTick no_tick;
  TempDir dir;
  dir.write("_vesk.md", SCHEMA);
  dir.write("a.md", record("A"));
  dir.write("b.md", record("B"));
  dir.write("c.md", "no frontmatter");
  TableCache cache;
  // Each call loads through the cache, checks it against a plain load, and lists the marked paths.
  auto flagged = [&] {
    TableLoad t = load_table_cached(dir.str(), cache);
    expect_uncached_result(dir.str(), t);
    std::vector<std::string> out;
    for (const Row& r : t.rows)
      if (r.contains(MODIFIED_EXTERNALLY)) out.push_back(r.get("path")->to_display_string());
    return out;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(flagged(), Names{});
  // Rows read without checksums have no hash to compare: they are read again.
  regenerate_checksums(dir.str());
  EXPECT_EQ(flagged(), Names{});
  // Both rows had been read without checksums, so both are read again.
  EXPECT_EQ(cache.files_read, 2u);
  // A hash changed (as another writer's update would leave it): marked from the hash kept, nothing read.
  ChecksumFile sums = *load_checksums(dir.str());
  sums.files["b.md"] = "0000000000000000";
  save_checksums(dir.str(), sums);
  EXPECT_EQ(flagged(), Names{"b.md"});
  EXPECT_EQ(cache.files_read, 0u);
  // Dropping a.md's entry marks it too, with no file read.
  sums.files.erase("a.md");
  save_checksums(dir.str(), sums);
  EXPECT_EQ(flagged(), (Names{"a.md", "b.md"}));
  EXPECT_EQ(cache.files_read, 0u);
  // A mark taken off: the file is read again, since it may hold a key of that name itself.
  regenerate_checksums(dir.str());
  EXPECT_EQ(flagged(), Names{});
  EXPECT_EQ(cache.files_read, 2u);
  // A checksums file that does not parse, and then no checksums file at all, mark nothing. The
  // last load reads no file.
  dir.write(CHECKSUMS_FILE, "{not json");
  EXPECT_EQ(flagged(), Names{});
  std::filesystem::remove(dir.file(CHECKSUMS_FILE));
  EXPECT_EQ(flagged(), Names{});
  EXPECT_EQ(cache.files_read, 0u);
}

TEST(LoadTableCached, RecursiveTablesAreCachedByPathBelowTheFolder) {
  NoTick no_tick;
  TempDir dir;
  dir.write("_vesk.md", RECURSIVE_SCHEMA);
  dir.write("top.md", record("Top"));
  dir.write("daily/x.md", record("X"));
  dir.write("daily/2024/y.md", "---\nnote: no title\n---\n");
  TableCache cache;
  struct Step {
    const char* what;
    std::function<void()> change;
    size_t files_read;
  };
  // Renaming daily to journal gives y.md and z.md new paths, so both are read; x.md was removed in
  // the step before.
  std::vector<Step> steps{
      {"first load", [] {}, 3},
      {"unchanged", [] {}, 0},
      {"a file deep down edited", [&] { dir.write("daily/2024/y.md", record("Y")); }, 1},
      {"a file added below", [&] { dir.write("daily/2024/z.md", record("Z")); }, 1},
      {"a file removed below", [&] { std::filesystem::remove(dir.file("daily/x.md")); }, 0},
      {"a folder renamed", [&] { std::filesystem::rename(dir.file("daily"), dir.file("journal")); }, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    expect_uncached_result(dir.str(), load_table_cached(dir.str(), cache));
    EXPECT_EQ(cache.files_read, step.files_read);
  }
}

TEST(BuildViewSchema, FieldTypesFromTheFirstRowHoldingTheColumn) {
  auto row = [](std::initializer_list<std::pair<const char*, Value>> cells) {
    Row r;
    for (const auto& [k, v] : cells) r.set(k, v);
    return r;
  };
  // n is null in the first row and 4 in the second. The first row holding a column decides its
  // type.
  std::vector<Row> rows = {
      row({{"path", "a.md"}, {"n", Value()}, {"when", Value(Date{2024, 1, 1})}}),
      row({{"k", 3},
           {"n", 4},
           {"f", 1.5},
           {"b", true},
           {"tags", Value(List{"x"})},
           {"d", Value(Dict{})},
           {"t", Value(DateTime{})},
           {"s", "x"}}),
  };
  std::vector<std::string> columns = {"k", "n", "f",    "b",  "when", "t",       "tags",
                                      "d", "s", "none", "h1", "path", "created", "modified"};
  // Columns held by no row, like "none", become string. h1, path, created and modified get no
  // field.
  Schema s = build_view_schema("v", columns, rows);
  EXPECT_EQ(s.table, "v");
  EXPECT_EQ(s.primary_key, "path");
  EXPECT_FALSE(s.h1_required);
  EXPECT_EQ(s.sections.size(), 0u);
  // No rule is set, and no field is required or has enum values.
  EXPECT_FALSE(s.rules.reject_unknown_frontmatter || s.rules.reject_unknown_sections ||
               s.rules.reject_duplicate_sections || s.rules.normalize_numbered_headings);
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& [name, def] : s.frontmatter) {
    EXPECT_FALSE(def.required);
    EXPECT_FALSE(def.enum_values);
    fields.emplace_back(name, std::string(field_type_name(def.field_type)));
  }
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{{"k", "int"},
                                                                      {"n", "string"},
                                                                      {"f", "float"},
                                                                      {"b", "bool"},
                                                                      {"when", "date"},
                                                                      {"t", "datetime"},
                                                                      {"tags", "string[]"},
                                                                      {"d", "dict"},
                                                                      {"s", "string"},
                                                                      {"none", "string"}}));
}

namespace {

std::string table_schema(const std::string& table, const std::string& fields) {
  // A table schema with H1 optional, followed by the given frontmatter lines.
  return "---\ntype: schema\ntable: " + table + "\nh1:\n  required: false\nfrontmatter:\n" + fields + "---\n";
}

// A database of users and orders, with a config holding the given foreign keys and views (YAML lines).
void write_shop(const TempDir& db, const std::string& foreign_keys, const std::string& views) {
  // Folder names differ from table names: people holds the users table. notes.md and attic have no
  // schema and give no table.
  db.write("_vesk.md", "---\ntype: database\nname: shop\n" + foreign_keys + views + "---\n");
  db.write("people/_vesk.md", table_schema("users", "  name:\n    type: string\n    required: true\n"));
  db.write("people/ann.md", "---\nname: Ann\n---\n");
  db.write("people/bob.md", "---\nname: Bob\n---\n");
  // nameless.md lacks its required name and gets a finding. o4.md points at carl.md, which is not
  // a user.
  db.write("people/nameless.md", "---\n---\n");
  db.write("orders/_vesk.md", table_schema("orders", "  user:\n    type: string\n  total:\n    type: int\n"));
  db.write("orders/o1.md", "---\nuser: ann.md\ntotal: 5\n---\n");
  db.write("orders/o2.md", "---\nuser: ann.md\ntotal: 7\n---\n");
  db.write("orders/o3.md", "---\nuser: bob.md\ntotal: 1\n---\n");
  db.write("orders/o4.md", "---\nuser: carl.md\ntotal: 2\n---\n");
  db.write("notes.md", "a file, not a table");
  db.write("attic/readme.md", "a folder without a schema");
}

std::vector<std::string> column(const std::vector<Row>& rows, const std::string& name) {
  std::vector<std::string> out;
  for (const Row& r : rows) out.push_back(r.get(name) ? r.get(name)->to_display_string() : "-");
  return out;
}

}  // namespace

TEST(LoadDatabase, TablesForeignKeysAndViewsInOrder) {
  TempDir db;
  write_shop(
      db,
      "foreign_keys:\n"
      "  - from: orders.user\n    to: users.path\n"
      "  - from: orders.user\n    to: big_spenders.path\n",
      "views:\n"
      "  - name: totals\n"
      "    query: SELECT user, SUM(total) AS spent FROM orders GROUP BY user ORDER BY spent DESC\n"
      "  - name: big_spenders\n    query: SELECT user FROM totals WHERE spent > 2\n"
      "  - name: users\n    query: SELECT * FROM orders\n"
      "  - name: raise\n    query: UPDATE orders SET total = 0\n"
      "  - name: lost\n    query: SELECT * FROM nowhere\n"
      "  - name: broken\n    query: SELECT FROM\n"
      "  - name: named\n"
      "    query: SELECT u.name, o.total FROM users u JOIN orders o ON o.user = u.path ORDER BY o.total\n"
      "  - name: nested\n    query: SELECT user FROM (SELECT * FROM orders WHERE total > 4)\n");
  DatabaseLoad d = load_database(db.str());
  EXPECT_EQ(d.config.name, "shop");

  std::vector<std::string> names;
  for (const auto& [name, t] : d.tables) names.push_back(name);
  // Tables are listed by name. The views that failed are absent, and users stays the table rather
  // than the view.
  EXPECT_EQ(names,
            (std::vector<std::string>{"big_spenders", "named", "nested", "orders", "totals", "users"}));
  // nameless.md has a finding, so it is not a row.
  EXPECT_EQ(column(d.tables["users"].rows, "name"), (std::vector<std::string>{"Ann", "Bob"}));

  // Views read the tables and the views before them; their schemas come from the results.
  EXPECT_EQ(column(d.tables["totals"].rows, "user"),
            (std::vector<std::string>{"ann.md", "carl.md", "bob.md"}));
  EXPECT_EQ(d.tables["totals"].schema.table, "totals");
  // The view's schema takes its types from the result rows.
  EXPECT_EQ(field_type_name(d.tables["totals"].schema.frontmatter.get("spent")->field_type), "float");
  // spent > 2 keeps ann's 12 but not carl's 2.
  EXPECT_EQ(column(d.tables["big_spenders"].rows, "user"), (std::vector<std::string>{"ann.md"}));
  // Sorted by o.total: bob 1, then ann 5 and 7. o4 has no matching user and gives no row.
  EXPECT_EQ(column(d.tables["named"].rows, "u.name"), (std::vector<std::string>{"Bob", "Ann", "Ann"}));
  // total > 4 keeps o1 (5) and o2 (7), both ann's.
  EXPECT_EQ(column(d.tables["nested"].rows, "user"), (std::vector<std::string>{"ann.md", "ann.md"}));

  std::vector<std::string> found;
  for (const auto& f : d.findings)
    found.push_back(fmt::format("{} {} {} [{}]", error_type_code(f.error_type), f.file_path, f.message,
                                f.field.value_or("-")));
  EXPECT_EQ(
      found,
      (std::vector<std::string>{
          "missing_field nameless.md Missing required frontmatter field 'name' [name]",
          "fk_violation orders/o4.md user = 'carl.md' not found in users.path [user]",
          // Foreign keys are checked before any view exists.
          "fk_missing_table _vesk.md Foreign key references unknown table 'big_spenders' [-]",
          "view_error _vesk.md View 'users' conflicts with existing table name [users]",
          "view_error _vesk.md View 'raise': Query execution error: View query must be a SELECT "
          "statement [raise]",
          "view_error _vesk.md View 'lost': Query execution error: table 'nowhere' not found in database "
          "[lost]",
          "view_error _vesk.md View 'broken': Query parse error: Expected expression, got 'FROM' [broken]",
      }));
}

// Three folders declare table t. Only one table results, holding c's record.
TEST(LoadDatabase, LaterFolderDeclaringTheSameTableWins) {
  TempDir db;
  db.write("_vesk.md", "---\ntype: database\nname: d\n---\n");
  for (const char* folder : {"b", "a", "c"}) {
    db.write(std::string(folder) + "/_vesk.md", table_schema("t", "  x:\n    type: string\n"));
    db.write(std::string(folder) + "/r.md", fmt::format("---\nx: {}\n---\n", folder));
  }
  DatabaseLoad d = load_database(db.str());
  ASSERT_EQ(d.tables.size(), 1u);
  EXPECT_EQ(column(d.tables["t"].rows, "x"), (std::vector<std::string>{"c"}));
}

TEST(LoadDatabase, FailuresOfTheConfigOrOfATableEndTheLoad) {
  TempDir db;
  write_shop(db, "", "");
  // The shop holds the two tables users and orders.
  EXPECT_EQ(load_database(db.str()).tables.size(), 2u);
  // A schema without a table name. The catch checks its kind and rethrows, so EXPECT_THROW still
  // sees an Error.
  db.write("orders/_vesk.md", "---\ntype: schema\n---\n");
  EXPECT_THROW(
      try { load_database(db.str()); } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::SchemaInvalid);
        throw;
      },
      Error);
  // An empty folder has no database config.
  TempDir plain;
  EXPECT_THROW(
      try { load_database(plain.str()); } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::DatabaseConfig);
        throw;
      },
      Error);
}

TEST(LoadDatabaseCached, ForeignKeysAndViewsAreDerivedAgainOnlyWhenRowsOrTheConfigChanged) {
  NoTick no_tick;
  TempDir db;
  write_shop(
      db, "foreign_keys:\n  - from: orders.user\n    to: users.path\n",
      "views:\n  - name: totals\n    query: SELECT user, SUM(total) AS spent FROM orders GROUP BY user\n");
  DatabaseCache cache;
  auto load = [&] {
    DatabaseLoad d = load_database(db.str(), cache);
    EXPECT_EQ(d.findings.size(), 2u);  // nameless.md, and the order of carl.md
    return d;
  };
  // The cells of the view: the same ones while it is not derived again (the load before is kept, so its
  // cells cannot be freed and their place taken).
  auto view_cell = [](const DatabaseLoad& d) { return d.tables.at("totals").rows.at(0).get("spent"); };
  DatabaseLoad before = load();
  uint64_t config = cache.config_generation;
  struct Step {
    const char* what;
    std::function<void()> change;
    bool derived_again;
  };
  std::string config_text = db.read("_vesk.md");
  std::vector<Step> steps{
      {"unchanged", [] {}, false},
      {"a record rewritten as it was",
       [&] { db.write("orders/o1.md", "---\nuser: ann.md\ntotal: 5\n---\n"); }, false},
      {"the config rewritten as it was", [&] { db.write("_vesk.md", config_text); }, false},
      {"a record changed", [&] { db.write("orders/o1.md", "---\nuser: ann.md\ntotal: 6\n---\n"); }, true},
      {"the config changed", [&] { db.write("_vesk.md", config_text + "\n"); }, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    DatabaseLoad now = load();
    // A new pointer means the view was derived again, which must happen only after a real change
    // to a record or the config.
    EXPECT_EQ(view_cell(now) != view_cell(before), step.derived_again);
    before = std::move(now);
  }
  // Only the changed config raised the config generation, by one.
  EXPECT_EQ(cache.config_generation, config + 1);
}

TEST(TableHandle, WritesLeaveTheRowsOfOtherRecordsCached) {
  NoTick no_tick;
  TempDir dir;
  dir.write("_vesk.md", SCHEMA);
  dir.write("a.md", record("A"));
  dir.write("b.md", record("B"));
  Table table(dir.str());
  // load() returns a pair whose first member is the rows.
  std::vector<Row> before = table.load().first;
  Row title;
  title.set("title", Value("B2"));
  table.update("b.md", title, std::nullopt);
  std::vector<Row> after = table.load().first;
  // Equal pointers: the update read b.md only.
  EXPECT_EQ(after[0].get("title"), before[0].get("title"));  // a.md was not read again
  EXPECT_EQ(*after[1].get("title"), Value("B2"));
  title.set("title", Value("C"));
  table.insert(title, std::nullopt, "c.md", false);
  table.delete_record("b.md");
  after = table.load().first;
  EXPECT_EQ(paths(after), (std::vector<std::string>{"a.md", "c.md"}));
  EXPECT_EQ(after[0].get("title"), before[0].get("title"));
  // A changed schema retypes every row.
  EXPECT_EQ(table.rename_field("title", "name"), 2u);
  after = table.load().first;
  EXPECT_EQ(*after[0].get("name"), Value("A"));
  EXPECT_EQ(table.schema().frontmatter.get("title"), nullptr);
}
