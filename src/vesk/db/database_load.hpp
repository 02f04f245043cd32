// A whole database folder read at once: its config, every table folder, the foreign-key checks and the
// views, as one catalog that queries read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vesk/db/database_config.hpp"
#include "vesk/format/model.hpp"
#include "vesk/query/catalog.hpp"
#include "vesk/table/loader.hpp"
#include "vesk/util/fs.hpp"
#include "vesk/util/watch.hpp"

namespace vesk {

// A loaded database folder: tables keyed by the table name their schema declares, views by their own name.
struct DatabaseLoad {
  DatabaseConfig config;
  TableMap tables;
  // Table findings (folders in name order), then foreign-key findings, then view findings.
  std::vector<ValidationError> findings;
  // Some table's rows hold only the columns a load was asked for (see load_database_shared).
  bool partial = false;
};

// The folders of a database folder that hold a schema file, in name order.
std::vector<std::string> table_folders(const std::string& folder);

// The views of the config in order, each able to read the ones before it, entered into `tables`; a view
// that cannot be built is a finding.
void add_views(const DatabaseConfig& config, TableMap& tables, std::vector<ValidationError>& findings);

// The config, every table folder, the foreign-key checks (before the views, so a key cannot point at a view)
// and the views in config order, each able to read the ones before it. A view that cannot be built is a
// finding; the config, a folder listing or any table that fails to load is an error. Each table is read as
// `load_table` reads it; with `tables_locked` the caller holds every table's lock and they are read as they
// are.
DatabaseLoad load_database(const std::string& folder, bool tables_locked = false);

// What a database handle keeps between loads: each table folder's cache, and the foreign-key findings and
// views derived from the tables at the last load, reused while the config and every table are unchanged.
// Loads through one cache are serialised by its mutex.
struct DatabaseCache {
  std::mutex mutex;
  std::map<std::string, TableCache> tables;  // by table folder path
  std::string disk_dir;                       // each table cache's (TableCache::disk_dir)
  // One notification queue for all the tables, so that a handle holds one file descriptor for them.
  std::shared_ptr<FolderWatcher> watcher = std::make_shared<FolderWatcher>();
  // The config, parsed again only when its file changed; the generation moves on with every parse.
  WatchedFile config_file;
  std::optional<DatabaseConfig> config;
  uint64_t config_generation = 0;
  struct Derived {
    uint64_t config_generation = 0;
    std::vector<std::pair<std::string, uint64_t>> generations;  // table folders and their cache generations
    std::vector<ValidationError> fk_findings;
    std::vector<std::pair<std::string, LoadedTable>> views;  // in config order
    std::vector<ValidationError> view_findings;
  };
  std::optional<Derived> derived;
  // The load handed out last, shared while the config and every table stay as they were.
  std::shared_ptr<const DatabaseLoad> last;
  // What each table's load left out at the last load, folders in name order.
  std::vector<LeftOut> left_out;
};

// load_database answered from the cache where the freshness checks allow: tables by load_table_cached,
// foreign keys and views only recomputed when the config or a table changed (a view that reads the clock
// is run on every load).
DatabaseLoad load_database(const std::string& folder, DatabaseCache& cache);
// The same for readers that only read the result: while nothing changed, the very load of the last call
// (no row is copied). With `columns`, rows taken from the disk cache may hold only those, besides the
// columns of every foreign key and those the views read (TableLoad::columns); the findings and the views
// are the ones whole rows give.
std::shared_ptr<const DatabaseLoad> load_database_shared(const std::string& folder, DatabaseCache& cache,
                                                         const Projection& columns = std::nullopt);

// Of `tables` (what a load left out, by table), those a statement reads and that left records out: the
// tables named after FROM or JOIN, and those the views it names read, through `config`.
std::vector<LeftOut> left_out_by(const std::string& sql, const DatabaseConfig& config,
                                 const std::vector<LeftOut>& tables);

}  // namespace vesk
