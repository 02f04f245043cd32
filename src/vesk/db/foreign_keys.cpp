/*
 * Checks each configured foreign key against the loaded tables by comparing display strings. Every
 * non-null source value, or each item of a list value, must appear among the target column's
 * non-null values.
 */
#include "vesk/db/foreign_keys.hpp"

#include <fmt/format.h>

#include <unordered_set>

namespace vesk {

std::vector<ValidationError> validate_foreign_keys(const DatabaseConfig& config,
                                                   const TableMap& tables) {
  std::vector<ValidationError> out;
  for (const auto& fk : config.foreign_keys) {
    auto target = tables.find(fk.to_table);
    auto source = tables.find(fk.from_table);
    // One finding is made per key, naming the target table if that is missing, else the source;
    // such a key is then skipped.
    if (target == tables.end() || source == tables.end()) {
      const std::string& missing = target == tables.end() ? fk.to_table : fk.from_table;
      out.push_back(ValidationError{"_vesk.md", ErrorType::FkMissingTable,
                                    fmt::format("Foreign key references unknown table '{}'", missing),
                                    std::nullopt, std::nullopt});
      continue;
    }
    // Values are compared as display strings, so an integer 5 and a text "5" match each other.
    std::unordered_set<std::string> allowed;
    for (const auto& row : target->second.rows) {
      const Value* v = row.get(fk.to_column);
      if (v && !v->is_null()) allowed.insert(v->to_display_string());
    }
    for (const auto& row : source->second.rows) {
      const Value* v = row.get(fk.from_column);
      // An absent or null reference is not a violation.
      if (!v || v->is_null()) continue;
      const Value* path = row.get("path");
      // Without a path column, the label is just the table name, and the finding cannot be placed
      // on a record file.
      std::string label =
          path ? fmt::format("{}/{}", fk.from_table, path->to_display_string()) : fk.from_table;
      auto check = [&](const std::string& text) {
        if (!allowed.contains(text))
          out.push_back(ValidationError{
              label, ErrorType::FkViolation,
              fmt::format("{} = '{}' not found in {}.{}", fk.from_column, text, fk.to_table, fk.to_column),
              fk.from_column, std::nullopt});
      };
      // Each list item is checked separately, so a list with two unknown items yields two
      // findings.
      if (const List* items = v->get_if<List>()) {
        for (const auto& item : *items) check(item);
      } else {
        check(v->to_display_string());
      }
    }
  }
  return out;
}

}  // namespace vesk
