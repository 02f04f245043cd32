/*
 * Tests the folder change watcher and the table and database caches that rely on it. A
 * FolderWatcher gives each watched folder an id and a stamp. The tests make a change, call drain,
 * and then compare the stamp with its earlier value. The cache tests call load_table_cached with a
 * TableCache and check each result against an uncached load_table. They also check last_quiet,
 * which must be true only when nothing was notified since the last load. Overflow, lost watches
 * and WATCH_VARIABLE set to off are forced, and each must read as a change. Tests that need
 * notifications skip when a probe folder cannot be watched.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include "test_support.hpp"
#include "vesk/db/database_load.hpp"
#include "vesk/table/loader.hpp"
#include "vesk/util/fs.hpp"
#include "vesk/util/watch.hpp"

using namespace vesk;
using vesk::testing::NoTick;
using vesk::testing::TempDir;

namespace {

// Schema for a table named notes with one string field, title. One step edits it and a later step
// restores it.
const char* SCHEMA = "---\ntype: schema\ntable: notes\nfrontmatter:\n  title:\n    type: string\n---\n";
// A schema with recursive set, so the table also reads records in subfolders, and each subfolder
// it lists must get a watch.
const char* RECURSIVE = "---\ntype: schema\ntable: notes\nrecursive: true\n---\n";

// Each title gives a distinct row. Titles of equal length give files of equal size, which
// rewrite_keeping_time relies on.
std::string record(const std::string& title) {
  return "---\ntitle: " + title + "\n---\n# " + title + "\n";
}

// Rewrites a file in place: same size, and its modification time given back.
void rewrite_keeping_time(const std::string& path, const std::string& content) {
  // The old times are taken before writing so they can be put back afterwards. pwrite at offset 0
  // does not truncate, so the size stays the same only when the new content is as long as the old,
  // as with "a" to "b". The edit then changes neither size nor modification time, and only a
  // notification or a read of the content can show it.
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
  ::close(fd);
  // utimensat takes the access time first and the modification time second. Flag 0 follows
  // symbolic links.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The rows and findings of a load, as text: what a load without a cache must agree with.
std::vector<std::string> shown(const TableLoad& t) {
  std::vector<std::string> out;
  // Each row becomes "name=value " pairs in the row's own order, and findings follow the rows. Two
  // loads agree only when both the rows and the findings match in order.
  for (const Row& r : t.rows) {
    std::string line;
    for (const auto& [name, value] : r) line += name + "=" + value.to_display_string() + " ";
    out.push_back(line);
  }
  for (const auto& f : t.findings) out.push_back(f.file_path + ": " + f.message);
  return out;
}

// add returns no id when the system gives no notifications or they are turned off. Tests that rely
// on events skip in that case.
bool notifications_available() {
  TempDir probe;
  return FolderWatcher().add(probe.str()).has_value();
}

}  // namespace

TEST(FolderWatcher, EveryKindOfChangeMovesTheStampAndReadsDoNot) {
  if (!notifications_available()) GTEST_SKIP() << "no change notifications on this system";
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> change;
    bool moves;
  };
  // Reads, and opening the lock file without writing to it, must leave the stamp alone. Every
  // change to content, names, mode, links or subfolders must move it.
  std::vector<Case> cases{
      {"nothing", [](const TempDir&) {}, false},
      {"a file read", [](const TempDir& d) { read_file(d.file("a.md")); }, false},
      {"the lock file opened for writing, unchanged",
       [](const TempDir& d) { ::close(::open(d.file(".vesk_lock").c_str(), O_RDWR)); }, false},
      {"a file created", [](const TempDir& d) { d.write("new.md", "x"); }, true},
      {"a file modified in place", [](const TempDir& d) { rewrite_keeping_time(d.file("a.md"), "b"); }, true},
      {"a file renamed in",
       [](const TempDir& d) {
         // The file is written in a separate temporary folder first, so it reaches the watched
         // folder only through the rename and not through a create there.
         TempDir other;
         other.write("in.md", "x");
         std::filesystem::rename(other.file("in.md"), d.file("in.md"));
       },
       true},
      {"a file deleted", [](const TempDir& d) { std::filesystem::remove(d.file("a.md")); }, true},
      {"the schema edited", [](const TempDir& d) { d.write("_vesk.md", "---\n---\n"); }, true},
      {"a file's mode changed",
       [](const TempDir& d) {
         // Only the file's permissions change here, not its content, and the case still expects
         // the stamp to move.
         std::filesystem::permissions(d.file("a.md"), std::filesystem::perms::owner_read);
       },
       true},
      {"a hard link made to a file",
       [](const TempDir& d) { ::link(d.file("a.md").c_str(), d.file("b.md").c_str()); }, true},
      {"a subfolder created", [](const TempDir& d) { std::filesystem::create_directory(d.file("sub")); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh folder and a fresh watcher, so no event from an earlier case can move
    // this stamp.
    TempDir dir;
    dir.write("a.md", "a");
    dir.write("_vesk.md", SCHEMA);
    // The lock file exists beforehand, so its case opens an existing file rather than creating
    // one.
    dir.write(".vesk_lock", "");
    FolderWatcher watcher;
    std::optional<int> id = watcher.add(dir.str());
    ASSERT_TRUE(id);
    EXPECT_EQ(watcher.add(dir.str()), id);  // the same folder, the same watch
    // drain reads the pending events and applies them to the stamps. The stamp is read again only
    // after that.
    uint64_t before = *watcher.stamp(*id);
    c.change(dir);
    watcher.drain();
    // The watch must survive every change, even deleting a file, before the stamps are compared.
    ASSERT_TRUE(watcher.stamp(*id));
    EXPECT_EQ(*watcher.stamp(*id) != before, c.moves);
  }
}

TEST(FolderWatcher, LostWatchesOverflowAndFallbackReadAsChange) {
  if (!notifications_available()) GTEST_SKIP() << "no change notifications on this system";
  TempDir dir;
  std::string folder = dir.file("t");
  std::filesystem::create_directory(folder);
  FolderWatcher watcher;
  std::optional<int> id = watcher.add(folder);
  ASSERT_TRUE(id);
  uint64_t before = *watcher.stamp(*id);
  // Without an argument, the overflow is treated as a change to every watch, so this stamp must
  // move.
  watcher.simulate_overflow();
  EXPECT_NE(*watcher.stamp(*id), before);
  // The folder replaced by another of the same path: the old watch is gone, the path gets a new one.
  std::filesystem::rename(folder, dir.file("old"));
  // A new folder now sits at the old path. After the drain, adding that path must give a new id,
  // not the old one.
  std::filesystem::create_directory(folder);
  watcher.drain();
  std::optional<int> again = watcher.add(folder);
  ASSERT_TRUE(again);
  EXPECT_NE(again, id);
  // Removing the moved folder drops its watch, and after the drain the old id has no stamp at all.
  std::filesystem::remove_all(dir.file("old"));
  watcher.drain();
  EXPECT_FALSE(watcher.stamp(*id));
  // After an overflow with true, the watcher refuses new folders and gives no stamp for the ids it
  // already had.
  watcher.simulate_overflow(true);
  EXPECT_FALSE(watcher.add(folder));
  EXPECT_FALSE(watcher.stamp(*again));
  ::setenv(WATCH_VARIABLE, "off", 1);
  // With WATCH_VARIABLE set to off, a new watcher refuses every folder. The variable is unset
  // afterwards so later tests can still watch.
  EXPECT_FALSE(FolderWatcher().add(folder));
  ::unsetenv(WATCH_VARIABLE);
}

// A long-lived cache over a folder that changes in every way: each load gives what a fresh load gives, and
// a load after no change at all is quiet (no listing, no stat per file) where notifications are to be had.
TEST(TableWatch, QuietLoadsSeeEveryChangeThatFollows) {
  NoTick no_tick;
  // This test does not skip. Where there are no notifications, no load is expected to be quiet,
  // but every load must still match a fresh one.
  bool watching = notifications_available();
  // Outside the table. It holds the file that is renamed in and the other name of the hard-linked
  // file, and it lives as long as the steps.
  TempDir outside;
  struct Step {
    const char* what;
    std::function<void(const TempDir&)> change;
  };
  std::vector<Step> steps{
      {"in place, same size and time",
       [](const TempDir& d) { rewrite_keeping_time(d.file("a.md"), record("Z")); }},
      {"a file created", [](const TempDir& d) { d.write("c.md", record("C")); }},
      {"a file renamed in",
       [&](const TempDir& d) {
         outside.write("moved.md", record("M"));
         std::filesystem::rename(outside.file("moved.md"), d.file("m.md"));
       }},
      {"a file deleted", [](const TempDir& d) { std::filesystem::remove(d.file("c.md")); }},
      {"the schema edited",
       [](const TempDir& d) {
         d.write("_vesk.md", "---\ntype: schema\ntable: notes\nfrontmatter:\n  title:\n    type: int\n---\n");
       }},
      {"the schema mended", [](const TempDir& d) { d.write("_vesk.md", SCHEMA); }},
      {"a hard-linked file edited through its other folder",
       [&](const TempDir&) { rewrite_keeping_time(outside.file("linked.md"), record("L")); }},
      {"a subfolder with a record", [](const TempDir& d) { d.write("sub/s.md", record("S")); }},
  };
  TempDir dir;
  dir.write("_vesk.md", SCHEMA);
  dir.write("a.md", record("A"));
  dir.write("b.md", record("B"));
  outside.write("linked.md", record("K"));
  // k.md is a second name for linked.md. An edit made through outside changes k.md with no event
  // in dir, and the cache must still see it.
  ASSERT_EQ(::link(outside.file("linked.md").c_str(), dir.file("k.md").c_str()), 0);
  TableCache cache;
  // The first load fills the cache, so the idle load at the top of each step has something to
  // compare against.
  load_table_cached(dir.str(), cache);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Before each change, a load over an unchanged folder must be quiet wherever notifications
    // exist, must read no file, and must still match a fresh load.
    TableLoad idle = load_table_cached(dir.str(), cache);
    EXPECT_EQ(cache.last_quiet, watching);
    EXPECT_EQ(cache.files_read, 0u);  // the hard-linked file is looked at, and unchanged
    EXPECT_EQ(shown(idle), shown(load_table(dir.str())));
    step.change(dir);
    // The load right after the change must show that change exactly as an uncached load does.
    TableLoad now = load_table_cached(dir.str(), cache);
    EXPECT_EQ(shown(now), shown(load_table(dir.str())));
  }
}

TEST(TableWatch, RecursiveTablesWatchEverySubfolderTheyRead) {
  NoTick no_tick;
  if (!notifications_available()) GTEST_SKIP() << "no change notifications on this system";
  TempDir dir;
  dir.write("_vesk.md", RECURSIVE);
  dir.write("a.md", record("A"));
  dir.write("x/y/b.md", record("B"));
  TableCache cache;
  // Loads through the cache, checks the result against a fresh load, and reports whether that load
  // was quiet.
  auto load = [&] {
    TableLoad t = load_table_cached(dir.str(), cache);
    EXPECT_EQ(shown(t), shown(load_table(dir.str())));
    return cache.last_quiet;
  };
  // Nothing is cached yet, so the first load walks everything.
  EXPECT_FALSE(load());
  // The subfolders were watched only after the first walk listed them: one more load looks at everything.
  EXPECT_FALSE(load());
  EXPECT_TRUE(load());
  // An edit deep in x/y gives one load that is not quiet, and the next load is quiet again.
  rewrite_keeping_time(dir.file("x/y/b.md"), record("C"));
  EXPECT_FALSE(load());
  EXPECT_TRUE(load());
  // A new subfolder gets its watch only once a walk lists it, so two loads go by without being
  // quiet. A later file in x/z then costs only one such load.
  dir.write("x/z/new.md", record("N"));
  EXPECT_FALSE(load());
  EXPECT_FALSE(load());
  dir.write("x/z/other.md", record("O"));
  EXPECT_FALSE(load());
  EXPECT_TRUE(load());
}

TEST(TableWatch, OverflowAndLostNotificationsFallBackToTheStatCheck) {
  NoTick no_tick;
  if (!notifications_available()) GTEST_SKIP() << "no change notifications on this system";
  TempDir dir;
  dir.write("_vesk.md", SCHEMA);
  dir.write("a.md", record("A"));
  // A database handle's tables share its one queue; a test shares its own to force what it cannot cause.
  auto watcher = std::make_shared<FolderWatcher>();
  TableCache cache;
  // The cache uses this watcher, so overflows forced on it reach the cache's loads.
  cache.watch.share(watcher);
  load_table_cached(dir.str(), cache);
  // The first load sets up the watches. The second load is the first one that can be quiet.
  load_table_cached(dir.str(), cache);
  ASSERT_TRUE(cache.last_quiet);
  // After a plain overflow, one load checks the files again, and the next load is quiet again.
  watcher->simulate_overflow();
  load_table_cached(dir.str(), cache);
  EXPECT_FALSE(cache.last_quiet);
  load_table_cached(dir.str(), cache);
  EXPECT_TRUE(cache.last_quiet);
  // After an overflow with true, no load is quiet, and each write still shows. The loop writes
  // "First" and then "Second", so the two contents differ in length.
  watcher->simulate_overflow(true);
  for (int i = 0; i < 2; ++i) {
    dir.write("a.md", record(i ? "Second" : "First"));
    TableLoad t = load_table_cached(dir.str(), cache);
    EXPECT_FALSE(cache.last_quiet);
    EXPECT_EQ(shown(t), shown(load_table(dir.str())));
  }
}

// A forked child shares the parent's queue: were it to read from it, the events it read would be lost to the
// parent, whose next load would then be quiet over a change.
TEST(TableWatch, AForkedChildLeavesItsParentsNotificationsAlone) {
  NoTick no_tick;
  if (!notifications_available()) GTEST_SKIP() << "no change notifications on this system";
  TempDir dir;
  dir.write("_vesk.md", SCHEMA);
  dir.write("a.md", record("Before"));
  TableCache cache;
  load_table_cached(dir.str(), cache);
  load_table_cached(dir.str(), cache);
  ASSERT_TRUE(cache.last_quiet);
  // The child edits the file and loads through its own copy of the cache. It throws "stale" if
  // that load is quiet or differs from a fresh load. The parent requires the child to exit with
  // status 0.
  pid_t child = vesk::testing::spawn([&] {
    rewrite_keeping_time(dir.file("a.md"), record("Latter"));
    TableLoad seen = load_table_cached(dir.str(), cache);
    if (cache.last_quiet || shown(seen) != shown(load_table(dir.str()))) throw std::runtime_error("stale");
  });
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent's cache was quiet before the fork. The events from the child's edit must still
  // reach the parent, so its next load is not quiet and shows the edit.
  TableLoad t = load_table_cached(dir.str(), cache);
  EXPECT_FALSE(cache.last_quiet);
  EXPECT_EQ(shown(t), shown(load_table(dir.str())));
}

namespace {

// Counts this process's open descriptors whose link target reads anon_inode:inotify. A descriptor
// whose link cannot be read gives an empty path, which is not counted.
size_t open_notification_queues() {
  size_t n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec).string() == "anon_inode:inotify") ++n;
  }
  return n;
}

}  // namespace

TEST(TableWatch, ADatabaseHandleHoldsOneQueueForAllItsTables) {
  if (!notifications_available()) GTEST_SKIP() << "no change notifications on this system";
  TempDir dir;
  dir.write("_vesk.md", "---\ntype: database\nname: db\n---\n");
  for (const char* t : {"a", "b", "c"}) {
    dir.write(std::string(t) + "/_vesk.md", "---\ntype: schema\ntable: " + std::string(t) + "\n---\n");
    dir.write(std::string(t) + "/r.md", record("R"));
  }
  // Counted before the cache exists, so queues held by earlier tests or the framework cancel out.
  size_t before = open_notification_queues();
  {
    DatabaseCache cache;
    load_database(dir.str(), cache);
    load_database(dir.str(), cache);
    // Three tables and two loads add exactly one queue.
    EXPECT_EQ(open_notification_queues(), before + 1);
  }
  // Destroying the cache closes its queue.
  EXPECT_EQ(open_notification_queues(), before);
}

TEST(SharedLoads, AnUnchangedFolderHandsOutTheSameResultAndAChangeANewOne) {
  NoTick no_tick;
  TempDir dir;
  dir.write("_vesk.md", "---\ntype: database\nname: db\n---\n");
  dir.write("t/_vesk.md", SCHEMA);
  dir.write("t/a.md", record("A"));
  TableCache table;
  // Equal pointers mean the very same result object is handed out again when nothing has changed.
  std::shared_ptr<const TableLoad> first = load_table_shared(dir.file("t"), table);
  EXPECT_EQ(load_table_shared(dir.file("t"), table), first);
  DatabaseCache db;
  std::shared_ptr<const DatabaseLoad> whole = load_database_shared(dir.str(), db);
  EXPECT_EQ(load_database_shared(dir.str(), db), whole);
  // A subfolder left unread is a finding about the folder: it too makes a new result.
  for (const auto& change : std::vector<std::function<void()>>{
           [&] { dir.write("t/a.md", record("Changed")); }, [&] { dir.write("t/sub/x.md", record("X")); }}) {
    // The first change edits the record. The second adds a subfolder that the non-recursive table
    // leaves unread, and that counts as a finding.
    change();
    std::shared_ptr<const TableLoad> now = load_table_shared(dir.file("t"), table);
    EXPECT_NE(now, first);
    EXPECT_EQ(shown(*now), shown(load_table(dir.file("t"))));
    std::shared_ptr<const DatabaseLoad> all = load_database_shared(dir.str(), db);
    EXPECT_NE(all, whole);
    EXPECT_EQ(all->findings, load_database(dir.str()).findings);
    // The rows are wrapped in otherwise empty loads, so shown compares only the rows of the
    // database's notes table with the table's own rows.
    EXPECT_EQ(shown(TableLoad{{}, all->tables.at("notes").rows, {}, 0, 0}),
              shown(TableLoad{{}, now->rows, {}, 0, 0}));
    // The next change is then compared with these results rather than the first ones.
    first = now;
    whole = all;
  }
}
