#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "test_support.hpp"
#include "vesk/table/checksums.hpp"
#include "vesk/table/disk_cache.hpp"
#include "vesk/table/loader.hpp"
#include "vesk/table/table.hpp"
#include "vesk/util/fs.hpp"

using namespace vesk;
using vesk::testing::TempDir;

namespace {

const char* SCHEMA = R"(---
type: schema
table: notes
frontmatter:
  title:
    type: string
    required: true
  due:
    type: date
  at:
    type: datetime
  score:
    type: float
  count:
    type: int
  tags:
    type: string[]
  meta:
    type: dict
sections:
  Summary: {}
intro: Intro
rules:
  reject_unknown_frontmatter: false
  reject_unknown_sections: false
---
)";

// Every kind of cell, a hidden title, an undeclared field and section.
std::string record(const std::string& title) {
  return "---\ntitle: " + title +
         "\ndue: 2024-02-29\nat: 2024-03-01 10:00+02:00\nscore: 2.5\ncount: 7\ndone: true\nnothing:\n"
         "tags: [a, b]\nmeta:\n  k: v\n  n: {deep: [1, 2]}\n---\n# " +
         title + "\n\nIntro.\n\n## Summary\n\nAbout " + title + ".\n\n## Extra\n\nMore.\n";
}

// Every cell of every row, the findings and the counts, as text to compare.
std::vector<std::string> dump(const TableLoad& t) {
  std::vector<std::string> out;
  for (const Row& row : t.rows) {
    for (const auto& [name, value] : row)
      out.push_back(
          fmt::format("{}={} ({})", name, value.to_display_string(), static_cast<int>(value.kind())));
    for (const auto& [name, value] : row.hidden())
      out.push_back("hidden " + name + "=" + value.to_display_string());
  }
  for (const auto& f : t.findings)
    out.push_back(fmt::format("{} {} {} {} {}", f.file_path, static_cast<int>(f.error_type), f.message,
                              f.field.value_or("-"), f.line_number.value_or(0)));
  out.push_back(fmt::format("records {} unread {}", t.records, t.unread));
  return out;
}

struct NoTick {
  NoTick() { set_time_tick(0); }
  ~NoTick() { set_time_tick(DEFAULT_TIME_TICK_NS); }
};

// A load by a new handle keeping its cache in `cache_dir`: what another process would see.
TableLoad fresh_load(const std::string& folder, const std::string& cache_dir, size_t* files_read = nullptr) {
  TableCache cache;
  cache.disk_dir = cache_dir;
  TableLoad t = load_table_cached(folder, cache);
  if (files_read) *files_read = cache.files_read;
  return t;
}

void expect_exact(const std::string& folder, const std::string& cache_dir, std::optional<size_t> files_read) {
  size_t read = 0;
  TableLoad cached = fresh_load(folder, cache_dir, &read);
  EXPECT_EQ(dump(cached), dump(load_table(folder)));
  if (files_read) {
    EXPECT_EQ(read, *files_read);
  }
}

}  // namespace

TEST(DiskCache, ANewHandleTakesTheSavedRowsAndSeesEveryChangeSince) {
  NoTick no_tick;
  TempDir dir, cache;
  dir.write("_vesk.md", SCHEMA);
  dir.write("a.md", record("A"));
  dir.write("b.md", record("B"));
  dir.write("bad.md", "---\ntitle: [unclosed\n---\n");
  dir.write("broken.md", "---\ntitle: [still unclosed\n---\n");
  dir.write("c.md", "---\ncount: x\n---\n# C\n");
  dir.write("sub/deep.md", record("Deep"));  // a subfolder this table does not read
  regenerate_checksums(dir.str());
  dir.write("b.md", record("B changed by hand"));  // marked as changed outside

  struct Step {
    const char* what;
    std::function<void()> change;
    size_t files_read;
  };
  std::vector<Step> steps{
      {"first load ever", [] {}, 5},
      {"unchanged", [] {}, 0},
      {"edited in place", [&] { dir.write("a.md", record("A2")); }, 1},
      {"added", [&] { dir.write("d.md", record("D")); }, 1},
      {"removed", [&] { std::filesystem::remove(dir.file("d.md")); }, 0},
      // Marks follow the checksum file: taken off by reading again, put on from the hash kept.
      {"checksums regenerated", [&] { regenerate_checksums(dir.str()); }, 2},
      {"checksum entry dropped", [&] { remove_checksum(dir.str(), "a.md"); }, 0},
      {"checksums removed", [&] { std::filesystem::remove(dir.file(CHECKSUMS_FILE)); }, 1},
      {"a parse error mended", [&] { dir.write("bad.md", record("Bad no more")); }, 1},
      // Rows are typed by the schema: any change to it parses every file again.
      {"schema changed", [&] { dir.write("_vesk.md", std::string(SCHEMA) + "\n"); }, 5},
      {"unchanged again", [] {}, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    expect_exact(dir.str(), cache.str(), step.files_read);
  }

  // A different bound on file sizes may turn a row into a finding: not taken either.
  setenv(MAX_FILE_BYTES_VARIABLE, "1000000", 1);
  expect_exact(dir.str(), cache.str(), 5);
  unsetenv(MAX_FILE_BYTES_VARIABLE);
  expect_exact(dir.str(), cache.str(), 5);

  // The same folder named another way shares the cache, and findings name files as the caller does.
  std::string other = dir.str() + "/sub/..";
  expect_exact(other, cache.str(), 0);
}

TEST(DiskCache, RecursiveTablesAndFilesTooNewToTrust) {
  TempDir dir, cache;
  dir.write(
      "_vesk.md",
      "---\ntype: schema\ntable: notes\nrecursive: true\nfrontmatter:\n  title:\n    type: string\n---\n");
  dir.write("top.md", "---\ntitle: Top\n---\n");
  dir.write("daily/2024/x.md", "---\ntitle: X\n---\n");
  {
    // Files written within the tick are read again at every load, so they are never saved.
    expect_exact(dir.str(), cache.str(), 2);
    expect_exact(dir.str(), cache.str(), 2);
  }
  NoTick no_tick;
  expect_exact(dir.str(), cache.str(), 2);
  expect_exact(dir.str(), cache.str(), 0);
  dir.write("daily/2024/y.md", "---\ntitle: Y\n---\n");
  expect_exact(dir.str(), cache.str(), 1);
}

TEST(DiskCache, ADamagedOrForeignCacheFileIsNeverTaken) {
  NoTick no_tick;
  TempDir dir, cache;
  dir.write("_vesk.md", SCHEMA);
  for (int i = 0; i < 5; ++i) dir.write(fmt::format("r{}.md", i), record(fmt::format("R{}", i)));
  std::string path = disk_cache_path(cache.str(), dir.str());
  expect_exact(dir.str(), cache.str(), 5);
  std::string good = cache.read(path.substr(cache.str().size() + 1));
  ASSERT_GT(good.size(), 100u);

  auto put = [&](const std::string& bytes, mode_t mode = 0600) {
    std::filesystem::remove(path);
    std::ofstream(path, std::ios::binary) << bytes;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  };
  struct Case {
    const char* what;
    std::function<void()> damage;
  };
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x20;
  std::vector<Case> cases{
      {"empty", [&] { put(""); }},
      {"cut short", [&] { put(good.substr(0, good.size() - 7)); }},
      {"a byte changed", [&] { put(flipped); }},
      {"garbage", [&] { put(std::string(4096, '\xff')); }},
      {"writable by others", [&] { put(good, 0666); }},
      {"a symlink",
       [&] {
         std::filesystem::remove(path);
         cache.write("elsewhere", good);
         std::filesystem::create_symlink(cache.file("elsewhere"), path);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage();
    expect_exact(dir.str(), cache.str(), 5);
    // ... and the save that load made replaced it with a good one.
    expect_exact(dir.str(), cache.str(), 0);
  }
  // The good bytes still work: the checks above were about the damage.
  std::filesystem::remove(path);
  put(good);
  expect_exact(dir.str(), cache.str(), 0);
  // A save cut short long ago leaves a temporary file that the next save removes; a recent one is kept,
  // as it may be another process's save under way.
  std::string old_temp = path + ".123.00000000.tmp", new_temp = path + ".456.00000000.tmp";
  cache.write(old_temp.substr(cache.str().size() + 1), "x");
  cache.write(new_temp.substr(cache.str().size() + 1), "x");
  struct timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, old_temp.c_str(), times, 0), 0);
  dir.write("r0.md", record("R0 again"));
  expect_exact(dir.str(), cache.str(), 1);
  EXPECT_FALSE(std::filesystem::exists(old_temp));
  ASSERT_TRUE(std::filesystem::exists(new_temp));
  std::filesystem::remove(new_temp);
  // No temporary file is left behind.
  size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(cache.str()))
    files += e.is_regular_file();
  EXPECT_EQ(files, 2u);  // the cache and "elsewhere"
}

TEST(DiskCache, ProcessesSavingAndTakingAtOnceAlwaysLoadExactly) {
  NoTick no_tick;
  TempDir dir, cache;
  dir.write("_vesk.md", SCHEMA);
  for (int i = 0; i < 40; ++i) dir.write(fmt::format("r{:02}.md", i), record(fmt::format("R{}", i)));
  std::vector<std::string> expected = dump(load_table(dir.str()));
  std::vector<pid_t> children;
  for (int p = 0; p < 4; ++p)
    children.push_back(vesk::testing::spawn([&, p] {
      for (int round = 0; round < 25; ++round) {
        // Each round edits one file back and forth, so that saves keep happening.
        std::string name = fmt::format("r{:02}.md", (p * 25 + round) % 40);
        atomic_write(dir.file(name), record(fmt::format("R{}", (p * 25 + round) % 40)));
        if (dump(fresh_load(dir.str(), cache.str())) != expected) throw std::runtime_error("differs");
      }
    }));
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

TEST(DiskCache, OffWhenNoFolderIsGiven) {
  NoTick no_tick;
  TempDir dir;
  dir.write("_vesk.md", SCHEMA);
  dir.write("a.md", record("A"));
  expect_exact(dir.str(), "", 1);
  expect_exact(dir.str(), "", 1);

  setenv(CACHE_DIR_VARIABLE, "", 1);
  EXPECT_EQ(default_cache_dir(), "");
  setenv(CACHE_DIR_VARIABLE, "/somewhere", 1);
  EXPECT_EQ(default_cache_dir(), "/somewhere");
  unsetenv(CACHE_DIR_VARIABLE);
  setenv("XDG_CACHE_HOME", "/xdg", 1);
  EXPECT_EQ(default_cache_dir(), "/xdg/vesk");
  unsetenv("XDG_CACHE_HOME");
}

namespace {

// The names of the cells each row holds, hidden ones too.
std::vector<std::string> cells_held(const TableLoad& t) {
  std::vector<std::string> out;
  for (const Row& row : t.rows) {
    std::string names;
    for (const auto& [name, value] : row) names += name + " ";
    for (const auto& [name, value] : row.hidden()) names += "(" + name + ") ";
    out.push_back(names);
  }
  return out;
}

}  // namespace

TEST(DiskCache, RowsAreTakenInTheColumnsAskedForAndWidenedOnDemand) {
  NoTick no_tick;
  TempDir dir, cache;
  dir.write("_vesk.md", SCHEMA);
  for (int i = 0; i < 4; ++i) dir.write(fmt::format("r{}.md", i), record(fmt::format("R{}", i)));
  dir.write("bad.md", "---\ncount: x\n---\n# Bad\n");
  regenerate_checksums(dir.str());
  dir.write("r3.md", record("R3 changed by hand"));  // marked as changed outside
  expect_exact(dir.str(), cache.str(), 5);           // saved
  std::vector<std::string> whole = dump(load_table(dir.str()));

  TableCache c;
  c.disk_dir = cache.str();
  std::shared_ptr<const TableLoad> narrow = load_table_shared(dir.str(), c, Projection{{"count", "title"}});
  EXPECT_EQ(c.files_read, 0u);
  ASSERT_TRUE(narrow->columns);
  EXPECT_EQ(cells_held(*narrow), std::vector<std::string>(4, "path title count "));
  EXPECT_EQ(narrow->findings, load_table(dir.str()).findings);
  // A narrower ask is served by the rows held; a wider one decodes them again, in every column asked so far.
  EXPECT_EQ(load_table_shared(dir.str(), c, Projection{{"title"}}), narrow);
  std::shared_ptr<const TableLoad> wider =
      load_table_shared(dir.str(), c, Projection{{"h1", "_modified_externally"}});
  EXPECT_EQ(c.files_read, 0u);
  EXPECT_EQ(cells_held(*wider)[0], "path title count (h1) ");
  EXPECT_EQ(cells_held(*wider)[3], "path title count _modified_externally (h1) ");

  // A file changed since is read whole; the save it leads to writes the rows held in part back as they
  // were, so that the next process takes every column of them.
  dir.write("r0.md", record("R0 again"));
  whole = dump(load_table(dir.str()));
  EXPECT_EQ(cells_held(*load_table_shared(dir.str(), c, Projection{{"title"}}))[0],
            cells_held(load_table(dir.str()))[0]);
  EXPECT_EQ(c.files_read, 1u);
  expect_exact(dir.str(), cache.str(), 0);
  // Every column asked for at last: the same handle now holds whole rows.
  EXPECT_EQ(dump(load_table_cached(dir.str(), c)), whole);
  EXPECT_FALSE(c.projection);
}

TEST(DiskCache, RowsHeldInPartAreParsedAgainWhenTheCacheFileChangedInPlace) {
  NoTick no_tick;
  TempDir dir, cache;
  dir.write("_vesk.md", SCHEMA);
  for (int i = 0; i < 4; ++i) dir.write(fmt::format("r{}.md", i), record(fmt::format("R{}", i)));
  expect_exact(dir.str(), cache.str(), 4);
  TableCache c;
  c.disk_dir = cache.str();
  load_table_shared(dir.str(), c, Projection{{"title"}});
  EXPECT_EQ(c.files_read, 0u);
  // Another program writes into the file the rows were taken from: what they are decoded from again is
  // no longer what was checked, so the records are read instead.
  std::string path = disk_cache_path(cache.str(), dir.str());
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "\xff\xff\xff\xff", 4, static_cast<off_t>(std::filesystem::file_size(path) / 2)), 4);
  close(fd);
  EXPECT_EQ(dump(load_table_cached(dir.str(), c)), dump(load_table(dir.str())));
  EXPECT_EQ(c.files_read, 4u);
}

TEST(DiskCache, AWriterLeavesTheSaveToTheNextRead) {
  NoTick no_tick;
  TempDir dir, cache;
  dir.write("_vesk.md", SCHEMA);
  for (int i = 0; i < 4; ++i) dir.write(fmt::format("r{}.md", i), record(fmt::format("R{}", i)));
  std::string path = disk_cache_path(cache.str(), dir.str());
  Table table(dir.str());
  table.set_cache_dir(cache.str());
  // The match reads every file under the table lock, which other readers and writers wait for meanwhile.
  EXPECT_TRUE(table
                  .delete_where([](const std::vector<Row>& rows) {
                    EXPECT_EQ(rows.size(), 4u);
                    return std::vector<std::string>{};
                  })
                  .empty());
  EXPECT_FALSE(std::filesystem::exists(path));
  table.load();
  EXPECT_TRUE(std::filesystem::exists(path));
  expect_exact(dir.str(), cache.str(), 0);
}
