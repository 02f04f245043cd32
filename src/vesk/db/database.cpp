#include "vesk/db/database.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>

#include "vesk/db/multi_table.hpp"
#include "vesk/db/views.hpp"
#include "vesk/format/frontmatter.hpp"
#include "vesk/format/preserve.hpp"
#include "vesk/format/record_parser.hpp"
#include "vesk/format/record_writer.hpp"
#include "vesk/format/schema.hpp"
#include "vesk/format/yaml.hpp"
#include "vesk/sql/parser.hpp"
#include "vesk/table/checksums.hpp"
#include "vesk/table/record_files.hpp"
#include "vesk/table/txn.hpp"
#include "vesk/util/error.hpp"
#include "vesk/util/fs.hpp"
#include "vesk/util/text.hpp"

namespace vesk {

namespace {

Error other(std::string msg) {
  return Error(ErrorKind::Other, std::move(msg));
}

// The value of a record's frontmatter `key` with every reference to `old_name` (the whole value, or an item
// of a list) made `new_name`; none when the value refers to `old_name` nowhere (or the record has no block).
std::optional<Value> renamed_reference(std::string_view text, const std::string& key,
                                       std::optional<FieldType> declared, const std::string& old_name,
                                       const std::string& new_name) {
  std::optional<size_t> body = body_offset(text);
  if (!body) return std::nullopt;
  ParsedFile parsed = parse_text(text.substr(0, *body), "", false);
  const YamlNode* node = parsed.raw_frontmatter.untag().get(key);
  if (!node) return std::nullopt;
  Value value = yaml_to_value(*node, declared);
  if (List* items = std::get_if<List>(&value.v)) {
    bool found = false;
    for (auto& item : *items) {
      if (item != old_name) continue;
      item = new_name;
      found = true;
    }
    return found ? std::optional<Value>(std::move(value)) : std::nullopt;
  }
  if (value.is_null() || value.to_display_string() != old_name) return std::nullopt;
  return Value(new_name);
}

YamlNode& untagged(YamlNode& node) {
  YamlNode* at = &node;
  while (at->kind == YamlNode::Kind::Tagged && !at->children.empty()) at = &at->children[0];
  return *at;
}

// The config's text with every foreign key and view naming the table `old_name` naming `new_name`; the text
// as it is when none does. Throws an Other error when a view's SQL would no longer parse.
std::string config_with_table_renamed(const std::string& text, const std::string& old_name,
                                      const std::string& new_name) {
  bool changed = false;
  std::string edited = edited_config_text(text, [&](YamlNode& doc) {
    auto rewrite = [&](YamlNode* node, auto&& make) {
      const std::string* s = node ? node->as_string() : nullptr;
      if (!s) return;
      std::string updated = make(*s);
      if (updated == *s) return;
      *node = YamlNode::string(std::move(updated));
      changed = true;
    };
    if (YamlNode* fks = doc.get_mut("foreign_keys"); fks && fks->untag().is_sequence()) {
      for (auto& item : untagged(*fks).children) {
        if (!item.untag().is_mapping()) continue;
        for (const char* key : {"from", "to"})
          rewrite(untagged(item).get_mut(key), [&](const std::string& ref) {
            return ref.starts_with(old_name + ".") ? new_name + ref.substr(old_name.size()) : ref;
          });
      }
    }
    if (YamlNode* views = doc.get_mut("views"); views && views->untag().is_sequence()) {
      for (auto& item : untagged(*views).children) {
        if (!item.untag().is_mapping()) continue;
        rewrite(untagged(item).get_mut("query"), [&](const std::string& sql) {
          std::string renamed = sql_with_table_renamed(sql, old_name, new_name);
          if (renamed == sql) return renamed;
          try {
            (void)sql::parse_query(renamed);
          } catch (const Error& e) {
            throw other(
                fmt::format("Cannot rename table '{}' to '{}': a view's SQL would not read back ({}); "
                            "change the view first",
                            old_name, new_name, e.what()));
          }
          return renamed;
        });
      }
    }
  });
  return changed ? edited : text;
}

}  // namespace

void check_table_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    throw other(fmt::format(
        "Invalid table name '{}': a table is a folder directly inside the database folder", name));
  // The name is also written into the config ("from: {table}.{column}", split at the first ".") and the
  // schema ("table: {table}"); one that would read back as something else there names another table.
  bool control = std::any_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
  if (control || name.find('.') != std::string::npos || !stays_bare_scalar(name) ||
      !stays_bare_scalar(name + ".x"))
    throw other(
        fmt::format("Invalid table name {}: a table name cannot hold '.', a line break or other "
                    "control character, or text that reads back otherwise in the database config",
                    quote_yaml(name)));
}

Database::Database(std::string folder) : folder_(std::move(folder)) {
  // Changes over several tables cut short are settled first, under every lock (a table rename undone, so
  // the folders read below are the ones the config names; stale markers and temporary files removed). A
  // database that cannot be locked (read-only) is read as it is.
  // Otherwise the database folder's shared lock is held while the config is read and the tables listed and
  // opened, so a table rename running in another process is seen whole or not at all; a folder no writer
  // ever locked has no lock file to share, and none is created: an open leaves the folder as it was.
  if (database_needs_recovery(folder_)) {
    std::optional<DatabaseLocks> locks;
    try {
      locks = lock_database(folder_);
    } catch (const Error& e) {
      if (e.kind() != ErrorKind::Io) throw;
    }
    open_tables(locks.has_value());
    return;
  }
  // As `read_unchanged` does: a writer that starts meanwhile creates the lock file first.
  for (;;) {
    bool had_lock_file = has_lock_file(folder_);
    std::optional<TableLock> shared = TableLock::acquire_shared(folder_);
    open_tables(false);
    if (shared || had_lock_file || !has_lock_file(folder_)) return;
  }
}

void Database::open_tables(bool recovered) {
  config_ = load_database_config(folder_);
  tables_.clear();
  for (const auto& dir : table_folders(folder_)) {
    auto table = recovered ? std::make_unique<Table>(dir, Table::Recovered{}) : std::make_unique<Table>(dir);
    std::string name = table->schema().table;
    table->set_cache_dir(cache_->disk_dir);
    tables_[name] = std::move(table);
  }
}

std::vector<std::string> Database::table_names() const {
  std::vector<std::string> names;
  for (const auto& [name, t] : tables_) names.push_back(name);
  return names;
}

Table& Database::table(const std::string& name) {
  auto it = tables_.find(name);
  if (it != tables_.end()) return *it->second;
  std::string available = tables_.empty() ? "(none)" : join(table_names(), ", ");
  throw other(
      fmt::format("Table '{}' not found in database '{}'. Available: {}", name, config_.name, available));
}

void Database::set_cache_dir(const std::string& dir) {
  {
    std::lock_guard<std::mutex> lock(cache_->mutex);
    cache_->disk_dir = dir;
  }
  for (auto& [name, table] : tables_) table->set_cache_dir(dir);
}

Table* Database::table_at(const std::string& folder) {
  for (auto& [name, table] : tables_)
    if (table->folder() == folder) return table.get();
  return nullptr;
}

std::string Database::rename_table(const std::string& old_name, const std::string& new_name) {
  check_table_name(old_name);
  check_table_name(new_name);
  if (!tables_.contains(old_name)) throw other(fmt::format("Table '{}' not found", old_name));
  if (tables_.contains(new_name)) throw other(fmt::format("Table '{}' already exists", new_name));

  std::string old_folder = join_path(folder_, old_name), new_folder = join_path(folder_, new_name);
  {
    // The schema, the folder and the config change as one journaled unit in the database folder, under
    // the locks of the database and every table.
    DatabaseLocks locks = lock_database(folder_);
    // Every text is made and checked before anything is written: the schema's own "table" entry (edited in
    // place, any quoting), the config's foreign keys and views (the SQL renames table references only).
    std::string schema_path = join_path(old_folder, SCHEMA_FILE);
    std::string old_schema = read_text_file(schema_path);
    std::optional<std::string> schema_text =
        edit_frontmatter_lines(old_schema, {{"table", Value(new_name), std::nullopt}});
    if (!schema_text ||
        schema_from_parsed(parse_text(*schema_text, schema_path, false), schema_path).table != new_name)
      throw other(
          fmt::format("Cannot rename table '{}': the 'table' entry of {} cannot be rewritten in place; "
                      "write it as 'table: {}' on its own line, then rename again",
                      old_name, schema_path, old_name));

    std::string config_path = join_path(folder_, SCHEMA_FILE);
    std::optional<std::string> old_config, config_text;
    if (path_exists(config_path)) {
      old_config = read_text_file(config_path);
      std::string text = config_with_table_renamed(*old_config, old_name, new_name);
      if (text != *old_config) config_text = std::move(text);
    }

    TableTransaction txn(folder_, fmt::format("RENAME TABLE {} -> {}", old_name, new_name));
    try {
      std::vector<JournalEntry> entries{JournalEntry::modify(schema_path, old_schema),
                                        JournalEntry::rename(new_folder, old_folder)};
      if (config_text) entries.push_back(JournalEntry::modify(config_path, *old_config));
      txn.announce(std::move(entries));
      atomic_write(schema_path, *schema_text);
      rename_path(old_folder, new_folder);
      if (config_text) atomic_write(config_path, *config_text);
      txn.commit();
    } catch (...) {
      txn.abort();
      throw;
    }
  }
  tables_.erase(old_name);
  tables_[new_name] = std::make_unique<Table>(new_folder);
  tables_[new_name]->set_cache_dir(cache_->disk_dir);
  config_ = load_database_config(folder_);
  return fmt::format("RENAME TABLE {} \u2192 {}", old_name, new_name);
}

std::string Database::rename(const std::string& table, const std::string& old_file,
                             const std::string& new_file) {
  check_table_name(table);
  std::string old_name = checked_record_name(old_file), new_name = checked_record_name(new_file);
  if (!tables_.contains(table)) throw other(fmt::format("Table '{}' not found", table));
  // The references are found and rewritten, and the record renamed, under the locks of the database and
  // every table, as one journaled change over the tables involved.
  DatabaseLocks locks = lock_database(folder_);
  std::string table_folder = join_path(folder_, table);
  if (!path_exists(join_path(table_folder, old_name)))
    throw other(fmt::format("File not found: {}/{}", table, old_name));
  if (path_exists(join_path(table_folder, new_name)))
    throw other(fmt::format("Target already exists: {}/{}", table, new_name)).mark_constraint();

  // Each referring value is read as YAML (any quoting, a scalar or a list) and rewritten through the
  // line editor, so only the lines of the referring keys change; the texts are made before anything is
  // written, and a value that cannot be rewritten in place refuses the whole rename.
  struct Reference {
    std::string folder, path, previous, updated;
  };
  std::map<std::string, Reference> references;  // by path: one record may refer through several keys
  for (const auto& fk : config_.foreign_keys) {
    if (fk.to_table != table || fk.to_column != "path") continue;
    auto from_table = tables_.find(fk.from_table);
    if (from_table == tables_.end())
      throw other(fmt::format("Referencing table '{}' not found", fk.from_table));
    const Schema& schema = from_table->second->schema();
    std::optional<FieldType> declared;
    if (const FieldDef* def = schema.frontmatter.get(fk.from_column)) declared = def->field_type;
    std::string from_folder = join_path(folder_, fk.from_table);
    for (const auto& path : data_files(from_folder)) {
      auto known = references.find(path);
      std::string text;
      try {
        text = known != references.end() ? known->second.updated : read_text_file(path);
      } catch (const Error&) {
        continue;  // an unreadable record refers to nothing
      }
      std::optional<Value> renamed = renamed_reference(text, fk.from_column, declared, old_name, new_name);
      if (!renamed) continue;
      std::string label = fmt::format("{}/{}", fk.from_table, file_name(path));
      std::optional<std::string> edited =
          edit_frontmatter_lines(text, {{fk.from_column, *renamed, declared}});
      if (!edited || renamed_reference(*edited, fk.from_column, declared, new_name, new_name) != renamed)
        throw other(
            fmt::format("Cannot rename {}/{}: the reference in {} ({}) cannot be rewritten in place; "
                        "write it as 'key: value' on its own line, then rename again",
                        table, old_name, label, fk.from_column));
      if (known == references.end())
        references[path] = {from_folder, path, text, std::move(*edited)};
      else
        known->second.updated = std::move(*edited);
    }
  }
  std::string from = join_path(table_folder, old_name), to = join_path(table_folder, new_name);
  run_multi_table_change(
      folder_, fmt::format("RENAME {}/{} -> {}", table, old_name, new_name), [&](MultiTableChange& change) {
        // Everything is announced, one journal write per table, before the first file changes.
        std::map<std::string, std::vector<JournalEntry>> entries;
        std::map<std::string, std::vector<std::string>> written{{table_folder, {old_name, new_name}}};
        std::vector<FileWrite> rewrites;
        for (const auto& [path, ref] : references) {
          entries[ref.folder].push_back(JournalEntry::modify(path, ref.previous));
          written[ref.folder].push_back(file_name(path));
          rewrites.push_back({path, ref.updated});
        }
        entries[table_folder].push_back(JournalEntry::rename(to, from));
        // The checksum files go into the journal too, so an undone rename restores them with the records.
        for (auto& [folder, list] : entries) {
          for (const auto& path : journaled_checksums(folder))
            list.push_back(JournalEntry::modify(path, read_text_file(path)));
          change.announce(folder, std::move(list));
        }
        atomic_write_many(rewrites);
        rename_path(from, to);
        for (const auto& [folder, names] : written) sync_checksums(folder, names);
      });

  std::string result = fmt::format("RENAME {}/{} \u2192 {}", table, old_name, new_name);
  if (!references.empty())
    result +=
        fmt::format(" \u2014 updated {} reference{}", references.size(), references.size() == 1 ? "" : "s");
  return result;
}

}  // namespace vesk
