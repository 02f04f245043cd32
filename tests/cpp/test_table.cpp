/*
 * Exercises the Table handle on a folder of Markdown records that the _vesk.md schema SCHEMA
 * describes. It covers single-record insert, update and delete, SQL through execute_on_table, and
 * ALTER statements. It also tests the guarantee that a failed, killed or concurrent change leaves
 * each record wholly old or wholly new. Each test builds its folder with fill, and many compare
 * whole-folder snapshots taken before and after. Several tests fork child processes with the
 * test_support.hpp helpers, either to kill a writer part-way or to run two writers at once.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "test_support.hpp"
#include "vesk/util/error.hpp"
#include "vesk/table/checksums.hpp"
#include "vesk/table/table.hpp"
#include "vesk/db/executor.hpp"
#include "vesk/table/txn.hpp"

using namespace vesk;
using vesk::testing::error_of;
using vesk::testing::TempDir;

namespace {

// Declares title, status, a string-list tags and a float score, a required Summary and an optional
// Extra section. reject_unknown_frontmatter is false, which lets the undeclared extra and
// extra_note fields pass validation later.
const char* SCHEMA =
    "---\ntype: schema\ntable: notes\nfrontmatter:\n  title:\n    type: string\n  status:\n    type: string\n"
    "  tags:\n    type: string[]\n  score:\n    type: float\nsections:\n  Summary:\n    required: true\n  "
    "Extra: {}\n"
    "rules:\n  reject_unknown_frontmatter: false\n---\n";

// The fixed created stamp is what the replace case in InsertUpdateDelete looks for after the
// rewrite.
std::string record(const std::string& title, const std::string& status) {
  return "---\ntitle: " + title + "\nstatus: " + status + "\ncreated: 2024-01-01T08:00:00\n---\n\n# " +
         title + "\n\n## Summary\n\nAbout " + title + ".\n";
}

// A table folder with `n` records r00.md, r01.md, ...
void fill(TempDir& dir, int n) {
  dir.write("_vesk.md", SCHEMA);
  for (int i = 0; i < n; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "r%02d.md", i);
    // Odd indices get open and even ones get done. With n = 4, r01 and r03 are open, which is why
    // the UPDATE in ExecuteSql reports 2.
    dir.write(name, record(fmt::format("T{}", i), i % 2 ? "open" : "done"));
  }
}

// The record files and the schema (a killed write may leave a temporary file behind; it is no record).
std::map<std::string, std::string> snapshot(const TempDir& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.str()))
    if (e.path().extension() == ".md") files[e.path().filename()] = dir.read(e.path().filename());
  return files;
}

Row row(std::initializer_list<std::pair<const char*, Value>> cells) {
  Row r;
  for (const auto& [k, v] : cells) r.set(k, v);
  return r;
}

}  // namespace

TEST(Table, InsertUpdateDelete) {
  TempDir dir;
  fill(dir, 0);
  Table t(dir.str());
  // The arguments are the row, an optional body, an optional file name and a replace flag. With no
  // name given, the title is slugged: "My First Note" becomes my-first-note.md.
  std::string path =
      t.insert(row({{"title", "My First Note"}, {"status", "open"}}), std::nullopt, std::nullopt, false);
  EXPECT_EQ(path, dir.file("my-first-note.md"));
  std::string text = dir.read("my-first-note.md");
  // The required Summary section is written with an empty body: its heading is followed only by
  // blank lines.
  EXPECT_NE(text.find("\n# My First Note\n\n## Summary\n\n\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("## Extra"), std::string::npos);  // optional and empty: left out

  // A name given without an extension gets .md added, so "note" becomes note.md.
  EXPECT_EQ(t.insert(row({{"title", "x"}}), std::string("# X\n## Summary\nbody"), std::string("note"), false),
            dir.file("note.md"));
  // Written as "note.md" or "note", the name is the same file, and with replace false the insert
  // is refused.
  EXPECT_EQ(error_of([&] {
              t.insert(row({{"title", "x"}}), std::nullopt, std::string("note.md"), false);
            }),
            "File already exists: note.md");
  EXPECT_EQ(error_of([&] {
              t.insert(row({{"status", "x"}}), std::nullopt, std::nullopt, false);
            }),
            "Cannot derive filename: provide 'title' in data or pass filename");

  // Replace keeps only the old "created" stamp.
  dir.write("old.md", record("Old", "open"));
  // Replace is true here, so old.md is rewritten from the new row. The checks below find the old
  // created stamp but no status field.
  t.insert(row({{"title", "New"}}), std::string("# New\n## Summary\nnew"), std::string("old"), true);
  std::string replaced = dir.read("old.md");
  EXPECT_NE(replaced.find("created: \"2024-01-01T08:00:00\""), std::string::npos) << replaced;
  EXPECT_EQ(replaced.find("status"), std::string::npos);

  // Update: a field naming a section sets that section's text, the rest of the body as it was; undeclared
  // values keep their kind.
  dir.write("u.md", "---\ntitle: U\nextra: 3\n---\n\n# U\n\n## Summary\n\nold text\n");
  // "Summary" names a section, so its value becomes that section's text instead of a frontmatter
  // key.
  t.update("u", row({{"status", "done"}, {"Summary", "new text"}}), std::nullopt);
  std::string updated = dir.read("u.md");
  EXPECT_NE(updated.find("status: \"done\""), std::string::npos) << updated;
  // The undeclared extra stays an unquoted number, while the declared string status is written
  // quoted.
  EXPECT_NE(updated.find("extra: 3\n"), std::string::npos) << updated;
  EXPECT_TRUE(updated.ends_with("---\n\n# U\n\n## Summary\n\nnew text\n")) << updated;
  EXPECT_EQ(updated.find("Summary:"), std::string::npos) << updated;
  EXPECT_NE(updated.find("modified: "), std::string::npos);

  // Names are resolved with .md appended, as the error text shows.
  EXPECT_EQ(error_of([&] { t.update("nope", Row(), std::nullopt); }), "File not found: nope.md");
  EXPECT_EQ(t.delete_record("u"), dir.file("u.md"));
  EXPECT_FALSE(path_exists(dir.file("u.md")));
  // The second delete names the same file as before, now with the extension, and finds nothing.
  EXPECT_EQ(error_of([&] { t.delete_record("u.md"); }), "File not found: u.md");
}

TEST(Table, RejectsNamesOutsideTheFolder) {
  TempDir dir;
  fill(dir, 1);
  dir.write("../outside.md", record("O", "open"));
  Table t(dir.str());
  // Parent climbs, a separator of either slash, the dot names, an embedded NUL and the empty name.
  // The NUL name is built with an explicit length of 3 so the literal is not cut at the NUL. Each
  // name is refused by insert, update and delete alike.
  for (const std::string& bad :
       std::vector<std::string>{"../outside", "sub/x.md", "a\\b", ".", "..", std::string("a\0b", 3), ""}) {
    std::string msg = error_of([&] { t.insert(row({{"title", "x"}}), std::nullopt, bad, true); });
    EXPECT_TRUE(msg.starts_with("Invalid file name")) << msg;
    EXPECT_TRUE(error_of([&] { t.update(bad, Row(), std::nullopt); }).starts_with("Invalid file name"));
    EXPECT_TRUE(error_of([&] { t.delete_record(bad); }).starts_with("Invalid file name"));
  }
  // A title whose slug would escape cannot: slugs keep word characters only.
  t.insert(row({{"title", "../../etc/passwd"}}), std::nullopt, std::nullopt, false);
  EXPECT_TRUE(path_exists(dir.file("etcpasswd.md")));
  EXPECT_EQ(dir.read("../outside.md"), record("O", "open"));
}

TEST(Table, ValidationFailureRestoresTheFile) {
  TempDir dir;
  fill(dir, 1);
  Table t(dir.str());
  std::string before = dir.read("r00.md");
  // score is declared float, so "high" fails validation, and the file keeps the bytes read before
  // the update.
  std::string msg = error_of([&] { t.update("r00", row({{"score", "high"}}), std::nullopt); });
  EXPECT_TRUE(msg.starts_with("Validation failed: ")) << msg;
  EXPECT_EQ(dir.read("r00.md"), before);
  EXPECT_TRUE(error_of([&] {
                t.insert(row({{"title", "bad"}, {"score", "x"}}), std::nullopt, std::nullopt, false);
              }).starts_with("Validation failed: "));
  // A failed insert creates no file.
  EXPECT_FALSE(path_exists(dir.file("bad.md")));
}

TEST(Table, ExecuteSql) {
  TempDir dir;
  fill(dir, 4);
  Table t(dir.str());
  // A comma-separated string given for the string[] field tags is stored as a list: "a, b" loads
  // as List{"a", "b"}.
  EXPECT_EQ(execute_on_table(t, "INSERT INTO notes (title, tags) VALUES ('Tagged', 'a, b')"),
            "INSERT 1 (tagged.md)");
  auto [rows, findings] = t.load();
  bool found = false;
  for (const auto& r : rows)
    if (r.get("title") && *r.get("title") == Value("Tagged")) found = *r.get("tags") == Value(List{"a", "b"});
  EXPECT_TRUE(found);
  EXPECT_EQ(execute_on_table(t, "UPDATE notes SET status = 'archived' WHERE status = 'open'"), "UPDATE 2");
  EXPECT_EQ(execute_on_table(t, "UPDATE notes SET status = 'x' WHERE status = 'nothing'"), "UPDATE 0");
  // No journal file is left after a successful multi-record UPDATE.
  EXPECT_FALSE(path_exists(dir.file(".vesk_journal")));
  EXPECT_EQ(execute_on_table(t, "DELETE FROM notes WHERE status = 'archived'"), "DELETE 2");
  // The 4 filled records plus Tagged make 5; the DELETE removed the 2 archived ones, leaving 3.
  EXPECT_EQ(t.data_files().size(), 3u);
  // The SELECT result comes back as a text table, with "T0" padded to the width of the five-dash
  // underline.
  EXPECT_EQ(execute_on_table(t, "SELECT title FROM notes WHERE title = 'T0'"), "title\n-----\nT0   ");
  EXPECT_EQ(t.exec_delete_matched({}), "DELETE 0");
  EXPECT_EQ(
      error_of([&] { execute_on_table(t, "CREATE VIEW v AS SELECT * FROM notes"); }),
      "Query execution error: CREATE VIEW and DROP VIEW require a database directory, not a single table");
  // query_table accepts only SELECT, so a DELETE is refused at parse time.
  EXPECT_EQ(error_of([&] { query_table(t, "DELETE FROM notes"); }),
            "Query parse error: Only SELECT queries supported");
}

TEST(Table, AlterStatements) {
  TempDir dir;
  fill(dir, 3);
  // r01 is rewritten without a created stamp and with an Extra section, so the MERGE below has
  // text from both sections to join.
  dir.write("r01.md", "---\ntitle: T1\nstatus: open\n---\n\n# T1\n\n## Summary\n\na\n\n## Extra\n\nb\n");
  Table t(dir.str());
  // All three record files carry status, so the count is 3.
  EXPECT_EQ(execute_on_table(t, "ALTER TABLE notes RENAME FIELD status TO state"),
            "ALTER TABLE \u2014 renamed 'status' to 'state' in 3 files");
  EXPECT_TRUE(t.schema().frontmatter.contains("state"));
  EXPECT_EQ(execute_on_table(t, "ALTER TABLE notes MERGE FIELDS Summary, Extra INTO Body"),
            "ALTER TABLE \u2014 merged 'Summary', 'Extra' into 'Body' in 3 files");
  EXPECT_EQ(execute_on_table(t, "ALTER TABLE notes DROP FIELD state"),
            "ALTER TABLE \u2014 dropped 'state' from 3 files");
  EXPECT_EQ(error_of([&] { t.rename_field("nope", "x"); }),
            "Field 'nope' not found in schema (not a frontmatter field or section)");
  EXPECT_EQ(error_of([&] { t.merge_fields({"title"}, "x"); }),
            "Cannot merge frontmatter field 'title' \u2014 merge is only supported for section fields");
  // The ALTER statements also leave no journal behind once they succeed.
  EXPECT_FALSE(path_exists(dir.file(".vesk_journal")));
}

TEST(Table, FailedUpdateHalfWayLeavesEveryFileAsBefore) {
  TempDir dir;
  fill(dir, 6);
  // An infinite score reads as a float but is written back as text, so rewriting r03 fails validation.
  dir.write("r03.md", "---\ntitle: T3\nstatus: open\nscore: .inf\n---\n\n# T3\n\n## Summary\n\nx\n");
  auto before = snapshot(dir);
  Table t(dir.str());
  EXPECT_TRUE(
      error_of([&] { execute_on_table(t, "UPDATE notes SET status = 'x'"); }).starts_with("Validation failed"));
  EXPECT_EQ(snapshot(dir), before);
  // The lock was released on the error path.
  EXPECT_TRUE(TableLock::try_acquire(dir.str()).has_value());
}

TEST(Table, KilledUpdateOrDeleteIsUndoneAtTheNextOpen) {
  // Whenever the kill lands, the next open sees every record as before, or the change complete.
  for (const std::string sql : {"UPDATE notes SET status = 'killed'", "DELETE FROM notes",
                                "ALTER TABLE notes RENAME FIELD status TO state"}) {
    for (int delay_us : {0, 500, 2000, 5000, 10000, 20000, 50000, 120000}) {
      TempDir dir;
      fill(dir, 40);
      // Checksums are written for the freshly filled files first. A record that a killed change
      // left out of step with them would then load marked MODIFIED_EXTERNALLY.
      regenerate_checksums(dir.str());
      auto before = snapshot(dir);
      vesk::testing::run_and_kill(delay_us, [&] { Table t(dir.str()); execute_on_table(t, sql); });
      // Opening the folder again is the next open that must undo a change cut short.
      Table reopened(dir.str());
      auto after = snapshot(dir);
      // All old or all new, the checksums agree with what the engine left.
      for (const Row& r : reopened.load().first)
        EXPECT_EQ(r.get(MODIFIED_EXTERNALLY), nullptr) << sql << " killed after " << delay_us << "us";
      bool untouched = after == before;
      bool finished = true;
      for (const auto& [name, text] : before) {
        if (name == "_vesk.md") continue;
        bool deleted = !after.contains(name);
        // finished demands that every record be affected. For DELETE every record must be gone;
        // otherwise every record must still exist with changed bytes. The schema is skipped in
        // this check.
        finished = finished && (sql.starts_with("DELETE") ? deleted : !deleted && after.at(name) != text);
      }
      EXPECT_TRUE(untouched || finished) << sql << " killed after " << delay_us << "us";
      EXPECT_FALSE(path_exists(dir.file(".vesk_journal")));
    }
  }
}

TEST(Table, ConcurrentWritersFromTwoProcessesAllLand) {
  TempDir dir;
  fill(dir, 0);
  // 25 inserts from each process give the 50 records expected below.
  constexpr int PER_PROCESS = 25;
  auto write_all = [&](const std::string& who) {
    Table t(dir.str());
    for (int i = 0; i < PER_PROCESS; ++i)
      t.insert(row({{"title", who + " " + std::to_string(i)}}), std::nullopt, std::nullopt, false);
  };
  // Child and parent insert at the same time under titles such as "child 3" and "parent 3", so
  // every slug is distinct. The load must find all 50 records and no findings.
  pid_t child = vesk::testing::spawn([&] { write_all("child"); });
  write_all("parent");
  int status;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Table t(dir.str());
  auto [rows, findings] = t.load();
  EXPECT_EQ(rows.size(), 2u * PER_PROCESS);
  EXPECT_TRUE(findings.empty());
}

namespace {

// True only when the child ended through exit with status 0, not by a signal.
bool wait_child(pid_t child) {
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(Table, OpeningAndLoadingDuringAnUpdateNeverUndoesOrSplitsIt) {
  TempDir dir;
  fill(dir, 120);
  pid_t child = vesk::testing::spawn([&] {
    Table t(dir.str());
    // The child exits with 3 when the count differs, which fails the exit check after the loop.
    if (execute_on_table(t, "UPDATE notes SET status = 'new'") != "UPDATE 120") _exit(3);
  });
  // Opened and loaded over and over while the update runs: every load sees all of it or none of it.
  bool running = true;
  int status = 0;
  // Loads repeat until the child has exited; waitpid with WNOHANG returns 0 while it still runs.
  while (running) {
    Table t(dir.str());
    auto rows = t.load().first;
    ASSERT_EQ(rows.size(), 120u);
    size_t updated = 0;
    // The comparison adds 1 for each record already updated.
    for (const auto& r : rows) updated += r.get("status")->to_display_string() == "new";
    // Partial counts are the failure this test looks for: each load must see none of the update or
    // all 120 records.
    EXPECT_TRUE(updated == 0 || updated == rows.size()) << updated << " of " << rows.size();
    running = waitpid(child, &status, WNOHANG) == 0;
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (const auto& [name, text] : snapshot(dir))
    if (name != "_vesk.md") {
      EXPECT_NE(text.find("status: \"new\""), std::string::npos) << name;
    }
  EXPECT_FALSE(path_exists(dir.file(".vesk_journal")));
}

TEST(Table, TwoProcessesUpdatingDifferentFieldsKeepEveryWrite) {
  TempDir dir;
  fill(dir, 12);
  constexpr int ROUNDS = 12;
  // The returned work copies field and prefix. Its UPDATE uses WHERE title != '', which matches
  // every filled record. extra_note is undeclared and is accepted because the schema allows
  // unknown frontmatter.
  auto writer = [&](const std::string& field, const std::string& prefix) {
    return [&, field, prefix] {
      Table t(dir.str());
      for (int i = 0; i < ROUNDS; ++i)
        execute_on_table(t, fmt::format("UPDATE notes SET {} = '{}{}' WHERE title != ''", field, prefix, i));
    };
  };
  pid_t first = vesk::testing::spawn(writer("status", "s"));
  pid_t second = vesk::testing::spawn(writer("extra_note", "e"));
  ASSERT_TRUE(wait_child(first));
  ASSERT_TRUE(wait_child(second));
  // Each record holds the last value each process wrote: no update was made from a stale read.
  Table t(dir.str());
  auto rows = t.load().first;
  ASSERT_EQ(rows.size(), 12u);
  for (const auto& r : rows) {
    // The last round is i = ROUNDS - 1 = 11, so every record must end with s11 and e11.
    EXPECT_EQ(r.get("status")->to_display_string(), fmt::format("s{}", ROUNDS - 1));
    EXPECT_EQ(r.get("extra_note")->to_display_string(), fmt::format("e{}", ROUNDS - 1));
  }
}
