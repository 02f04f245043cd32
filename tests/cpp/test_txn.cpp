/*
 * Tests the engine's crash-safe file layer. atomic_write and atomic_write_many replace files
 * through temporary files and renames, and remove_files deletes files and then syncs their
 * folders. A TableTransaction writes a journal of backups into the table folder before the caller
 * changes files, and recover_journal replays it newest entry first. with_multi_file_txn runs a
 * whole-table edit under one journal, and TableLock serialises writers across processes and
 * threads. A global step hook lets tests watch or fail each filesystem step, and child processes
 * are killed with SIGKILL at chosen points before recovery runs.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "test_support.hpp"
#include "vesk/util/cancel.hpp"
#include "vesk/util/error.hpp"
#include "vesk/util/fs.hpp"
#include "vesk/table/txn.hpp"
#include "vesk/table/record_files.hpp"

using namespace vesk;

TEST(AtomicWrite, ReplacesContentKeepingTheModeAndNoLeftovers) {
  vesk::testing::TempDir dir;
  std::string path = dir.write("a.md", "old");
  auto mode_of = [](const std::string& p) {
    struct stat st;
    EXPECT_EQ(stat(p.c_str(), &st), 0);
    // Masking with 07777 keeps the permission and special bits, so equality shows the mode set by
    // chmod survives the replace exactly.
    return st.st_mode & 07777;
  };
  for (mode_t mode : {0604u, 0640u, 0600u}) {
    chmod(path.c_str(), mode);
    // The content holds an embedded NUL; its 11 bytes are given explicitly so the write is not cut
    // short at the NUL.
    atomic_write(path, std::string("new\0content", 11));
    EXPECT_EQ(dir.read("a.md"), std::string("new\0content", 11));
    EXPECT_EQ(mode_of(path), mode);
  }
  // A new file gets what an editor would give it: 0666 less the umask.
  mode_t old_mask = umask(027);
  atomic_write(dir.file("b.md"), "b");
  umask(old_mask);
  EXPECT_EQ(mode_of(dir.file("b.md")), 0640u);
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.str())) (void)e, ++entries;
  // Two entries means only a.md and b.md: no temporary file is left.
  EXPECT_EQ(entries, 2u);
}

TEST(AtomicWrite, FailuresAreIoErrorsAndLeaveNothingBehind) {
  vesk::testing::TempDir dir;
  // The parent folder does not exist.
  EXPECT_THROW(atomic_write(dir.file("missing/a.md"), "x"), Error);
  // Renaming a file over a non-empty folder fails after the temporary file was written.
  dir.write("target/keep.md", "k");
  try {
    // The target is a folder holding keep.md, so the final rename fails after the temporary file
    // was written.
    atomic_write(dir.file("target"), "x");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Io);
    EXPECT_TRUE(std::string(e.what()).starts_with("IO error: failed to persist temporary file: "))
        << e.what();
  }
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.str())) (void)e, ++entries;
  // The single entry is the target folder itself: the temporary file is gone.
  EXPECT_EQ(entries, 1u);
}

namespace {

// The steps a group write asks the hook about, in order; one step (the `fail_count`-th of kind
// `fail_step`) fails with EIO.
std::vector<std::string> seen_steps;
std::string fail_step;
int fail_count = 0;

int record_step(const char* step, const std::string&) {
  seen_steps.emplace_back(step);
  // Pre-decrementing reaches 0 only at the fail_count-th matching step, so at most one step fails.
  // With fail_step cleared, none of the step names used here match.
  return step == fail_step && --fail_count == 0 ? EIO : 0;
}

// The name of file `i` of a group, relative to its TempDir: in two folders.
std::string nth_file(size_t i) {
  // Even indices go under even/ and odd ones under odd/. Any group of two or more files therefore
  // spans two folders, and two folder syncs are expected.
  return std::string(i % 2 ? "odd/f" : "even/f") + std::to_string(i) + ".md";
}

// `n` files (more than one batch of open temporary files when n > 256), each with its own new content; each
// `old_every`-th file exists beforehand, holding "old".
std::vector<FileWrite> many_files(const vesk::testing::TempDir& dir, size_t n, size_t old_every) {
  std::filesystem::create_directories(dir.file("odd"));
  std::filesystem::create_directories(dir.file("even"));
  std::vector<FileWrite> files;
  for (size_t i = 0; i < n; ++i) {
    // With old_every 3, files 0, 3, 6 and so on exist beforehand. With 1, every target holds "old"
    // first.
    if (i % old_every == 0) dir.write(nth_file(i), "old");
    files.push_back({dir.file(nth_file(i)), "new " + std::to_string(i)});
  }
  return files;
}

// How many regular files of `dir` (recursively) are engine temporary files.
size_t temp_files(const vesk::testing::TempDir& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.str()))
    if (is_engine_temp_name(e.path().filename().string())) ++n;
  return n;
}

}  // namespace

TEST(AtomicWriteMany, SyncsEveryFileBeforeTheFirstRenameAndEachFolderOnce) {
  vesk::testing::TempDir dir;
  std::vector<FileWrite> files = many_files(dir, 600, 3);
  // File 3 exists beforehand (3 % 3 == 0) and gets 0640 to check that it is kept. File 5 is new
  // and asks for 0600.
  chmod(files[3].path.c_str(), 0640);
  files[5].new_mode = 0600;
  seen_steps.clear();
  fail_step.clear();
  set_fs_step_hook(&record_step);
  atomic_write_many(files);
  set_fs_step_hook(nullptr);
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(dir.read(nth_file(i)), files[i].content) << i;
  auto mode_of = [](const std::string& p) {
    struct stat st;
    EXPECT_EQ(stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode_of(files[3].path), 0640u);  // a replaced file keeps its bits
  // No bit outside 0600 may be set on the new file.
  EXPECT_EQ(mode_of(files[5].path) & ~0600u, 0u);
  EXPECT_EQ(temp_files(dir), 0u);
  auto count = [](const char* step) { return std::count(seen_steps.begin(), seen_steps.end(), step); };
  EXPECT_EQ(count("create"), 600);
  EXPECT_EQ(count("write"), 600);
  EXPECT_EQ(count("sync"), 600);
  EXPECT_EQ(count("rename"), 600);
  // Each file passes once through create, write, sync and rename, while each of the two folders is
  // synced once.
  EXPECT_EQ(count("sync_folder"), 2);
  auto first_rename = std::find(seen_steps.begin(), seen_steps.end(), "rename");
  // No file sync follows the first rename, so every temporary file is durable before any target is
  // replaced.
  EXPECT_EQ(std::count(first_rename, seen_steps.end(), "sync"), 0);
  EXPECT_EQ(std::vector<std::string>(seen_steps.end() - 2, seen_steps.end()),
            (std::vector<std::string>{"sync_folder", "sync_folder"}));
}

TEST(AtomicWriteMany, AFailedStepLeavesNoTemporaryFileAndOnlyTheRenamedTargetsNew) {
  struct Case {
    const char* step;
    int nth;
    size_t renamed;  // files that hold their new content afterwards
  } cases[] = {
      {"create", 1, 0}, {"create", 300, 0}, {"write", 257, 0},    {"sync", 1, 0},
      {"sync", 300, 0}, {"rename", 1, 0},   {"rename", 150, 149}, {"sync_folder", 1, 300},
  };
  // The cases fail at create, write or sync, including write #257, which belongs to the second
  // batch; all of these leave no target renamed. A failed rename #150 leaves files 0 to 148, that
  // is 149, new. A failed folder sync comes after all 300 renames, so every file is new and an
  // error is still reported.
  for (const auto& c : cases) {
    vesk::testing::TempDir dir;
    // Every target holds "old" beforehand, so a file that was not renamed is visible.
    std::vector<FileWrite> files = many_files(dir, 300, 1);
    seen_steps.clear();
    fail_step = c.step;
    fail_count = c.nth;
    set_fs_step_hook(&record_step);
    std::string error = vesk::testing::error_of([&] { atomic_write_many(files); });
    set_fs_step_hook(nullptr);
    std::string what = std::string(c.step) + " #" + std::to_string(c.nth);
    EXPECT_TRUE(error.starts_with("IO error: ")) << what << ": " << error;
    for (size_t i = 0; i < files.size(); ++i)
      EXPECT_EQ(dir.read(nth_file(i)), i < c.renamed ? files[i].content : "old") << what << " " << i;
    EXPECT_EQ(temp_files(dir), 0u) << what;
  }
}

TEST(RemoveFiles, DeletesThenSyncsEachFolderOnce) {
  vesk::testing::TempDir dir;
  std::vector<std::string> paths;
  for (const auto& f : many_files(dir, 6, 1)) paths.push_back(f.path);
  seen_steps.clear();
  fail_step = "unlink";
  fail_count = 4;
  set_fs_step_hook(&record_step);
  EXPECT_THROW(remove_files(paths), Error);
  // The fourth unlink, of paths[3], failed, so paths 0 to 2 are gone and paths 3 to 5 remain.
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(std::filesystem::exists(paths[i]), i >= 3) << i;
  seen_steps.clear();
  fail_step.clear();
  remove_files({paths[3], paths[4], paths[5]});
  set_fs_step_hook(nullptr);
  // Paths 3 to 5 lie in odd/, even/ and odd/, so three unlinks are followed by one sync per
  // folder, two in all.
  EXPECT_EQ(seen_steps,
            (std::vector<std::string>{"unlink", "unlink", "unlink", "sync_folder", "sync_folder"}));
  EXPECT_FALSE(std::filesystem::exists(paths[5]));
}

namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A table folder with a schema and three records, and their original bytes.
struct Table {
  vesk::testing::TempDir dir;
  std::map<std::string, std::string> original;

  // The records include escaped characters in a quoted value and a non-ASCII heading, so restoring
  // them is checked byte for byte.
  Table() {
    original = {{"_vesk.md", "---\ntype: schema\ntable: t\n---\n"},
                {"a.md", "---\nx: 1\n---\n# A\n"},
                {"b.md", "---\nx: \"two\\n\"\n---\n# B \"quoted\"\n"},
                {"c.md", "---\nx: 3\n---\n# Ç\n\n## Body\ntext\n"}};
    for (const auto& [name, content] : original) dir.write(name, content);
  }
  std::string folder() const { return dir.str(); }
  std::string path(const std::string& name) const { return dir.file(name); }

  // Every original file holds its original bytes, and nothing else is left in the folder but the lock file.
  void expect_untouched() const {
    for (const auto& [name, content] : original) EXPECT_EQ(dir.read(name), content) << name;
    for (const auto& e : fs::directory_iterator(folder())) {
      std::string name = e.path().filename().string();
      // The lock file is the one extra name allowed, since it stays in the folder after a lock is
      // released.
      EXPECT_TRUE(original.count(name) || name == LOCK_FILE) << "left behind: " << name;
    }
  }
};

// Returns the raw wait status of the child.
int in_child(const std::function<void()>& body) {
  return vesk::testing::run_in_child(body);
}

bool killed(int status) {
  // True only for a child ended by SIGKILL. A child that returned normally never reached its kill
  // point.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

void write_journal(const std::string& folder, const Journal& journal) {
  // Writes the journal bytes directly, as a crash would leave them, without any transaction.
  std::ofstream(fs::path(folder) / JOURNAL_FILE, std::ios::binary) << journal.to_json();
}

}  // namespace

TEST(Journal, JsonIsCompactWithKeysInTheirOrder) {
  Journal j;
  j.operation = "RENAME FIELD a -> b";
  j.started_at = "2024-05-01T13:45:07.250+00:00";
  j.entries = {JournalEntry::create("/t/a.md"), JournalEntry::modify("/t/b.md", "l1\n\"q\"\\\t"),
               JournalEntry::remove("/t/ç.md", "")};
  std::string expected =
      R"({"version":1,"operation":"RENAME FIELD a -> b","started_at":"2024-05-01T13:45:07.250+00:00","entries":[)"
      R"({"action":"create","path":"/t/a.md","backup":null},)"
      R"({"action":"modify","path":"/t/b.md","backup":"l1\n\"q\"\\\t"},)"
      R"({"action":"delete","path":"/t/ç.md","backup":""}]})";
  // The keys come out in a fixed order. A create entry carries a null backup, while the delete
  // entry carries an empty string. Newline, quote, backslash and tab are escaped, and the
  // non-ASCII path is written as it is.
  EXPECT_EQ(j.to_json(), expected);
  Journal back = Journal::from_json(expected);
  ASSERT_EQ(back.entries.size(), 3u);
  EXPECT_EQ(back.entries[1].backup, "l1\n\"q\"\\\t");
  // Read back, the null backup of the create entry is an empty optional, distinct from the empty
  // string of the delete entry.
  EXPECT_FALSE(back.entries[0].backup);
  EXPECT_EQ(back.operation, j.operation);
}

TEST(Journal, TransactionAnnouncesFolderRelativePathsBeforeTheCallerActs) {
  Table t;
  TableTransaction txn(t.folder(), "UPDATE");
  // Constructing the transaction already wrote the journal, with its operation and no entries.
  Journal on_disk = Journal::from_json(slurp(txn.journal_path()));
  EXPECT_TRUE(on_disk.entries.empty());
  EXPECT_EQ(on_disk.operation, "UPDATE");
  // started_at is in UTC, with an optional fraction of 3, 6 or 9 digits.
  EXPECT_TRUE(std::regex_match(
      on_disk.started_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << on_disk.started_at;

  // A relative path is stored against the working directory of the moment it was announced.
  fs::path cwd = fs::current_path();
  fs::current_path(t.folder());
  // The relative "a.md" resolves against the table folder, the working directory at this moment.
  // The working directory is restored only after the call.
  txn.backup("a.md");
  fs::current_path(cwd);
  // "sub/../new.md" is stored as new.md, even though sub does not exist.
  txn.record_create(t.path("sub/../new.md"));
  // The backup of a delete is the text the caller passes, not the file's bytes.
  txn.record_delete(t.path("c.md"), "old c");
  on_disk = Journal::from_json(slurp(txn.journal_path()));
  ASSERT_EQ(on_disk.entries.size(), 3u);
  // Stored relative to the table folder, so a moved folder still recovers.
  EXPECT_EQ(on_disk.entries[0].action, "modify");
  EXPECT_EQ(on_disk.entries[0].path, "a.md");
  EXPECT_EQ(on_disk.entries[0].backup, t.original["a.md"]);
  EXPECT_EQ(on_disk.entries[1].action, "create");
  EXPECT_EQ(on_disk.entries[1].path, "new.md");
  EXPECT_EQ(on_disk.entries[2].action, "delete");
  EXPECT_EQ(on_disk.entries[2].backup, "old c");

  // What cannot be recorded is refused before anything is recorded.
  vesk::testing::TempDir elsewhere;
  std::string outside = elsewhere.write("x.md", "x");
  for (std::string path : {outside, t.path("../x.md"), t.path("missing.md")})
    EXPECT_THROW(txn.backup(path), Error) << path;
  t.dir.write("latin1.md", "caf\xe9");
  EXPECT_THROW(txn.backup(t.path("latin1.md")), Error);
  // Still 3 entries: the refused backups added nothing to the journal.
  EXPECT_EQ(Journal::from_json(slurp(txn.journal_path())).entries.size(), 3u);

  txn.commit();
  EXPECT_FALSE(fs::exists(txn.journal_path()));
  // The second commit finds no journal and raises no error.
  txn.commit();  // already gone: still fine
}

TEST(Journal, ReplayRunsNewestFirstAndSkipsNullBackups) {
  Table t;
  t.dir.write("a.md", "created by the change");
  t.dir.write("b.md", "second version");
  fs::remove(t.path("c.md"));
  Journal j;
  j.operation = "x";
  j.started_at = "s";
  // Replayed newest first, the steps run in this order. The chmod entry comes first and makes no
  // error. The modify of _vesk.md has a null backup and is skipped. c.md is recreated, and b.md
  // takes "first version" and then its original. a.md, which the change created, is removed.
  j.entries = {JournalEntry::create(t.path("a.md")),
               JournalEntry::modify(t.path("b.md"), t.original["b.md"]),
               JournalEntry::modify(t.path("b.md"), "first version"),
               JournalEntry::remove(t.path("c.md"), t.original["c.md"]),
               {"modify", t.path("_vesk.md"), std::nullopt},
               {"chmod", t.path("a.md"), "other action"}};
  write_journal(t.folder(), j);
  EXPECT_TRUE(recover_journal(t.folder()));
  EXPECT_FALSE(fs::exists(t.path("a.md")));
  EXPECT_EQ(t.dir.read("b.md"), t.original["b.md"]);  // the oldest backup is restored last
  EXPECT_EQ(t.dir.read("c.md"), t.original["c.md"]);
  EXPECT_EQ(t.dir.read("_vesk.md"), t.original["_vesk.md"]);
  EXPECT_FALSE(fs::exists(t.path(JOURNAL_FILE)));
  // With the journal gone, recover_journal reports that there was nothing to recover.
  EXPECT_FALSE(recover_journal(t.folder()));
}

TEST(Journal, AnEntryOutsideTheFolderKeepsTheJournalAsideAndWritesNothing) {
  vesk::testing::TempDir elsewhere;
  std::string outside = elsewhere.write("victim.md", "safe");
  std::string through_link = elsewhere.write("sub/linked.md", "safe");
  // Both TempDirs sit in the system temp folder, so from a table folder ".." followed by
  // elsewhere's name reaches victim.md.
  std::string sibling = "../" + fs::path(elsewhere.str()).filename().string() + "/victim.md";
  struct Case {
    std::string name;
    JournalEntry entry;
  };
  // probe only supplies a folder prefix. Entries starting with it are rewritten to the current t,
  // so the absolute path climbs out of t itself.
  Table probe;
  std::vector<Case> cases = {
      {"absolute path elsewhere", JournalEntry::modify(outside, "overwritten")},
      {"climbing out", JournalEntry::modify(sibling, "overwritten")},
      {"climbing out of an absolute path", JournalEntry::modify(probe.path(sibling), "overwritten")},
      {"through a symlinked folder", JournalEntry::create("link/linked.md")},
      {"renamed from outside", JournalEntry::rename("a.md", outside)},
  };
  for (auto& c : cases) {
    Table t;
    // The link inside t points at elsewhere/sub, so "link/linked.md" reaches a file outside the
    // folder.
    fs::create_directory_symlink(elsewhere.file("sub"), t.path("link"));
    if (c.entry.path.starts_with(probe.folder()))
      c.entry.path = t.folder() + c.entry.path.substr(probe.folder().size());
    Journal j;
    j.operation = "x";
    j.started_at = "s";
    // The valid modify of a.md comes before the bad entry. a.md stays original below, showing that
    // the whole journal is set aside.
    j.entries = {JournalEntry::modify("a.md", "restored"), c.entry};
    write_journal(t.folder(), j);
    std::string written = slurp(t.path(JOURNAL_FILE));
    EXPECT_TRUE(vesk::testing::error_of([&] { recover_journal(t.folder()); })
                    .starts_with("Journal recovery error: Corrupt journal in "))
        << c.name;
    // The journal is moved aside with exactly the bytes that were written.
    EXPECT_EQ(slurp(t.path(CORRUPT_JOURNAL_FILE)), written) << c.name;
    EXPECT_FALSE(fs::exists(t.path(JOURNAL_FILE))) << c.name;
    EXPECT_EQ(t.dir.read("a.md"), t.original["a.md"]) << c.name;  // nothing of it was replayed
    EXPECT_EQ(elsewhere.read("victim.md"), "safe") << c.name;
    EXPECT_EQ(elsewhere.read("sub/linked.md"), "safe") << c.name;
  }
}

TEST(Journal, EntriesOfAMovedFolderStillRecover) {
  vesk::testing::TempDir root;
  root.write("t/_vesk.md", "---\ntype: schema\ntable: t\n---\n");
  root.write("t/a.md", "changed");
  {
    // Written the way a crashed change leaves it, then the folder moves.
    TableTransaction txn(root.file("t"), "UPDATE");
    // The announced absolute paths are stored relative to t. Leaving the scope without a commit
    // keeps the journal, which is the state a crash leaves behind.
    txn.announce({JournalEntry::modify(root.file("t/a.md"), "old a"), JournalEntry::create(root.file("t/n.md"))});
  }
  root.write("t/n.md", "new");
  fs::rename(root.file("t"), root.file("moved"));
  // After t is renamed to moved, the relative entries resolve inside moved: a.md gets "old a" back
  // and n.md, which the change created, is removed.
  EXPECT_TRUE(recover_journal(root.file("moved")));
  EXPECT_EQ(root.read("moved/a.md"), "old a");
  EXPECT_FALSE(fs::exists(root.file("moved/n.md")));
  // An older journal with absolute paths inside the folder recovers as before.
  Journal j;
  j.operation = "x";
  j.started_at = "s";
  j.entries = {JournalEntry::modify(root.file("moved/a.md"), "older a")};
  write_journal(root.file("moved"), j);
  EXPECT_TRUE(recover_journal(root.file("moved")));
  EXPECT_EQ(root.read("moved/a.md"), "older a");
}

TEST(Journal, CorruptJournalIsMovedAsideWithTheExactMessage) {
  struct Case {
    std::string content, reason;
  } cases[] = {
      {"{not json", "parse error at line 1, column 3: syntax error"},
      {R"({"version":1e400})", "number overflow parsing '1e400'"},
      {R"({"version":1,"operation":"x","entries":[]})", "missing field `started_at`"},
      {R"({"version":1,"operation":"x","started_at":"s","entries":[{"path":"a"}]})",
       "missing field `action`"},
      {R"({"version":1,"operation":"x","started_at":"s","entries":{}})", "invalid type for `entries`"},
  };
  for (const auto& c : cases) {
    Table t;
    t.dir.write(JOURNAL_FILE, c.content);
    try {
      recover_journal(t.folder());
      ADD_FAILURE() << c.content;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::JournalRecovery);
      // The message names the folder, the new name of the journal, and the parser's reason.
      std::string prefix = "Journal recovery error: Corrupt journal in " + t.folder() + ", renamed to " +
                           t.path(CORRUPT_JOURNAL_FILE) + ": " + c.reason;
      EXPECT_TRUE(std::string(e.what()).starts_with(prefix)) << e.what();
    }
    EXPECT_EQ(t.dir.read(CORRUPT_JOURNAL_FILE), c.content);
    // The journal has been renamed aside, so a second recovery finds nothing. The records were
    // never touched.
    EXPECT_FALSE(recover_journal(t.folder()));
    for (const auto& [name, original] : t.original) EXPECT_EQ(t.dir.read(name), original);
  }
}

TEST(Journal, RecoveryRemovesOnlyStaleVeskTmpFiles) {
  Table t;
  std::vector<std::string> removed = {"notes.vesk_tmp", ".vesk_tmp", ".vesk_tmp.Ab12Cd34Ef56"};
  std::vector<std::string> kept = {"notes.tmp", ".tmpAb12Cd", "x.vesk_tmp.md", ".vesk_tmp.short",
                                   ".vesk_tmp.Ab12Cd34Ef5!", ".vesk_tmp.Ab12Cd34Ef56x"};
  for (const auto& name : removed) t.dir.write(name, "x");
  for (const auto& name : kept) t.dir.write(name, "x");
  // recover_journal returns false because there is no journal, yet it still clears the stale
  // temporary files.
  EXPECT_FALSE(recover_journal(t.folder()));
  for (const auto& name : removed) EXPECT_FALSE(fs::exists(t.path(name))) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(t.path(name))) << name;
  cleanup_tmp_files(t.path("missing"));  // an unlistable folder is no error
}

TEST(DataFiles, RecordFilesSortedWithoutSchemaOrFolders) {
  vesk::testing::TempDir dir;
  for (const char* name : {"b.md", "a.md", "_vesk.md", ".hidden.md", "x.MD", "notes.txt", "B.md"})
    dir.write(name, "");
  fs::create_directory(dir.file("folder.md"));
  // Only lower-case .md regular files are kept, so x.MD, notes.txt, the schema and the folder
  // folder.md are dropped. The result is sorted by byte: '.' (46) < 'B' (66) < 'a' (97).
  EXPECT_EQ(data_files(dir.str()), (std::vector<std::string>{dir.file(".hidden.md"), dir.file("B.md"),
                                                             dir.file("a.md"), dir.file("b.md")}));
  EXPECT_TRUE(data_files(dir.file("missing")).empty());
}

TEST(MultiFileTxn, AnnouncesEverythingInOneWriteThenCountsChanges) {
  Table t;
  size_t steps = 0;
  size_t changed = with_multi_file_txn(
      t.folder(), "DROP FIELD x",
      [&](std::string_view text) -> std::optional<std::string> {
        if (steps++ == 0) {
          // Before the first text is edited the journal already holds the whole table.
          Journal j = Journal::from_json(slurp(t.path(JOURNAL_FILE)));
          EXPECT_EQ(j.operation, "DROP FIELD x");
          // Four entries: the three records, then the schema last.
          EXPECT_EQ(j.entries.size(), 4u);
          EXPECT_EQ(j.entries.back().path, "_vesk.md");
        }
        // Returning nullopt leaves b.md unrewritten and uncounted. That gives 2 changed files from
        // 3 edit calls.
        if (text == t.original["b.md"]) return std::nullopt;
        return "changed " + std::string(text);
      },
      [&](const std::string& schema) {
        // The records are written before the schema step runs.
        EXPECT_EQ(t.dir.read("a.md"), "changed " + t.original["a.md"]);
        atomic_write(schema, "new schema");
      });
  EXPECT_EQ(changed, 2u);
  EXPECT_EQ(steps, 3u);
  EXPECT_EQ(t.dir.read("a.md"), "changed " + t.original["a.md"]);
  EXPECT_EQ(t.dir.read("b.md"), t.original["b.md"]);
  EXPECT_EQ(t.dir.read("_vesk.md"), "new schema");
  EXPECT_FALSE(fs::exists(t.path(JOURNAL_FILE)));
}

TEST(MultiFileTxn, AFailureAnywhereRestoresEveryFile) {
  // Failing in the edit of record k (0..2), or in the schema step once every record is written (3).
  for (int fail_at = 0; fail_at <= 3; ++fail_at) {
    Table t;
    int step = 0;
    auto record_edit = [&](std::string_view) -> std::optional<std::string> {
      // An Error thrown from the edit of record k reaches the caller. The schema step is not
      // reached in those runs.
      if (step++ == fail_at) throw Error(ErrorKind::Other, "injected");
      return "changed";
    };
    auto schema_step = [&](const std::string& schema) {
      EXPECT_EQ(t.dir.read("c.md"), "changed");
      atomic_write(schema, "new schema");
      // At fail_at 3 every record and the schema are already written when this throws. Its own
      // exception type reaches the caller, and every file is restored.
      throw std::runtime_error("schema step failed");
    };
    if (fail_at < 3)
      EXPECT_THROW(with_multi_file_txn(t.folder(), "op", record_edit, schema_step), Error);
    else
      EXPECT_THROW(with_multi_file_txn(t.folder(), "op", record_edit, schema_step), std::runtime_error);
    t.expect_untouched();
  }
}

TEST(CrashSafety, KillingAMultiFileChangeAtAnyStepIsUndoneOnRecovery) {
  // Kill points: once the records are rewritten (0), and after rewriting the schema (1).
  for (int kill_at = 0; kill_at <= 1; ++kill_at) {
    Table t;
    int status = in_child([&] {
      with_multi_file_txn(
          t.folder(), "RENAME FIELD x -> y",
          [&](std::string_view text) { return std::optional<std::string>("rewritten " + std::string(text)); },
          [&](const std::string& schema) {
            // Kill point 0 is reached with the records rewritten and the schema not yet; kill
            // point 1 comes after the schema write.
            if (kill_at == 0) raise(SIGKILL);
            atomic_write(schema, "rewritten schema");
            raise(SIGKILL);
          });
    });
    ASSERT_TRUE(killed(status)) << "kill point " << kill_at;
    // The record holds its rewritten bytes before recovery, so recovery has something to undo.
    EXPECT_NE(t.dir.read("a.md"), t.original["a.md"]);
    EXPECT_TRUE(recover_journal(t.folder()));
    t.expect_untouched();
  }
}

TEST(CrashSafety, KillingHandDrivenStepsOrARollbackIsUndoneOnRecovery) {
  // The single steps of a transaction: modify a, create d, delete c; killed after each, and once in the
  // middle of undoing an injected failure (the rollback itself is cut short).
  for (int kill_at = 0; kill_at <= 3; ++kill_at) {
    Table t;
    int status = in_child([&] {
      TableTransaction txn(t.folder(), "hand");
      auto maybe_die = [&](int step) {
        if (step == kill_at) raise(SIGKILL);
      };
      txn.backup(t.path("a.md"));
      atomic_write(t.path("a.md"), "new a");
      maybe_die(0);
      txn.record_create(t.path("d.md"));
      atomic_write(t.path("d.md"), "new d");
      maybe_die(1);
      // The delete is recorded with the file's bytes before the file is removed.
      txn.record_delete(t.path("c.md"), slurp(t.path("c.md")));
      fs::remove(t.path("c.md"));
      maybe_die(2);
      // An injected failure: the caller starts undoing by hand and dies half-way.
      atomic_write(t.path("a.md"), slurp(t.path("a.md")) + " half restored");
      raise(SIGKILL);
    });
    ASSERT_TRUE(killed(status)) << "kill point " << kill_at;
    EXPECT_TRUE(recover_journal(t.folder()));
    t.expect_untouched();
  }
}

TEST(CrashSafety, AnAbandonedTransactionLeavesItsJournalAndRollbackKeepsIt) {
  Table t;
  {
    TableTransaction txn(t.folder(), "abandoned");
    txn.backup(t.path("b.md"));
    atomic_write(t.path("b.md"), "changed");
  }
  // A transaction destroyed without commit or rollback keeps its journal, so recovery can undo the
  // change.
  EXPECT_TRUE(fs::exists(t.path(JOURNAL_FILE)));
  EXPECT_TRUE(recover_journal(t.folder()));
  t.expect_untouched();

  TableTransaction txn(t.folder(), "rolled back");
  txn.backup(t.path("b.md"));
  atomic_write(t.path("b.md"), "changed");
  txn.rollback();
  EXPECT_EQ(t.dir.read("b.md"), t.original["b.md"]);
  EXPECT_TRUE(fs::exists(t.path(JOURNAL_FILE)));
  // The journal keeps no backups after the rollback: an edit made now survives a later recovery.
  EXPECT_TRUE(Journal::from_json(slurp(t.path(JOURNAL_FILE))).entries.empty());
  t.dir.write("b.md", "edited by hand");
  EXPECT_TRUE(recover_journal(t.folder()));
  EXPECT_EQ(t.dir.read("b.md"), "edited by hand");
  t.dir.write("b.md", t.original["b.md"]);
  // b.md is first set back to its original bytes. The commit then removes the journal, so nothing
  // but the lock file remains.
  txn.commit();
  t.expect_untouched();
}

namespace {

int refuse_journal_unlink(const char* step, const std::string& path) {
  // Only unlinking the journal is refused, so commit must fall back to emptying the journal file.
  return std::string_view(step) == "unlink" && path.ends_with(JOURNAL_FILE) ? EACCES : 0;
}

int refuse_unlink_and_truncate(const char* step, const std::string&) {
  std::string_view s = step;
  // Both deleting and truncating are refused, so the commit has no way to end the journal.
  return s == "unlink" || s == "truncate" ? EROFS : 0;
}

}  // namespace

TEST(CrashSafety, ACommitWhoseJournalCannotBeDeletedStaysCommitted) {
  Table t;
  TableTransaction txn(t.folder(), "UPDATE");
  txn.backup(t.path("b.md"));
  atomic_write(t.path("b.md"), "new");
  set_fs_step_hook(&refuse_journal_unlink);
  txn.commit();  // emptied in place instead
  set_fs_step_hook(nullptr);
  EXPECT_EQ(slurp(t.path(JOURNAL_FILE)), "");
  // Recovery drops an empty journal without undoing anything.
  EXPECT_TRUE(recover_journal(t.folder()));
  EXPECT_EQ(t.dir.read("b.md"), "new");
  EXPECT_FALSE(fs::exists(t.path(JOURNAL_FILE)));

  // When the journal can be neither deleted nor emptied, the commit reports it instead of succeeding.
  TableTransaction stuck(t.folder(), "UPDATE");
  stuck.backup(t.path("b.md"));
  set_fs_step_hook(&refuse_unlink_and_truncate);
  std::string error = vesk::testing::error_of([&] { stuck.commit(); });
  set_fs_step_hook(nullptr);
  EXPECT_TRUE(error.starts_with("IO error: ")) << error;
  // Called again with the hook cleared, the same commit completes without error.
  stuck.commit();
}

TEST(TableLock, SerialisesReadModifyWriteAcrossProcesses) {
  vesk::testing::TempDir dir;
  std::string shared = dir.write("shared.txt", "");
  constexpr int ROUNDS = 300;
  auto worker = [&](char tag) {
    return [&, tag] {
      for (int i = 0; i < ROUNDS; ++i) {
        // The lock is declared before out, so out is destroyed, and its last write flushed, before
        // the lock is released at the end of each round.
        TableLock lock = TableLock::acquire(dir.str());
        // Read, then truncate and write back in two pieces: unprotected, lines get lost or torn.
        std::string content = slurp(shared);
        // Each round truncates the file and writes it back in two flushes. Each round therefore
        // adds one line, its tag followed by its round number.
        std::ofstream out(shared, std::ios::binary | std::ios::trunc);
        out << content << tag;
        out.flush();
        out << std::to_string(i) << "\n";
      }
    };
  };
  pid_t a = fork();
  if (a == 0) {
    worker('a')();
    _exit(0);
  }
  pid_t b = fork();
  if (b == 0) {
    worker('b')();
    _exit(0);
  }
  int status_a = 0, status_b = 0;
  waitpid(a, &status_a, 0);
  waitpid(b, &status_b, 0);
  ASSERT_TRUE(WIFEXITED(status_a) && WEXITSTATUS(status_a) == 0);
  ASSERT_TRUE(WIFEXITED(status_b) && WEXITSTATUS(status_b) == 0);
  std::istringstream lines(slurp(shared));
  std::map<char, int> next{{'a', 0}, {'b', 0}};
  std::string line;
  while (std::getline(lines, line)) {
    ASSERT_FALSE(line.empty());
    ASSERT_TRUE(next.count(line[0])) << line;
    // Each tag's lines must carry 0, 1, 2 and so on in order; a lost or torn line breaks the
    // sequence.
    EXPECT_EQ(line.substr(1), std::to_string(next[line[0]]++));
  }
  EXPECT_EQ(next['a'], ROUNDS);
  EXPECT_EQ(next['b'], ROUNDS);
}

TEST(TableLock, ASecondAcquisitionInTheSameProcessWaits) {
  vesk::testing::TempDir dir;
  std::mutex m;
  std::vector<std::string> events;
  auto record = [&](const char* event) {
    std::lock_guard<std::mutex> g(m);
    events.push_back(event);
  };
  std::optional<TableLock> held = TableLock::acquire(dir.str());
  // A second lock taken from the same thread while the first is held returns nothing, with no
  // error.
  EXPECT_FALSE(TableLock::try_acquire(dir.str()));
  std::thread waiter([&] {
    TableLock second = TableLock::acquire(dir.str());
    record("acquired");
  });
  // "releasing" is recorded before the reset. A waiter that got the lock early would put
  // "acquired" first.
  record("releasing");
  held.reset();
  waiter.join();
  EXPECT_EQ(events, (std::vector<std::string>{"releasing", "acquired"}));
  EXPECT_TRUE(TableLock::try_acquire(dir.str()));
}

TEST(TableLock, IsReleasedWhenAnErrorLeavesItsScope) {
  vesk::testing::TempDir dir;
  try {
    TableLock lock = TableLock::acquire(dir.str());
    with_multi_file_txn(
        dir.str(), "op", [](std::string_view) { return std::optional<std::string>(); },
        [](const std::string&) {});
    // with_multi_file_txn is run in a folder with no schema file and throws an Io error. The lock
    // still leaves its scope through that error.
    FAIL() << "a table without a schema file cannot be announced";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Io);
  }
  EXPECT_TRUE(TableLock::try_acquire(dir.str()));
  EXPECT_FALSE(fs::exists(dir.file(JOURNAL_FILE)));
  // A lock on a folder that does not exist is refused.
  EXPECT_THROW(TableLock::acquire(dir.file("missing")), Error);
}

TEST(RecoverJournal, ACommitMarkerKeepsACompletedChange) {
  // A change over several tables completes when its marker, beside the table folders, exists: then
  // recovery only removes the journal; without the marker (or with one from elsewhere) it undoes the change.
  for (const char* marker : {"db/.vesk_commit_1", "db/.vesk_commit_absent", "elsewhere/.vesk_commit_1"}) {
    vesk::testing::TempDir dir;
    dir.write("db/.vesk_commit_1", "");
    dir.write("elsewhere/.vesk_commit_1", "");
    dir.write("db/t/a.md", "new");
    Journal j;
    j.operation = "CASCADE DELETE";
    j.started_at = "2024-01-01T00:00:00+00:00";
    j.entries.push_back(JournalEntry::modify(dir.file("db/t/a.md"), "old"));
    j.commit_marker = dir.file(marker);
    dir.write("db/t/.vesk_journal", j.to_json());
    EXPECT_TRUE(recover_journal(dir.file("db/t")));
    bool kept = std::string(marker) == "db/.vesk_commit_1";
    EXPECT_EQ(dir.read("db/t/a.md"), kept ? "new" : "old") << marker;
    // The journal is removed in every case, whether the change was kept or undone.
    EXPECT_FALSE(path_exists(dir.file("db/t/.vesk_journal")));
  }
}

TEST(TableLockWaits, EndOnTheTimeoutOnCancellationAndOnTheCallersOwnLock) {
  vesk::testing::TempDir dir;
  dir.write("_vesk.md", "---\ntype: schema\ntable: t\n---\n");
  const std::string folder = dir.str();
  auto contains = [](const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  };
  {
    // Held by another caller (a thread's own identity): the wait ends on the timeout or the flag.
    std::optional<TableLock> other;
    // The lock is taken on another thread and kept in other, so the main thread is a different
    // caller.
    std::thread([&] { other.emplace(TableLock::acquire(folder)); }).join();
    // A wait of 0.05 s ends with the "gave up waiting" error, for exclusive and shared acquisition
    // alike.
    LockWaitScope wait({0.05, 0});
    std::string timed_out = vesk::testing::error_of([&] { TableLock::acquire(folder); });
    EXPECT_TRUE(contains(timed_out, "is locked by another process: gave up waiting after 0.05 s")) << timed_out;
    EXPECT_TRUE(contains(vesk::testing::error_of([&] { TableLock::acquire_shared(folder); }), "gave up waiting"));
    std::atomic<bool> stop{true};
    CancelScope cancel(&stop);
    LockWaitScope forever({std::nullopt, 0});
    // The stop flag is already set, so even an unbounded wait ends at once with "Interrupted".
    EXPECT_EQ(vesk::testing::error_of([&] { TableLock::acquire(folder); }), "Interrupted");
  }
  // Held by the caller itself: waiting would never end, so it is refused at once, for either mode; other
  // callers still wait.
  TableLock mine = TableLock::acquire(folder);
  for (bool shared : {false, true}) {
    std::string refused = vesk::testing::error_of([&] {
      if (shared)
        TableLock::acquire_shared(folder);
      else
        TableLock::acquire(folder);
    });
    EXPECT_TRUE(contains(refused, "locked by a transaction open in this thread")) << refused;
  }
  std::string other_caller;
  std::thread([&] {
    LockWaitScope wait({0.05, 0});
    // Another thread with a 0.05 s limit is not refused at once: it waits and gives up on the
    // timeout.
    other_caller = vesk::testing::error_of([&] { TableLock::acquire_shared(folder); });
  }).join();
  EXPECT_TRUE(contains(other_caller, "gave up waiting")) << other_caller;
}
