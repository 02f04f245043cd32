#include "vesk/db/database.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>

#include "vesk/format/frontmatter.hpp"
#include "vesk/util/error.hpp"
#include "vesk/table/checksums.hpp"
#include "vesk/table/record_files.hpp"
#include "vesk/format/schema.hpp"
#include "vesk/util/fs.hpp"
#include "vesk/util/text.hpp"
#include "vesk/format/record_writer.hpp"
#include "vesk/db/multi_table.hpp"
#include "vesk/table/txn.hpp"

namespace vesk {

namespace {

Error other(std::string msg) {
  return Error(ErrorKind::Other, std::move(msg));
}

bool replace_first(std::string& text, const std::string& from, const std::string& to, size_t begin,
                   size_t end) {
  size_t at = text.find(from, begin);
  if (at == std::string::npos || at + from.size() > end) return false;
  text.replace(at, from.size(), to);
  return true;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The byte range of a record's frontmatter block (between the delimiter lines), or an empty range.
std::pair<size_t, size_t> frontmatter_range(const std::string& text) {
  std::optional<FrontmatterSpan> span = find_frontmatter(text);
  if (!span) return {0, 0};
  return {span->yaml_begin, span->close_begin};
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
  try {
    lock_database(folder_);
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::Io) throw;
  }
  config_ = load_database_config(folder_);
  std::vector<std::string> dirs;
  for (const auto& name : list_dir(folder_)) {
    std::string path = join_path(folder_, name);
    if (is_directory(path) && path_exists(join_path(path, SCHEMA_FILE))) dirs.push_back(path);
  }
  std::sort(dirs.begin(), dirs.end());
  for (const auto& dir : dirs) {
    auto table = std::make_unique<Table>(dir);
    std::string name = table->schema().table;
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
    std::string schema_path = join_path(old_folder, SCHEMA_FILE);
    std::string old_schema = read_text_file(schema_path), schema_text = old_schema;
    replace_first(schema_text, fmt::format("table: {}", old_name), fmt::format("table: {}", new_name), 0,
                  schema_text.size());

    std::string config_path = join_path(folder_, SCHEMA_FILE);
    std::optional<std::string> old_config, config_text;
    if (path_exists(config_path)) {
      old_config = read_text_file(config_path);
      std::string text = *old_config;
      for (const auto& fk : config_.foreign_keys) {
        if (fk.from_table == old_name)
          replace_all(text, fmt::format("from: {}.{}", old_name, fk.from_column),
                      fmt::format("from: {}.{}", new_name, fk.from_column));
        if (fk.to_table == old_name)
          replace_all(text, fmt::format("to: {}.{}", old_name, fk.to_column),
                      fmt::format("to: {}.{}", new_name, fk.to_column));
      }
      if (text != *old_config) config_text = std::move(text);
    }

    TableTransaction txn(folder_, fmt::format("RENAME TABLE {} -> {}", old_name, new_name));
    try {
      std::vector<JournalEntry> entries{JournalEntry::modify(schema_path, old_schema),
                                        JournalEntry::rename(new_folder, old_folder)};
      if (config_text) entries.push_back(JournalEntry::modify(config_path, *old_config));
      txn.announce(std::move(entries));
      atomic_write(schema_path, schema_text);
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

  struct Reference {
    std::string folder, path, column;
  };
  std::vector<Reference> references;
  for (const auto& fk : config_.foreign_keys) {
    if (fk.to_table != table || fk.to_column != "path") continue;
    if (!tables_.contains(fk.from_table))
      throw other(fmt::format("Referencing table '{}' not found", fk.from_table));
    std::string from_folder = join_path(folder_, fk.from_table);
    std::vector<std::string> names = list_dir(from_folder);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      if (!is_record_file_name(name)) continue;
      std::string path = join_path(from_folder, name);
      try {
        ExistingRecord existing = read_existing(path);
        auto it = existing.frontmatter.find(fk.from_column);
        if (it != existing.frontmatter.end() && it->second == old_name)
          references.push_back({from_folder, path, fk.from_column});
      } catch (const Error&) {
        // An unreadable record refers to nothing.
      }
    }
  }
  std::string from = join_path(table_folder, old_name), to = join_path(table_folder, new_name);
  run_multi_table_change(
      folder_, fmt::format("RENAME {}/{} -> {}", table, old_name, new_name), [&](MultiTableChange& change) {
        // Everything is announced, one journal write per table, before the first file changes.
        std::map<std::string, std::vector<JournalEntry>> entries;
        std::map<std::string, std::vector<std::string>> written{{table_folder, {old_name, new_name}}};
        std::vector<FileWrite> rewrites;
        for (const auto& ref : references) {
          std::string text = read_text_file(ref.path);
          entries[ref.folder].push_back(JournalEntry::modify(ref.path, text));
          written[ref.folder].push_back(file_name(ref.path));
          // Only the frontmatter holds references; the same words in the body are the author's text.
          auto [begin, end] = frontmatter_range(text);
          std::string plain = fmt::format("{}: {}", ref.column, old_name),
                      quoted = fmt::format("{}: \"{}\"", ref.column, old_name);
          // A new name that would not read back bare is written quoted, and a quoted one escaped.
          std::string bare = stays_bare_scalar(new_name) ? new_name : quote_yaml(new_name);
          if (replace_first(text, plain, fmt::format("{}: {}", ref.column, bare), begin, end))
            end = end - old_name.size() + bare.size();
          replace_first(text, quoted, fmt::format("{}: {}", ref.column, quote_yaml(new_name)), begin, end);
          rewrites.push_back({ref.path, std::move(text)});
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
