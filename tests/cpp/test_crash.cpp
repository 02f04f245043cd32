// Every multi-file change, stopped or failed at each of its file steps in turn through the file seam:
// after the next open the folder holds all of the old state or (past the commit) all of the new one.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "db_support.hpp"
#include "vesk/db/database.hpp"
#include "vesk/db/database_load.hpp"
#include "vesk/db/executor.hpp"
#include "vesk/table/checksums.hpp"
#include "vesk/table/table.hpp"
#include "vesk/table/txn.hpp"
#include "vesk/util/error.hpp"
#include "vesk/util/fs.hpp"

using namespace vesk;
using vesk::testing::TempDir;

namespace {

namespace fs = std::filesystem;

// The hook's plan: the step to act at (1-based), and how. Set before a run, in the process that runs it.
int steps_seen = 0;
int act_at = 0;
int fail_with = 0;  // 0: stop the process there

int seam(const char*, const std::string&) {
  if (++steps_seen != act_at) return 0;
  if (fail_with == 0) _exit(77);
  return fail_with;
}

void arm(int at, int err) {
  steps_seen = 0;
  act_at = at;
  fail_with = err;
  set_fs_step_hook(&seam);
}

void disarm() {
  set_fs_step_hook(nullptr);
}

using Tree = std::map<std::string, std::string>;

bool engine_leftover(const std::string& name) {
  return name.starts_with(".vesk_journal") || name.starts_with(COMMIT_MARKER_PREFIX) ||
         is_engine_temp_name(name);
}

// Every file below the folder by relative path, except the lock files; leftovers of the engine are
// reported through `leftovers`.
Tree tree(const std::string& root, std::vector<std::string>* leftovers = nullptr) {
  Tree out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string name = e.path().filename().string();
    if (name == LOCK_FILE) continue;
    std::string rel = fs::relative(e.path(), root).string();
    if (engine_leftover(name)) {
      if (leftovers) leftovers->push_back(rel);
      continue;
    }
    std::ifstream in(e.path(), std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    // The time a record was written (and a new record's creation time) differs between runs; everything
    // else must match.
    for (const char* stamp : {"\nmodified: ", "\ncreated: "}) {
      size_t at = text.find(stamp);
      if (at != std::string::npos) text.erase(at + 1, text.find('\n', at + 1) - at);
    }
    out[rel] = std::move(text);
  }
  // The checksum file holds hashes of those times too: what must match is whether each entry is in step
  // with its record.
  if (auto listed = out.find(CHECKSUMS_FILE); listed != out.end()) {
    std::string verdict;
    if (std::optional<ChecksumFile> checksums = parse_checksums(listed->second))
      for (const auto& [name, hash] : checksums->files) {
        std::ifstream in(fs::path(root) / name, std::ios::binary);
        std::string bytes(std::istreambuf_iterator<char>(in), {});
        verdict += name + (in && content_hash(bytes) == hash ? " in step\n" : " stale\n");
      }
    listed->second = verdict;
  }
  return out;
}

struct Operation {
  std::string name;
  bool database;
  std::function<void(const std::string& folder)> run;
  bool checksums = false;  // the table keeps a checksum file, which the change keeps in step
};

const char* SCHEMA =
    "---\ntype: schema\ntable: notes\nfrontmatter:\n  title: {type: string}\n  status: {type: string}\n"
    "sections:\n  Summary: {}\n  Extra: {}\nh1:\n  required: false\nrules:\n  reject_unknown_frontmatter: false\n---\n";

void write_notes(TempDir& dir) {
  dir.write("_vesk.md", SCHEMA);
  for (const char* n : {"a", "b", "c"})
    dir.write(std::string(n) + ".md", fmt::format("---\ntitle: {}\nstatus: open\ncreated: 2024-01-01T08:00:00\n"
                                                  "---\n\n## Summary\n\nS {}\n\n## Extra\n\nE {}\n",
                                                  n, n, n));
}

std::vector<Operation> operations() {
  auto sql = [](std::string text) {
    return [text](const std::string& folder) {
      Table t(folder);
      execute_on_table(t, text);
    };
  };
  auto db_sql = [](std::string text) { return [text](const std::string& folder) { execute(folder, text); }; };
  Row fields;
  fields.set("status", Value(std::string("many")));
  return {
      {"UPDATE", false, sql("UPDATE notes SET status = 'done'")},
      {"DELETE", false, sql("DELETE FROM notes WHERE title != 'b'")},
      {"update_many", false,
       [fields](const std::string& folder) { Table(folder).update_many({"a", "c.md"}, fields); }},
      // A record named twice is written once, from both changes.
      {"update_many, a record twice", false,
       [fields](const std::string& folder) {
         Table(folder).update_many({"b", "a", "b.md"}, fields);
       }},
      {"field rename", false, sql("ALTER TABLE notes RENAME FIELD status TO state")},
      {"field drop", false, sql("ALTER TABLE notes DROP FIELD status")},
      {"section merge", false, sql("ALTER TABLE notes MERGE FIELDS Summary, Extra INTO Summary")},
      {"record rename", true, [](const std::string& f) { Database(f).rename("authors", "ann", "anna"); }},
      {"table rename", true, [](const std::string& f) { Database(f).rename_table("posts", "articles"); }},
      {"cascade", true, db_sql("DELETE FROM authors WHERE path = 'ann.md' CASCADE")},
      // The list items pruned from two posts are written as one group.
      {"cascade prune", true, db_sql("DELETE FROM tags WHERE path = 'y.md' CASCADE")},
      {"restrict", true, db_sql("DELETE FROM comments RESTRICT")},
      // A single record and its checksum entry change together or not at all.
      {"insert", false,
       [fields](const std::string& folder) {
         Table(folder).insert(fields, std::string("## Summary\n\nS d\n"), std::string("d"), false);
       },
       true},
      {"insert, replacing", false,
       [fields](const std::string& folder) { Table(folder).insert(fields, std::nullopt, std::string("a"), true); },
       true},
      {"update", false, [fields](const std::string& folder) { Table(folder).update("b", fields, std::nullopt); },
       true},
      {"delete", false, [](const std::string& folder) { Table(folder).delete_record("c"); }, true},
  };
}

void build(TempDir& dir, const Operation& op) {
  if (op.database)
    vesk::testing::write_blog(dir);
  else
    write_notes(dir);
  if (op.checksums) regenerate_checksums(dir.str());
}

// Opening again is what recovers: the database (every table under its locks) or the table.
void reopen(const std::string& folder, bool database) {
  if (database)
    Database db(folder);
  else
    Table t(folder);
}

// How a child that ran `work` ended: 0 (finished), 77 (stopped by the seam) or something else.
int in_child(const std::function<void()>& work) {
  int status = vesk::testing::run_in_child(work);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `op` on `dir` in a child process that the seam stops at `step`: how the child ended.
int stopped_run(const TempDir& dir, const Operation& op, int step) {
  return in_child([&] {
    arm(step, 0);
    op.run(dir.str());
  });
}

// The state a run of `op` starts from and ends in, undisturbed.
std::pair<Tree, Tree> old_and_new(const Operation& op) {
  TempDir dir;
  build(dir, op);
  Tree before = tree(dir.str());
  op.run(dir.str());
  return {before, tree(dir.str())};
}

// After the next open: exactly the old or the new state, and none of the engine's files left behind.
// Returns whether it is the new one.
bool settled(const TempDir& dir, const Operation& op, const Tree& before, const Tree& after,
             const std::string& what) {
  std::string recovery = vesk::testing::error_of([&] { reopen(dir.str(), op.database); });
  EXPECT_EQ(recovery, "") << what;
  std::vector<std::string> leftovers;
  Tree now = tree(dir.str(), &leftovers);
  EXPECT_TRUE(leftovers.empty()) << what << ": left " << leftovers.front();
  EXPECT_TRUE(now == before || now == after) << what;
  return now == after;
}

// Crash tests sync thousands of times: they run in memory where the machine offers it.
class CrashAtEveryStep : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    saved_ = tmp ? std::optional<std::string>(tmp) : std::nullopt;
    if (fs::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
  }
  void TearDown() override {
    if (saved_)
      setenv("TMPDIR", saved_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace

TEST_F(CrashAtEveryStep, StoppedOperationsAreAllOldOrAllNewAfterTheNextOpen) {
  for (const Operation& op : operations()) {
    auto [before, after] = old_and_new(op);
    ASSERT_NE(before, after) << op.name;
    bool committed = false;
    int step = 1;
    for (;; ++step) {
      ASSERT_LT(step, 400) << op.name;
      TempDir dir;
      build(dir, op);
      int end = stopped_run(dir, op, step);
      ASSERT_TRUE(end == 0 || end == 77) << op.name << " step " << step << " ended with " << end;
      bool now_new = settled(dir, op, before, after, fmt::format("{}, stopped at step {}", op.name, step));
      // Once a stop leaves the change in place, every later one does too: there is one commit point.
      EXPECT_TRUE(now_new || !committed) << op.name << " step " << step;
      committed = committed || now_new;
      if (end == 0) break;
    }
    EXPECT_TRUE(committed) << op.name;
  }
}

TEST_F(CrashAtEveryStep, FailedStepsLeaveAllOldAndAReportedSuccessAllNew) {
  for (const Operation& op : operations()) {
    auto [before, after] = old_and_new(op);
    for (int step = 1;; ++step) {
      ASSERT_LT(step, 400) << op.name;
      TempDir dir;
      build(dir, op);
      int err = step % 2 ? EIO : ENOSPC;
      arm(step, err);
      bool failed = false;
      try {
        op.run(dir.str());
      } catch (const Error&) {
        failed = true;
      }
      bool reached = steps_seen >= step;
      disarm();
      std::string what = fmt::format("{}, step {} failed with {}", op.name, step, err);
      bool now_new = settled(dir, op, before, after, what);
      EXPECT_EQ(now_new, !failed) << what;
      if (!reached) break;
    }
  }
}

TEST_F(CrashAtEveryStep, RecoveryStoppedAtAnyStepStillEndsAllOld) {
  for (const Operation& op : operations()) {
    auto [before, after] = old_and_new(op);
    // A change stopped after its first file changed leaves a journal to undo; the undo itself is stopped
    // at each of its steps in turn, then the next open finishes it.
    int halfway = 0;
    for (int step = 1; !halfway; ++step) {
      ASSERT_LT(step, 400) << op.name;
      TempDir probe;
      build(probe, op);
      int end = stopped_run(probe, op, step);
      ASSERT_NE(end, 0) << op.name << ": no step leaves a half-done change";
      if (tree(probe.str()) != before) halfway = step;
    }
    for (int step = 1;; ++step) {
      ASSERT_LT(step, 400) << op.name;
      TempDir dir;
      build(dir, op);
      stopped_run(dir, op, halfway);
      int end = in_child([&] {
        arm(step, 0);
        reopen(dir.str(), op.database);
      });
      bool now_new = settled(dir, op, before, after, fmt::format("{}, recovery stopped at step {}", op.name, step));
      EXPECT_FALSE(now_new) << op.name;
      if (end != 77) break;
    }
  }
}

TEST_F(CrashAtEveryStep, RecoveringEachFolderAloneSettlesAStoppedDatabaseChange) {
  // What `vesk recover` does, without opening the database: the database folder's journal first (a table
  // rename names the folders), then each table folder's.
  auto recover_folders = [](const std::string& root) {
    recover_journal(root);
    for (const auto& folder : table_folders(root)) recover_journal(folder);
  };
  for (const Operation& op : operations()) {
    if (!op.database) continue;
    auto [before, after] = old_and_new(op);
    for (int step = 1;; ++step) {
      ASSERT_LT(step, 400) << op.name;
      TempDir dir;
      build(dir, op);
      int end = stopped_run(dir, op, step);
      std::string what = fmt::format("{}, stopped at step {}", op.name, step);
      EXPECT_EQ(vesk::testing::error_of([&] { recover_folders(dir.str()); }), "") << what;
      std::vector<std::string> leftovers;
      Tree now = tree(dir.str(), &leftovers);
      for (const auto& name : leftovers)
        EXPECT_TRUE(file_name(name).starts_with(COMMIT_MARKER_PREFIX)) << what << ": left " << name;
      EXPECT_TRUE(now == before || now == after) << what;
      // Opening afterwards finds nothing more to do.
      reopen(dir.str(), true);
      EXPECT_EQ(tree(dir.str()), now) << what;
      if (end == 0) break;
    }
  }
}
