#include "vesk/db/database_load.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "vesk/db/foreign_keys.hpp"
#include "vesk/db/views.hpp"
#include "vesk/format/schema.hpp"
#include "vesk/table/loader.hpp"
#include "vesk/util/error.hpp"
#include "vesk/util/fs.hpp"

namespace vesk {

namespace {

ValidationError view_finding(const ViewDef& view, std::string message) {
  return ValidationError{SCHEMA_FILE, ErrorType::ViewError, std::move(message), view.name, std::nullopt};
}

}  // namespace

std::vector<std::string> table_folders(const std::string& folder) {
  std::vector<std::string> names = list_dir(folder);
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const std::string& name : names) {
    std::string path = join_path(folder, name);
    if (is_directory(path) && path_exists(join_path(path, SCHEMA_FILE))) out.push_back(std::move(path));
  }
  return out;
}

void add_views(const DatabaseConfig& config, TableMap& tables, std::vector<ValidationError>& findings) {
  for (const ViewDef& view : config.views) {
    if (tables.contains(view.name)) {
      findings.push_back(
          view_finding(view, fmt::format("View '{}' conflicts with existing table name", view.name)));
      continue;
    }
    try {
      tables.emplace(view.name, materialize_view(view, tables));
    } catch (const Error& e) {
      findings.push_back(view_finding(view, fmt::format("View '{}': {}", view.name, e.what())));
    }
  }
}

DatabaseLoad load_database(const std::string& folder, bool tables_locked) {
  DatabaseLoad db{load_database_config(folder), {}, {}};
  for (const std::string& path : table_folders(folder)) {
    TableLoad t = tables_locked ? load_table_locked(path, nullptr) : load_table(path);
    std::move(t.findings.begin(), t.findings.end(), std::back_inserter(db.findings));
    std::string name = t.schema.table;
    db.tables.insert_or_assign(std::move(name), LoadedTable{std::move(t.schema), std::move(t.rows)});
  }
  std::vector<ValidationError> fk = validate_foreign_keys(db.config, db.tables);
  std::move(fk.begin(), fk.end(), std::back_inserter(db.findings));
  add_views(db.config, db.tables, db.findings);
  return db;
}

}  // namespace vesk
