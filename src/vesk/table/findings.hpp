// The check of one table folder as a whole, for linters and the command line: the schema file's own
// problems and every record's findings, each placed in its table with a relative path and a line.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/format/model.hpp"
#include "vesk/format/yaml.hpp"
#include "vesk/table/loader.hpp"

namespace vesk {

// A checked table folder: its load (none when the schema cannot be loaded) and its findings, schema file
// problems first, then the records' findings in file order.
struct TableCheck {
  std::optional<TableLoad> load;
  std::vector<Finding> findings;
};

// Reads the folder without changing anything (no journal recovery, no cache). A schema file that cannot be
// loaded is a schema-invalid finding, not an error. Throws SchemaNotFound when the folder has no schema
// file and Io when it cannot be listed.
TableCheck check_table(const std::string& folder);
std::vector<Finding> table_findings(const std::string& folder);

// A record finding of the table in `folder` as a Finding: its path made relative to the folder and, for a
// finding about one frontmatter field, the line of that field read from the file.
Finding place_record_finding(const std::string& table, const std::string& folder, ValidationError e);

// The keys of a schema or config frontmatter that loading passes over without a word: each problem is a
// ValidationError about the file `file_name`, with its line found in `text`.
class KeyLint {
 public:
  KeyLint(std::string_view text, std::vector<ValidationError>& out) : text_(text), out_(out) {}

  // An entry of `map` (under `path`, empty for the top level) whose key is none of `known`:
  // schema-unknown-key, with the nearest known key as a suggestion.
  void unknown_keys(const YamlNode& map, std::initializer_list<std::string_view> known,
                    const std::vector<std::string>& path, const std::optional<std::string>& field);
  // A value that loading reads as its default because it is of the wrong kind: schema-bad-value.
  void bad_value(const std::vector<std::string>& path, const std::optional<std::string>& field,
                 std::string_view wanted, const YamlNode& got, std::string_view read_as);
  // `map[key]`, when present, must be a boolean.
  void want_bool(const YamlNode& map, const std::string& key, std::vector<std::string> path,
                 const std::optional<std::string>& field, bool fallback);

 private:
  std::string_view text_;
  std::vector<ValidationError>& out_;
};

}  // namespace vesk
