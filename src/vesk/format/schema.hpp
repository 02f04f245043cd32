// A table's schema, the `_vesk.md` of a table folder: declared fields, types, allowed values, sections and
// rules, read with defaults and exact error texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/format/model.hpp"
#include "vesk/util/text.hpp"

namespace vesk {

inline constexpr const char* SCHEMA_FILE = "_vesk.md";

struct FieldDef {
  FieldType field_type = FieldType::String;
  bool required = false;
  std::optional<std::vector<std::string>> enum_values;
};

struct SectionDef {
  std::string section_type = "markdown";
  bool required = false;
};

struct Rules {
  bool reject_unknown_frontmatter = true;
  bool reject_unknown_sections = true;
  bool reject_duplicate_sections = true;
  bool normalize_numbered_headings = false;
  // false: a file without a frontmatter block is a record with no fields (its H1 and sections still read).
  bool require_frontmatter = true;
  // Lists as note apps write them: a scalar in a list field is a one-item list, an empty string an empty
  // list, and the items of a string[] field read as text (2024 is "2024").
  bool note_app_lists = false;
};

// How the engine writes a record it updates. Layout: the frontmatter block is written anew in the engine's
// own layout. Preserve: only the lines of the keys and the H1 that change are edited, byte for byte
// everywhere else (comments, key order, quoting, flow lists, blank lines, CRLF).
enum class WriteMode { Layout, Preserve };

// A name-keyed list that keeps file order; a repeated name keeps its first position.
template <class T>
class OrderedDefs {
 public:
  using Entry = std::pair<std::string, T>;
  const T* get(std::string_view name) const {
    for (const auto& e : entries_)
      if (same_name(e.first, name)) return &e.second;
    return nullptr;
  }
  bool contains(std::string_view name) const { return get(name) != nullptr; }
  void set(std::string name, T def) {
    for (auto& e : entries_) {
      if (e.first == name) {
        e.second = std::move(def);
        return;
      }
    }
    entries_.emplace_back(std::move(name), std::move(def));
  }
  size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

struct Schema {
  std::string table;
  std::string primary_key = "path";
  OrderedDefs<FieldDef> frontmatter;
  OrderedDefs<SectionDef> sections;
  bool h1_required = true;
  // "h1: {column: true}": the H1 title is a visible column "h1" of every row (in SELECT * and loaded rows);
  // otherwise it is a hidden one that queries can still name.
  bool h1_column = false;
  // "intro: NAME": the column that receives the text between the H1 and the first H2, which then is no
  // finding; none by default.
  std::optional<std::string> intro_column;
  WriteMode write_mode = WriteMode::Layout;
  // "recursive: true": records in subfolders are read too, each named by its path relative to the table
  // folder ("daily/2024/2024-03-01.md"). Hidden folders and "node_modules" are never read.
  bool recursive = false;
  Rules rules;
};

// The name under which a record's H1 title is a column (hidden unless the schema shows it). A frontmatter
// field or section of that name wins. Queries treat it as a known column of every table.
inline constexpr const char* H1_COLUMN = "h1";

// The order in which a table shows its columns (SELECT *, loaded rows, exports), whatever order the files
// came in: "path", the visible title column "h1", the declared fields, then the sections, in schema order,
// the intro column, every other column in name order, and "_modified_externally" last.
std::vector<std::string> ordered_columns(const Schema& schema, std::vector<std::string> columns);

// Loads `folder/_vesk.md`. Throws SchemaNotFound, SchemaInvalid or the parser's Parse error.
Schema load_schema(const std::string& folder);

// The same from the text of `folder/_vesk.md` already read (the missing file's error is load_schema's).
Schema schema_from_text(std::string_view text, const std::string& folder);

// Builds a schema from an already parsed schema file; `schema_path` names it in messages.
Schema schema_from_parsed(const struct ParsedFile& parsed, const std::string& schema_path);

}  // namespace vesk
