// Write-side benchmark. Given a scratch folder and corpus databases made by gen_corpus.py, measures:
//   insert   Table::insert of 1,000 records into an empty table with the corpus schema
//   update   execute_on_table("UPDATE tasks SET ... WHERE path < ...") matching 100, 1,000 and 10,000
//            records of the 10,000-record corpus (the WHERE needs a full, cold load of the table)
//   rename   ALTER TABLE tasks RENAME FIELD over the 1,000- and the 10,000-record corpus
//   join     execute(db, "SELECT ... FROM tasks t JOIN comments c ON c.task = t.path") (a nested loop,
//            quadratic by design: only the small corpora)
//   cascade  execute(db, "DELETE FROM tasks WHERE path < ... CASCADE") over the 10,000-record corpus, whose
//            config declares comments.task -> tasks.path
// Every measurement that changes files runs on a fresh copy of its corpus, made and synced to disk before
// the clock starts. Times are the best of several runs (the machine is shared; the best run is the one
// least disturbed) and come with that run's processor time.
//
// Journal size is observed, not computed: an extra, untimed run of each journaled statement watches the
// table folder with inotify and stats ".vesk_journal" each time a new one is renamed into place, keeping
// the largest size and the number of journal writes. As a cross-check, the bytes the process handed to
// write(2) during the statement (the "wchar" count of /proc/self/io) minus the bytes of the records it left
// behind are the journal bytes written in total.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_clock.hpp"
#include "vesk/util/error.hpp"
#include "vesk/table/loader.hpp"
#include "vesk/table/record_files.hpp"
#include "vesk/db/database_load.hpp"
#include "vesk/db/executor.hpp"
#include "vesk/db/cascade.hpp"
#include "vesk/table/table.hpp"
#include "vesk/table/txn.hpp"

namespace fs = std::filesystem;

namespace {

// Bytes this process has passed to write(2) and its kin so far.
long long written_bytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return -1;
}

struct Timing {
  double wall = 1e300;
  double cpu = 0;
};

// Runs `prepare` untimed and `body` timed, `runs` times; the fastest run.
Timing best_of(int runs, const std::function<void()>& prepare, const std::function<void()>& body) {
  Timing best;
  for (int i = 0; i < runs; ++i) {
    prepare();
    double c0 = cpu_seconds();
    auto t0 = Clock::now();
    body();
    double wall = seconds_since(t0);
    if (wall < best.wall) best = Timing{wall, cpu_seconds() - c0};
  }
  return best;
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "bench_write: %s\n", message.c_str());
  std::exit(1);
}

// Writes back whatever is still dirty on the scratch file system, so that the copy just made is not charged
// to the next measurement's first fsync.
void settle(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) die("cannot open " + path);
  ::syncfs(fd);
  ::close(fd);
}

void fresh_copy(const std::string& corpus, const std::string& target) {
  fs::remove_all(target);
  fs::copy(corpus, target, fs::copy_options::recursive);
  settle(target);
}

long long file_size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Sum of the sizes of the record files of a table folder whose names pass `keep`.
long long records_bytes(const std::string& folder, const std::function<bool(const std::string&)>& keep) {
  long long total = 0;
  for (const auto& path : vesk::data_files(folder))
    if (keep(vesk::file_name(path))) total += file_size(path);
  return total;
}

// Watches a table folder for journals renamed into place: how many, and the largest.
class JournalWatcher {
 public:
  explicit JournalWatcher(const std::string& folder) : journal_(vesk::join_path(folder, vesk::JOURNAL_FILE)) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO) < 0) die("inotify on " + folder);
    thread_ = std::thread([this] { loop(); });
  }
  ~JournalWatcher() { stop(); }

  void stop() {
    if (!thread_.joinable()) return;
    done_ = true;
    thread_.join();
    drain();
    ::close(fd_);
  }
  int writes() const { return writes_; }
  long long largest() const { return largest_; }

 private:
  void loop() {
    while (!done_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) drain();
    }
  }
  void drain() {
    alignas(inotify_event) char buf[1 << 16];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->mask & IN_Q_OVERFLOW) die("inotify queue overflow: journal figures would be incomplete");
        if (e->len && std::strcmp(e->name, vesk::JOURNAL_FILE) == 0) {
          ++writes_;
          largest_ = std::max(largest_, file_size(journal_));
        }
        p += sizeof(inotify_event) + e->len;
      }
    }
  }

  std::string journal_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> done_{false};
  int writes_ = 0;
  long long largest_ = 0;
};

// What one journaled statement wrote, from its untimed watched run.
struct JournalFigures {
  size_t files = 0;         // records the statement changed
  long long old_bytes = 0;  // their size before
  long long new_bytes = 0;  // and after
  long long written = 0;    // bytes passed to write(2) during the statement
  long long largest = 0;    // the largest .vesk_journal seen
  int journal_writes = 0;   // journals renamed into place
};

JournalFigures watched_run(const std::string& table_folder,
                           const std::function<bool(const std::string&)>& changed,
                           const std::function<void(vesk::Table&)>& statement) {
  JournalFigures f;
  for (const auto& path : vesk::data_files(table_folder))
    if (changed(vesk::file_name(path))) {
      ++f.files;
      f.old_bytes += file_size(path);
    }
  vesk::Table table(table_folder);
  JournalWatcher watcher(table_folder);
  long long w0 = written_bytes();
  statement(table);
  f.written = written_bytes() - w0;
  watcher.stop();
  f.largest = watcher.largest();
  f.journal_writes = watcher.writes();
  f.new_bytes = records_bytes(table_folder, changed);
  return f;
}

const char* const WORDS[] = {"queue", "export", "billing", "invoice", "ledger", "report", "sync",    "cache",
                             "index", "shard",  "replica", "backup",  "audit",  "login",  "session", "token"};

// A record of about the corpus's size, deterministic in i.
vesk::Row insert_row(int i) {
  auto word = [](int k) { return std::string(WORDS[static_cast<size_t>(k) % std::size(WORDS)]); };
  auto sentence = [&](int seed, int n) {
    std::string s;
    for (int k = 0; k < n; ++k) {
      if (k) s += ' ';
      s += word(seed * 7 + k * 3);
    }
    return s + ".";
  };
  auto paragraph = [&](int seed, int sentences) {
    std::string s;
    for (int k = 0; k < sentences; ++k) {
      if (k) s += ' ';
      s += sentence(seed + k, 9);
    }
    return s;
  };
  static const char* const STATUSES[] = {"todo", "in-progress", "blocked", "done"};
  static const char* const OWNERS[] = {"dana.k", "li.wei", "sam.o", "priya.r"};
  vesk::Row row;
  row.set("title", "Inserted " + word(i) + " " + word(i / 3) + " " + std::to_string(i));
  row.set("status", STATUSES[i % 4]);
  row.set("priority", 1 + i % 5);
  row.set("estimate", (1 + i % 80) / 4.0);
  row.set("due", vesk::Date{2025, static_cast<uint32_t>(1 + i % 12), static_cast<uint32_t>(1 + i % 28)});
  row.set("owner", OWNERS[i % 4]);
  row.set("project", "platform");
  row.set("tags", vesk::List{"backend", i % 2 ? "ops" : "data"});
  row.set("done", i % 4 == 3);
  row.set("Description", paragraph(i, 4));
  row.set("Steps", "1. " + sentence(i, 6) + "\n2. " + sentence(i + 1, 5) + "\n3. " + sentence(i + 2, 7));
  row.set("Notes", paragraph(i + 5, 3));
  return row;
}

struct Line {
  std::string what;
  size_t n;
  Timing t;
  std::string note;
};

void report(const Line& l) {
  std::printf("%-42s %7zu %9.1f %9.1f %9.1f  %s\n", l.what.c_str(), l.n, l.t.wall * 1e3, l.t.cpu * 1e3,
              l.t.wall / double(l.n) * 1e6, l.note.c_str());
  std::fflush(stdout);
}

// The least a durable rewrite of a record costs: vesk::atomic_write (temporary file, fsync, rename) of 1,000
// records of the 10,000-record corpus with their own content, in a fresh copy. Fsync latency is shared with
// whatever else writes to the disk, so this is measured at the start and again at the end.
void report_floor(const std::string& corpus, const std::string& db, const char* when) {
  const std::string tasks = db + "/tasks";
  std::vector<std::pair<std::string, std::string>> records;
  Timing t = best_of(
      5,
      [&] {
        fresh_copy(corpus, db);
        records.clear();
        for (const auto& path : vesk::data_files(tasks)) {
          if (records.size() == 1000) break;
          records.emplace_back(path, vesk::read_file(path));
        }
      },
      [&] {
        for (const auto& [path, text] : records) vesk::atomic_write(path, text);
      });
  report({std::string("floor: atomic_write, ") + when, records.size(), t,
          "temp file + fsync + rename per record, nothing else"});
}

// Whether a part of the benchmark runs: all of them unless BENCH_WRITE_ONLY names some, separated by commas
// ("floor", "insert", "update", "rename", "join", "cascade"), to measure one part again quickly.
bool wanted(const char* part) {
  const char* only = std::getenv("BENCH_WRITE_ONLY");
  if (!only || !*only) return true;
  std::string list = std::string(",") + only + ",";
  return list.find(std::string(",") + part + ",") != std::string::npos;
}

std::string path_below(size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "task-%06zu.md", n);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: bench_write SCRATCH CORPUS_1K CORPUS_10K [JOIN_CORPUS...]\n"
                 "  (corpora made by gen_corpus.py; SCRATCH is emptied and reused)\n");
    return 2;
  }
  const std::string scratch = argv[1], small = argv[2], large = argv[3];
  std::vector<std::string> join_corpora(argv + 4, argv + argc);
  if (join_corpora.empty()) join_corpora.push_back(small);
  fs::create_directories(scratch);
  const std::string db = fs::absolute(fs::path(scratch) / "db").string();
  const std::string tasks = db + "/tasks";

  print_machine_load();
  std::printf("%-42s %7s %9s %9s %9s\n", "statement", "N", "best ms", "cpu ms", "us/rec");

  try {
    if (wanted("floor")) report_floor(large, db, "first");

    // insert: an empty table with the corpus schema, 1,000 records.
    if (wanted("insert")) {
      const int n = 1000;
      std::unique_ptr<vesk::Table> table;
      Timing t = best_of(
          5,
          [&] {
            table.reset();
            fs::remove_all(db);
            fs::create_directories(tasks);
            fs::copy_file(fs::path(small) / "tasks" / "_vesk.md", fs::path(tasks) / "_vesk.md");
            settle(db);
            table = std::make_unique<vesk::Table>(tasks);
          },
          [&] {
            for (int i = 0; i < n; ++i) table->insert(insert_row(i), std::nullopt, std::nullopt, false);
          });
      long long bytes = records_bytes(tasks, [](const std::string&) { return true; });
      char note[128];
      std::snprintf(note, sizeof note, "%lld B/record written, no journal", bytes / n);
      report({"Table::insert into empty table", size_t(n), t, note});
    }

    // update: 100, 1,000 and 10,000 matches in the 10,000-record corpus.
    std::vector<std::pair<size_t, JournalFigures>> journals;
    for (size_t matches : {size_t(100), size_t(1000), size_t(10000)}) {
      if (!wanted("update")) break;
      std::string below = path_below(matches);
      std::string sql = "UPDATE tasks SET status = 'blocked', priority = 9 WHERE path < '" + below + "'";
      auto changed = [&](const std::string& name) { return name < below; };
      std::string message;
      fresh_copy(large, db);
      JournalFigures jf = watched_run(tasks, changed, [&](vesk::Table& t) { message = vesk::execute_on_table(t, sql); });
      if (message != "UPDATE " + std::to_string(matches)) die("unexpected result: " + message);
      journals.emplace_back(matches, jf);
      std::unique_ptr<vesk::Table> table;
      Timing t = best_of(
          matches >= 10000 ? 3 : 5,
          [&] {
            table.reset();
            fresh_copy(large, db);
            table = std::make_unique<vesk::Table>(tasks);
          },
          [&] { vesk::execute_on_table(*table, sql); });
      report({"UPDATE ... WHERE path < '" + below + "'", matches, t, "(10,000-record table)"});
    }

    // rename: every record of the 1,000- and the 10,000-record corpus, and the schema.
    std::vector<std::pair<size_t, JournalFigures>> rename_journals;
    for (const std::string& corpus : {small, large}) {
      if (!wanted("rename")) break;
      const std::string sql = "ALTER TABLE tasks RENAME FIELD owner TO assignee";
      auto all = [](const std::string&) { return true; };
      fresh_copy(corpus, db);
      std::string message;
      JournalFigures jf = watched_run(tasks, all, [&](vesk::Table& t) { message = vesk::execute_on_table(t, sql); });
      rename_journals.emplace_back(jf.files, jf);
      std::unique_ptr<vesk::Table> table;
      Timing t = best_of(
          jf.files >= 10000 ? 3 : 5,
          [&] {
            table.reset();
            fresh_copy(corpus, db);
            table = std::make_unique<vesk::Table>(tasks);
          },
          [&] { vesk::execute_on_table(*table, sql); });
      report({"ALTER TABLE RENAME FIELD", jf.files, t, message});
    }

    // join: read-only, straight on the corpus.
    for (const std::string& corpus : join_corpora) {
      if (!wanted("join")) break;
      const std::string sql =
          "SELECT t.title, t.status, c.author, c.rating FROM tasks t JOIN comments c ON c.task = t.path";
      size_t n_tasks = vesk::data_files(corpus + "/tasks").size();
      size_t n_comments = vesk::data_files(corpus + "/comments").size();
      size_t rows = 0;
      Timing load_only = best_of(
          5, [] {}, [&] { vesk::load_database(corpus); });
      Timing t = best_of(
          5, [] {},
          [&] {
            vesk::ExecuteOutcome out = vesk::execute(corpus, sql);
            rows = out.result.rows() ? out.result.rows()->rows.size() : 0;
            if (!out.findings.empty()) die("findings while joining " + corpus);
          });
      char note[160];
      std::snprintf(note, sizeof note,
                    "%zu x %zu comments = %.2fM pairs, %zu rows; load_database alone %.1f ms", n_tasks,
                    n_comments, double(n_tasks) * double(n_comments) / 1e6, rows, load_only.wall * 1e3);
      report({"SELECT ... JOIN comments (execute)", n_tasks, t, note});
    }

    // cascade: delete 1,000 of the 10,000 tasks and the comments that refer to them.
    if (wanted("cascade")) {
      const std::string below = path_below(1000);
      const std::string sql = "DELETE FROM tasks WHERE path < '" + below + "' CASCADE";
      std::string message;
      Timing t = best_of(
          3, [&] { fresh_copy(large, db); },
          [&] {
            vesk::ExecuteOutcome out = vesk::execute(db, sql);
            message = *out.result.message();
          });
      // Where the time goes: loading and planning, measured apart on an untouched copy.
      fresh_copy(large, db);
      auto t0 = Clock::now();
      vesk::DatabaseLoad loaded = vesk::load_database(db);
      double load_s = seconds_since(t0);
      std::vector<std::string> files;
      for (size_t i = 0; i < 1000; ++i) files.push_back(path_below(i));
      t0 = Clock::now();
      vesk::CascadePlan plan = vesk::build_cascade_plan("tasks", files, loaded.config, loaded.tables);
      double plan_s = seconds_since(t0);
      char note[200];
      std::snprintf(note, sizeof note, "%s; load_database %.0f ms, plan %.0f ms (%zu actions)",
                    message.c_str(), load_s * 1e3, plan_s * 1e3, plan.actions.size());
      report({"DELETE ... CASCADE (execute)", 1000, t, note});
    }

    if (wanted("floor")) report_floor(large, db, "last");

    std::printf(
        "\nJournal of the UPDATE (one untimed, watched run each; record = the changed file before)\n");
    std::printf("%7s %12s %12s %9s %12s %9s %9s %7s\n", "N", "journal B", "journal/N", "record/N", "ratio",
                "writes", "total/N", "check");
    auto print_journal = [](size_t n, const JournalFigures& f) {
      double per_file = double(f.largest) / double(n);
      double record = double(f.old_bytes) / double(f.files);
      // Everything written minus the records left behind: the journal bytes, all journal writes together.
      double journal_total = double(f.written - f.new_bytes);
      std::printf(
          "%7zu %12lld %12.1f %9.1f %12.3f %9d %9.1f %7s\n", n, f.largest, per_file, record,
          per_file / record, f.journal_writes, journal_total / double(n),
          journal_total >= double(f.largest) && journal_total < double(f.largest) + 4096 ? "ok" : "DIFFERS");
    };
    for (const auto& [n, f] : journals) print_journal(n, f);
    std::printf("\nJournal of ALTER TABLE RENAME FIELD (every record and the schema announced)\n");
    for (const auto& [n, f] : rename_journals) print_journal(n, f);
    std::printf(
        "\njournal B: largest .vesk_journal seen; journal/N: that over the changed records; record/N: their "
        "average size\nbefore the change; writes: journals renamed into place during the statement; total/N: "
        "bytes written\nminus the records left behind, over N (all journal writes together); check: total "
        "agrees with the largest\njournal plus at most one small one.\n");
  } catch (const vesk::Error& e) {
    die(e.what());
  } catch (const std::exception& e) {
    die(e.what());
  }
  fs::remove_all(db);
  return 0;
}
