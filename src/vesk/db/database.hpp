// The handle of a database folder: its config and one Table per table folder, and the renames of records
// and tables that keep foreign-key references in step.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vesk/db/database_config.hpp"
#include "vesk/db/database_load.hpp"
#include "vesk/table/table.hpp"

namespace vesk {

// The handle of a database folder: its config and one `Table` per table folder, keyed by the table name
// its schema declares. The renames keep foreign-key references in step.
class Database {
 public:
  explicit Database(std::string folder);

  const std::string& folder() const { return folder_; }
  const DatabaseConfig& config() const { return config_; }
  std::vector<std::string> table_names() const;
  Table& table(const std::string& name);
  // The handle of the table folder at `folder` (as the database lists it), or null when it opened none.
  Table* table_at(const std::string& folder);

  // "RENAME TABLE {old} → {new}": the schema's table name, the folder and the config's foreign keys.
  std::string rename_table(const std::string& old_name, const std::string& new_name);
  // "RENAME {table}/{old} → {new}", with " — updated {n} reference(s)" when records referred to it.
  std::string rename(const std::string& table, const std::string& old_file, const std::string& new_file);

  // The tables kept between queries on this handle (see load_database); safe to use from several threads.
  DatabaseCache& cache() { return *cache_; }
  // Where every table's row cache is also kept between processes (disk_cache.hpp); empty: in memory only,
  // the default.
  void set_cache_dir(const std::string& dir);

 private:
  // Reads the config and opens every table folder; `recovered`: the caller holds every lock and has
  // recovered every journal.
  void open_tables(bool recovered);

  std::string folder_;
  DatabaseConfig config_;
  std::unique_ptr<DatabaseCache> cache_ = std::make_unique<DatabaseCache>();
  std::map<std::string, std::unique_ptr<Table>> tables_;
};

// A table name taken from a statement or an argument, before a path is built from it: no "/", "\", NUL,
// "." or "..". Throws an Other error.
void check_table_name(const std::string& name);

}  // namespace vesk
