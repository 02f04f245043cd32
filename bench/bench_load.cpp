// Table loading benchmark. For each corpus folder given (a database made by gen_corpus.py), measures on its
// "tasks" table:
//   floor   list the folder, then open, read and close every record file, one thread
//   cold    load_table from nothing (no cache)
//   cached  load_table_cached again on an unchanged folder
//   stat    list the folder, then read every record file's modification time, one thread: the least an
//           unchanged load that checks each file's time must do, to set the cached figure against
//   memory  heap bytes held by the loaded table, the peak while loading, and the RSS growth (measured in a
//           child process of this program so that the counting allocator never slows the timed runs)
// All runs read through a warm page cache; times are the best of several runs, since other work on the
// machine only ever adds time.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "bench_clock.hpp"
#include "vesk/table/disk_cache.hpp"
#include "vesk/table/loader.hpp"
#include "vesk/table/record_files.hpp"
#include "vesk/db/database_load.hpp"

namespace {

// Heap accounting, switched on only in the memory child.
bool g_counting = false;
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void note_alloc(void* p) {
  if (!g_counting || !p) return;
  long long now = g_live.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed) +
                  static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void note_free(void* p) {
  if (g_counting && p)
    g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
}

}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  note_free(p);
  std::free(p);
}

namespace {

struct Timing {
  double wall = 0;  // the fastest run's
  double cpu = 0;   // the same run's
};

template <class F>
Timing best_run(int runs, F&& f) {
  Timing best{std::numeric_limits<double>::infinity(), 0};
  for (int i = 0; i < runs; ++i) {
    double c0 = cpu_seconds();
    auto t0 = Clock::now();
    f();
    Timing t{seconds_since(t0), cpu_seconds() - c0};
    if (t.wall < best.wall) best = t;
  }
  return best;
}

struct FloorResult {
  size_t files = 0;
  size_t bytes = 0;
};

// The least any loader must do: list, then open, read and close every record file.
FloorResult read_floor(const std::string& folder) {
  FloorResult r;
  DIR* dir = opendir(folder.c_str());
  if (!dir) {
    std::perror(folder.c_str());
    std::exit(1);
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(dir))
    if (vesk::is_record_file_name(e->d_name)) names.emplace_back(e->d_name);
  closedir(dir);
  static char buf[1 << 16];
  std::string path;
  for (const auto& name : names) {
    path.assign(folder).append("/").append(name);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) r.bytes += static_cast<size_t>(n);
    close(fd);
    ++r.files;
  }
  return r;
}

// List, then read the modification time of every record file.
size_t stat_floor(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return 0;
  std::vector<std::string> names;
  while (dirent* e = readdir(dir))
    if (vesk::is_record_file_name(e->d_name)) names.emplace_back(e->d_name);
  size_t seen = 0;
  struct stat st;
  for (const auto& name : names) seen += fstatat(dirfd(dir), name.c_str(), &st, 0) == 0;
  closedir(dir);
  return seen;
}

long rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Child mode: prints "held peak rss" in bytes for one load of the table.
int measure_memory(const std::string& folder) {
  malloc_trim(0);
  long rss0 = rss_bytes();
  g_counting = true;
  vesk::TableLoad t = vesk::load_table(folder);
  g_counting = false;
  long rss1 = rss_bytes();
  std::printf("%lld %lld %ld %zu\n", g_live.load(), g_peak.load(), rss1 - rss0, t.rows.size());
  return 0;
}

struct Memory {
  double held = 0, peak = 0, rss = 0;
};

Memory memory_in_child(const std::string& folder) {
  char exe[4096];
  ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len <= 0) return {};
  exe[len] = '\0';
  std::string cmd = std::string("'") + exe + "' --memory '" + folder + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  long long held = 0, peak = 0, rss = 0;
  size_t rows = 0;
  if (std::fscanf(p, "%lld %lld %lld %zu", &held, &peak, &rss, &rows) != 4) held = peak = rss = 0;
  pclose(p);
  return Memory{double(held), double(peak), double(rss)};
}

// The cache kept between processes (a fresh folder under the temp dir, removed afterwards): a new handle's
// first load with the cache saved, the first load ever (parsing every file and saving), and the two halves
// of it alone.
void disk_cache_figures(int argc, char** argv) {
  char dir_template[] = "/tmp/vesk-bench-cache-XXXXXX";
  if (!mkdtemp(dir_template)) return;
  std::string dir = dir_template;
  vesk::set_time_tick(0);  // the corpus may be younger than the tick
  std::printf("\n%8s %8s %10s %10s %8s %8s %8s\n", "N", "floor", "first ever", "new handle", "/floor", "take",
              "save");
  std::printf("%8s %8s %10s %10s %8s %8s %8s\n", "", "ms", "ms", "ms", "x", "ms", "ms");
  for (int i = 1; i < argc; ++i) {
    std::string folder = std::string(argv[i]) + "/tasks";
    size_t n = read_floor(folder).files;
    int runs = n >= 100000 ? 3 : n >= 10000 ? 5 : 11;
    double floor = best_run(runs, [&] { read_floor(folder); }).wall;
    std::string cache_file = vesk::disk_cache_path(dir, folder);
    auto new_handle = [&] {
      vesk::TableCache cache;
      cache.disk_dir = dir;
      return vesk::load_table_cached(folder, cache).rows.size();
    };
    double first = best_run(runs, [&] {
      std::remove(cache_file.c_str());
      new_handle();
    }).wall;
    size_t rows = 0;
    double warm = best_run(runs, [&] { rows = new_handle(); }).wall;
    vesk::TableCache kept;
    vesk::load_table_cached(folder, kept);
    std::string schema_text = *kept.schema.file.text();
    double take = best_run(runs, [&] { vesk::read_disk_cache(dir, folder, schema_text); }).wall;
    double save = best_run(runs, [&] { vesk::write_disk_cache(dir, folder, schema_text, kept.records); }).wall;
    if (rows != n) std::fprintf(stderr, "warning: %s: %zu files, %zu rows\n", folder.c_str(), n, rows);
    std::printf("%8zu %8.1f %10.1f %10.1f %8.2f %8.1f %8.1f\n", n, floor * 1e3, first * 1e3, warm * 1e3,
                warm / floor, take * 1e3, save * 1e3);
    std::fflush(stdout);
    std::remove(cache_file.c_str());
  }
  std::printf(
      "first ever: a new handle's load with no cache saved (parses every file, then saves); new handle: the same\n"
      "with the cache saved (a stat per file, then the cache read); take / save: reading / writing the cache "
      "alone.\n");
  std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "warning: could not remove %s\n", dir.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--memory") == 0) return measure_memory(argv[2]);
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_load CORPUS_DIR...   (each made by gen_corpus.py)\n");
    return 2;
  }
  print_machine_load();
  std::printf("%8s %8s %8s %8s %8s %6s %8s %7s %8s %8s %8s %8s %6s %8s %8s\n", "N", "corpus", "floor", "cold",
              "cold", "/floor", "cached", "/cold", "stat", "held", "peak", "rss", "/corp", "floor/f",
              "cold/f");
  std::printf("%8s %8s %8s %8s %8s %6s %8s %7s %8s %8s %8s %8s %6s %8s %8s\n", "", "MB", "ms", "ms", "cpu ms",
              "x", "ms", "x", "ms", "MB", "MB", "MB", "x", "us", "us");
  for (int i = 1; i < argc; ++i) {
    std::string folder = std::string(argv[i]) + "/tasks";
    FloorResult fr = read_floor(folder);  // also warms the page cache
    size_t n = fr.files;
    int runs = n >= 100000 ? 3 : n >= 10000 ? 5 : 11;

    double floor = best_run(runs, [&] { read_floor(folder); }).wall;
    size_t rows = 0, findings = 0;
    Timing cold = best_run(runs, [&] {
      vesk::TableLoad t = vesk::load_table(folder);
      rows = t.rows.size();
      findings = t.findings.size();
    });
    vesk::TableCache cache;
    vesk::load_table_cached(folder, cache);
    size_t cached_rows = 0;
    double cached =
        best_run(runs, [&] { cached_rows = vesk::load_table_cached(folder, cache).rows.size(); }).wall;
    double stat = best_run(runs, [&] { stat_floor(folder); }).wall;
    if (rows != n || findings != 0 || cached_rows != n)
      std::fprintf(stderr, "warning: %s: %zu files, %zu rows, %zu findings, %zu cached rows\n",
                   folder.c_str(), n, rows, findings, cached_rows);

    Memory m = memory_in_child(folder);
    const double MB = 1e6;
    std::printf("%8zu %8.1f %8.1f %8.1f %8.1f %6.2f %8.1f %7.3f %8.1f %8.1f %8.1f %8.1f %6.2f %8.2f %8.2f\n",
                n, fr.bytes / MB, floor * 1e3, cold.wall * 1e3, cold.cpu * 1e3, cold.wall / floor,
                cached * 1e3, cached / cold.wall, stat * 1e3, m.held / MB, m.peak / MB, m.rss / MB,
                m.held / double(fr.bytes), floor / double(n) * 1e6, cold.wall / double(n) * 1e6);
    std::fflush(stdout);
  }
  std::printf(
      "cold cpu: processor time of the cold load, all threads; stat: list and read each file's time, one "
      "thread;\n"
      "held: heap bytes the loaded table keeps; peak: most\n"
      "heap in use while loading; rss: resident growth over the load; /corp: held over corpus bytes; /f: per "
      "file.\n"
      "Other work on the machine inflates wall times: then compare cold cpu with the floor.\n");
  disk_cache_figures(argc, argv);
  return 0;
}
