// The database config, the `_vesk.md` at the top of a database folder: its foreign keys, saved views and
// sync settings, read with exact errors and rewritten touching only the views.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

struct YamlNode;

struct ForeignKey {
  std::string from_table;
  std::string from_column;
  std::string to_table;
  std::string to_column;
};

struct ViewDef {
  std::string name;
  std::string query;
};

// Carried for callers; the engine itself never acts on these settings.
struct SyncConfig {
  std::string remote_host;
  std::string remote_path;
  std::optional<std::string> ssh_key;
};

struct DatabaseConfig {
  std::string name;
  std::vector<ForeignKey> foreign_keys;
  std::vector<ViewDef> views;
  std::optional<SyncConfig> sync;
};

// A quick test that never fails: `folder/_vesk.md` opens with "---\n" and declares "type: database".
bool is_database_dir(const std::string& folder);

// Throws a DatabaseConfig error with the exact message for every malformed shape.
DatabaseConfig load_database_config(const std::string& folder);
// The same from an already parsed config file.
DatabaseConfig database_config_from_parsed(const struct ParsedFile& parsed);
// The same from the text of `folder/_vesk.md` already read (the missing file's error is
// load_database_config's).
DatabaseConfig database_config_from_text(std::string_view text, const std::string& folder);

// Rewrites only the "views" key of the config file; the text after the block stays byte for byte.
void save_database_config(const std::string& folder, const DatabaseConfig& config);

// A config file's text with `edit` applied to its frontmatter mapping, the block written again by the YAML
// writer and the text after it kept. Throws a DatabaseConfig error when the block is missing or malformed.
std::string edited_config_text(std::string_view text, const std::function<void(YamlNode& frontmatter)>& edit);

}  // namespace vesk
