/*
 * Gathers every finding for a database folder without writing anything. A config that fails to
 * load becomes one finding, and only a config that loads is checked for unknown keys. Each table
 * folder is checked, and its findings get the folder name as a path prefix. Tables that load go
 * into a map keyed by schema table name, with a second map from that name back to its folder, so
 * that a foreign-key violation labelled "table/path" can be placed on its record file. The
 * foreign-key and view checks run only when the config loaded.
 */
#include "vesk/db/findings.hpp"

#include <fmt/format.h>

#include <unordered_map>

#include "vesk/db/database_config.hpp"
#include "vesk/db/database_load.hpp"
#include "vesk/db/foreign_keys.hpp"
#include "vesk/format/record_parser.hpp"
#include "vesk/format/schema.hpp"
#include "vesk/table/findings.hpp"
#include "vesk/util/error.hpp"
#include "vesk/util/fs.hpp"

namespace vesk {

namespace {

// The config keys that loading passes over; the config itself loaded, so its frontmatter is a mapping.
std::vector<ValidationError> lint_config(const std::string& folder) {
  std::string text = read_file(join_path(folder, SCHEMA_FILE));
  ParsedFile parsed = parse_text(text, SCHEMA_FILE, false);
  const YamlNode& f = parsed.raw_frontmatter.untag();
  std::vector<ValidationError> out;
  KeyLint lint(text, out);
  // Top-level keys outside this list are reported. Nested lists are checked only when they are
  // sequences, so a malformed value yields no per-item finding here.
  lint.unknown_keys(f, {"type", "name", "foreign_keys", "views", "sync"}, {}, std::nullopt);
  if (const YamlNode* fks = f.get("foreign_keys"); fks && fks->untag().is_sequence())
    for (size_t i = 0; i < fks->untag().children.size(); ++i)
      lint.unknown_keys(fks->untag().children[i], {"from", "to"}, {fmt::format("foreign_keys[{}]", i)},
                        std::nullopt);
  // Each view is linted under "views[i]" and carries its name when that name is a string, so the
  // finding can say which view it concerns.
  if (const YamlNode* views = f.get("views"); views && views->untag().is_sequence())
    for (size_t i = 0; i < views->untag().children.size(); ++i) {
      const YamlNode& view = views->untag().children[i];
      const YamlNode* vn = view.untag().is_mapping() ? view.untag().get("name") : nullptr;
      const std::string* name = vn ? vn->as_string() : nullptr;
      lint.unknown_keys(view, {"name", "query"}, {fmt::format("views[{}]", i)},
                        name ? std::optional<std::string>(*name) : std::nullopt);
    }
  if (const YamlNode* sync = f.get("sync"))
    lint.unknown_keys(*sync, {"remote_host", "remote_path", "ssh_key"}, {"sync"}, std::nullopt);
  return out;
}

}  // namespace

std::vector<Finding> database_findings(const std::string& folder) {
  std::vector<Finding> out;
  std::optional<DatabaseConfig> config;
  // A config load error is turned into a ConfigInvalid finding with an empty table label rather
  // than propagated, so the table checks still run.
  try {
    config = load_database_config(folder);
  } catch (const Error& e) {
    out.push_back(Finding{
        "", ValidationError{SCHEMA_FILE, ErrorType::ConfigInvalid, e.what(), std::nullopt, std::nullopt}});
  }
  if (config)
    for (ValidationError& e : lint_config(folder)) out.push_back(Finding{"", std::move(e)});

  TableMap tables;
  std::unordered_map<std::string, std::string> folder_of;  // table name to folder name
  for (const std::string& path : table_folders(folder)) {
    TableCheck check = check_table(path);
    std::string dir = file_name(path);
    for (Finding& f : check.findings) {
      // Table findings come relative to their own folder; prefixing the folder name makes them
      // relative to the database folder.
      f.error.file_path = join_path(dir, f.error.file_path);
      out.push_back(std::move(f));
    }
    // A table that failed to load is absent from the map, so a foreign key naming it reports a
    // missing table.
    if (!check.load) continue;
    std::string name = check.load->schema.table;
    // Two folders whose schemas give the same table name leave the later folder in both maps.
    folder_of.insert_or_assign(name, dir);
    tables.insert_or_assign(std::move(name),
                            LoadedTable{std::move(check.load->schema), std::move(check.load->rows)});
  }
  if (!config) return out;

  for (ValidationError& e : validate_foreign_keys(*config, tables)) {
    // A violation is labelled "{table}/{path}"; its file is found in the folder of the table it names.
    const ForeignKey* key = nullptr;
    // The key is matched on field name and label prefix; the loop does not break, so the last
    // matching key wins. A missing-table finding never matches and stays a config-level finding.
    for (const ForeignKey& fk : config->foreign_keys)
      if (e.error_type == ErrorType::FkViolation && e.field == fk.from_column &&
          e.file_path.starts_with(fk.from_table + "/") && folder_of.contains(fk.from_table))
        key = &fk;
    if (!key) {
      out.push_back(Finding{"", std::move(e)});
      continue;
    }
    const std::string& dir = folder_of.at(key->from_table);
    // For a label "notes/a.md" under key from_table "notes", this erases 6 characters and leaves
    // "a.md", the record path inside the table folder.
    e.file_path.erase(0, key->from_table.size() + 1);
    Finding f = place_record_finding(key->from_table, join_path(folder, dir), std::move(e));
    f.error.file_path = join_path(dir, f.error.file_path);
    out.push_back(std::move(f));
  }
  std::vector<ValidationError> views;
  add_views(*config, tables, views);
  for (ValidationError& e : views) out.push_back(Finding{"", std::move(e)});
  return out;
}

std::vector<Finding> folder_findings(const std::string& folder) {
  if (is_database_dir(folder)) return database_findings(folder);
  return table_findings(folder);
}

}  // namespace vesk
