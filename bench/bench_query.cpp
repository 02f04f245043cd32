// Query benchmark. For each corpus folder given (a database made by gen_corpus.py), loads the database once
// and times SQL over the loaded tables (parsing included, loading not):
//   filter  a filtered SELECT over tasks with ORDER BY and LIMIT
//   group   a GROUP BY with aggregates over tasks
//   join    comments joined to the tasks they belong to (a hash join on c.task = t.path); --join-pairs P
//           skips it where tasks x comments exceeds P (default: never)
// With --sql S (repeatable), it times only those SELECTs instead, each run as a database query runs it
// (WITH items, subqueries, unions): the query alone, without the per-call file checks a handle makes.
// Times are the best of several runs: other work on the machine only ever adds time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "bench_clock.hpp"
#include "vesk/table/loader.hpp"
#include "vesk/table/record_files.hpp"
#include "vesk/db/database_load.hpp"
#include "vesk/query/join.hpp"
#include "vesk/query/runner.hpp"
#include "vesk/query/select.hpp"
#include "vesk/sql/parser.hpp"

namespace {

const char* FILTER_SQL =
    "SELECT path, title, priority, due FROM tasks WHERE status = 'blocked' AND priority >= 3 "
    "ORDER BY due DESC, priority LIMIT 20";
const char* GROUP_SQL =
    "SELECT project, status, COUNT(*) AS n, AVG(estimate) AS avg_estimate, MAX(due) AS last_due FROM tasks "
    "GROUP BY project, status ORDER BY project, status";
const char* JOIN_SQL =
    "SELECT t.title, c.author, c.rating FROM comments c JOIN tasks t ON c.task = t.path WHERE c.rating >= 4 "
    "ORDER BY t.title LIMIT 50";

template <class F>
double best_of(int runs, F&& f) {
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

// One SELECT over the loaded tables, as a database query runs it: joins through the join executor, else the
// pipeline over the named table's rows. Returns the number of result rows.
size_t run(const char* text, const vesk::TableMap& tables) {
  vesk::sql::Statement statement = vesk::sql::parse_query(text);
  const auto& query = std::get<vesk::sql::SelectQuery>(statement.node);
  if (!query.joins.empty()) return vesk::execute_join_query(query, tables).rows.size();
  return vesk::execute_query(query, tables.at(query.table).rows).rows.size();
}

size_t run_any(const char* text, const vesk::TableMap& tables) {
  vesk::sql::Statement statement = vesk::sql::parse_query(text);
  return vesk::run_select(std::get<vesk::sql::SelectQuery>(statement.node), tables).rows.size();
}

}  // namespace

int main(int argc, char** argv) {
  double join_pairs = std::numeric_limits<double>::infinity();
  std::vector<std::string> corpora, sqls;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--join-pairs") == 0 && i + 1 < argc)
      join_pairs = std::atof(argv[++i]);
    else if (std::strcmp(argv[i], "--sql") == 0 && i + 1 < argc)
      sqls.emplace_back(argv[++i]);
    else
      corpora.emplace_back(argv[i]);
  }
  if (corpora.empty()) {
    std::fprintf(stderr,
                 "usage: bench_query [--join-pairs P] [--sql S]... CORPUS_DIR...   (each made by "
                 "gen_corpus.py)\n");
    return 2;
  }
  if (!sqls.empty()) {
    for (const std::string& corpus : corpora) {
      vesk::DatabaseLoad db = vesk::load_database(corpus);
      int runs = db.tables.at(db.tables.begin()->first).rows.size() >= 100000 ? 5 : 11;
      for (const std::string& sql : sqls) {
        size_t rows = 0;
        double t = best_of(runs, [&] { rows = run_any(sql.c_str(), db.tables); });
        std::printf("%10.3f ms %8zu rows  %s\n", t * 1e3, rows, sql.c_str());
        std::fflush(stdout);
      }
    }
    return 0;
  }
  std::printf("%8s %8s %9s %8s %8s %8s %8s %8s %8s\n", "N", "comments", "db load", "filter", "rows", "group",
              "rows", "join", "rows");
  std::printf("%8s %8s %9s %8s %8s %8s %8s %8s %8s\n", "", "", "ms", "ms", "", "ms", "", "ms", "");
  for (const std::string& corpus : corpora) {
    auto t0 = Clock::now();
    vesk::DatabaseLoad db = vesk::load_database(corpus);
    double load = std::chrono::duration<double>(Clock::now() - t0).count();
    size_t tasks = db.tables.at("tasks").rows.size();
    size_t comments = db.tables.at("comments").rows.size();
    if (!db.findings.empty())
      std::fprintf(stderr, "warning: %s: %zu findings, first: %s\n", corpus.c_str(), db.findings.size(),
                   db.findings.front().message.c_str());
    int runs = tasks >= 100000 ? 5 : tasks >= 10000 ? 9 : 21;

    size_t filter_rows = 0, group_rows = 0, join_rows = 0;
    double filter = best_of(runs, [&] { filter_rows = run(FILTER_SQL, db.tables); });
    double group = best_of(runs, [&] { group_rows = run(GROUP_SQL, db.tables); });
    std::printf("%8zu %8zu %9.1f %8.2f %8zu %8.2f %8zu", tasks, comments, load * 1e3, filter * 1e3,
                filter_rows, group * 1e3, group_rows);
    if (double(tasks) * double(comments) <= join_pairs) {
      double join = best_of(std::max(1, runs / 4), [&] { join_rows = run(JOIN_SQL, db.tables); });
      std::printf(" %8.1f %8zu\n", join * 1e3, join_rows);
    } else {
      std::printf(" %8s %8s\n", "skipped", "-");
    }
    std::fflush(stdout);
  }
  std::printf(
      "db load: load_database once (both tables, foreign-key check); filter, group, join: best run of the "
      "SQL\n"
      "over the loaded tables, parsing included. join: skipped above %.0f tasks x comments pairs "
      "(--join-pairs).\n",
      join_pairs);
  return 0;
}
