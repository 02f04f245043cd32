// A whole database folder read at once: its config, every table folder, the foreign-key checks and the
// views, as one catalog that queries read.
#pragma once

#include <string>
#include <vector>

#include "vesk/db/database_config.hpp"
#include "vesk/format/model.hpp"
#include "vesk/query/catalog.hpp"

namespace vesk {

// A loaded database folder: tables keyed by the table name their schema declares, views by their own name.
struct DatabaseLoad {
  DatabaseConfig config;
  TableMap tables;
  // Table findings (folders in name order), then foreign-key findings, then view findings.
  std::vector<ValidationError> findings;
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

}  // namespace vesk
