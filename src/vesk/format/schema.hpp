// A table's schema, the `_vesk.md` of a table folder: declared fields, types, allowed values, sections and
// rules, read with defaults and exact error texts.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vesk/format/model.hpp"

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
};

// A name-keyed list that keeps file order; a repeated name keeps its first position.
template <class T>
class OrderedDefs {
 public:
  using Entry = std::pair<std::string, T>;
  const T* get(std::string_view name) const {
    for (const auto& e : entries_)
      if (e.first == name) return &e.second;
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
  Rules rules;
};

// Loads `folder/_vesk.md`. Throws SchemaNotFound, SchemaInvalid or the parser's Parse error.
Schema load_schema(const std::string& folder);

// Builds a schema from an already parsed schema file; `schema_path` names it in messages.
Schema schema_from_parsed(const struct ParsedFile& parsed, const std::string& schema_path);

}  // namespace vesk
