#include "vesk/table/loader.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <exception>
#include <iterator>
#include <system_error>
#include <thread>
#include <type_traits>

#include "vesk/table/checksums.hpp"
#include "vesk/table/record_files.hpp"
#include "vesk/util/cancel.hpp"
#include "vesk/util/error.hpp"
#include "vesk/util/parallel.hpp"
#include "vesk/util/text.hpp"
#include "vesk/table/txn.hpp"
#include "vesk/table/validator.hpp"

namespace vesk {

namespace {

// What one record file contributes to a load.
struct FileOutcome {
  std::optional<Row> row;
  std::vector<ValidationError> findings;
  std::optional<FileTime> mtime;
};

FileOutcome load_record(const Folder& dir, const std::string& name, const Schema& schema,
                        const ChecksumFile* checksums, ShapePool& shapes) {
  check_cancelled();
  FileOutcome out;
  // The stored path of folder/name relative to the folder is the name itself.
  std::string stored = utf8_lossy(name);
  std::string bytes;
  ParsedFile parsed;
  try {
    bytes = dir.read_entry(name, &out.mtime);
    parsed = parse_file_content(bytes, stored, schema.rules.normalize_numbered_headings);
  } catch (const Error& e) {
    // A file that vanished or turned unreadable after the listing is a finding like any unreadable file.
    const Error& err = e.kind() == ErrorKind::Parse ? e : unreadable_record(stored, e.message());
    out.findings.push_back(ValidationError{utf8_lossy(join_path(dir.path(), name)), ErrorType::ParseError,
                                           err.what(), std::nullopt, std::nullopt});
    out.mtime.reset();
    return out;
  }
  out.findings = validate_file(parsed, schema);
  if (!out.findings.empty()) return out;
  out.row = to_row(std::move(parsed), schema);
  if (checksums) {
    // The hash is taken over the very bytes the row came from, so a change racing the load cannot pair
    // one version's row with another version's verdict.
    auto listed = checksums->files.find(stored);
    if (listed == checksums->files.end() || listed->second != content_hash(bytes))
      out.row->set(MODIFIED_EXTERNALLY, Value(true));
  }
  shapes.share(*out.row);
  return out;
}

// Whether every file still has the time its cache entry was made with; the times are read in parallel,
// since on a large folder they are most of the work of an unchanged load.
bool times_unchanged(const Folder& dir, const std::vector<std::string>& names,
                     const std::vector<const TableCache::Entry*>& entries) {
  std::vector<size_t> positions(names.size());
  for (size_t i = 0; i < positions.size(); ++i) positions[i] = i;
  std::vector<char> same = parallel_map(positions, [&](size_t i) -> char {
    std::optional<FileTime> mtime = dir.entry_modification_time(names[i]);
    return mtime && *mtime == entries[i]->mtime;
  });
  return std::all_of(same.begin(), same.end(), [](char c) { return c != 0; });
}

// Lists the folder while `work` runs on this thread; the listing is done inline when no thread is to be had.
template <class Work>
std::vector<DirEntry> list_beside(const Folder& dir, Work&& work) {
  std::vector<DirEntry> listing;
  std::exception_ptr failure;
  std::optional<std::jthread> lister;
  try {
    lister.emplace([&] {
      try {
        listing = dir.entries();
      } catch (...) {
        failure = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    listing = dir.entries();
  }
  work();
  lister.reset();  // joins
  if (failure) std::rethrow_exception(failure);
  return listing;
}

std::vector<Row> copy_rows(const std::vector<const TableCache::Entry*>& hits) {
  std::vector<Row> rows;
  rows.reserve(hits.size());
  for (const auto* hit : hits) rows.push_back(hit->row);
  return rows;
}

// The cached rows when neither the folder nor any of its record files changed since the last full load.
// Either way `listing` ends up holding the folder's entry names.
std::optional<std::vector<Row>> cached_rows(const Folder& dir, const TableCache& cache,
                                            std::vector<DirEntry>& listing) {
  std::optional<FileTime> dir_mtime = dir.modification_time();
  bool folder_unchanged = dir_mtime && cache.dir_mtime && *dir_mtime == *cache.dir_mtime;
  if (folder_unchanged && cache.snapshot) {
    // In an unchanged folder the listing only confirms the snapshot, so it is read beside the time checks.
    const TableCache::Snapshot& snapshot = *cache.snapshot;
    std::vector<const TableCache::Entry*> hits;
    hits.reserve(snapshot.records.size());
    for (const auto& record : snapshot.records) hits.push_back(&record);
    bool times_same = false;
    listing = list_beside(dir, [&] { times_same = times_unchanged(dir, snapshot.names, hits); });
    if (listing == snapshot.listing) {
      if (!times_same) return std::nullopt;
      return copy_rows(hits);
    }
  } else {
    listing = dir.entries();
    if (!folder_unchanged) return std::nullopt;
  }
  // The folder lists other names than at the last full load, yet its time is the same: every record file
  // still needs an entry of its own.
  std::vector<std::string> names = record_file_names(dir, listing);
  std::vector<const TableCache::Entry*> hits;
  hits.reserve(names.size());
  for (const std::string& name : names) {
    auto entry = cache.entries.find(std::string_view(name));
    if (entry == cache.entries.end()) return std::nullopt;
    hits.push_back(&entry->second);
  }
  if (!times_unchanged(dir, names, hits)) return std::nullopt;
  return copy_rows(hits);
}

// A string[] value as note apps write it: a scalar is a one-item list, an empty string an empty list, and
// every scalar item reads as its text.
Value note_app_list(const YamlNode& node) {
  const YamlNode& u = node.untag();
  if (u.is_null()) return Value();
  List items;
  if (auto text = scalar_text(u)) {
    if (!text->empty()) items.push_back(std::move(*text));
  } else {
    for (const YamlNode& item : u.children)
      if (auto t = scalar_text(item)) items.push_back(std::move(*t));
  }
  return Value(std::move(items));
}

// The body of to_row; a parsed file that is given up lends its texts to the row instead of copying them.
template <class Parsed>
Row build_row(Parsed&& parsed, const Schema& schema) {
  constexpr bool owned = !std::is_lvalue_reference_v<Parsed>;
  auto take = [](auto& text) -> Value {
    if constexpr (owned)
      return Value(std::move(text));
    else
      return Value(text);
  };
  Row row;
  const YamlNode& fm = parsed.raw_frontmatter.untag();
  // Room for exactly the cells below, so that the row is built in one allocation and kept as it is.
  bool intro = schema.intro_column && !parsed.intro.empty();
  row.reserve(1 + (fm.is_mapping() ? fm.keys.size() : 0) + parsed.sections.size() + (intro ? 1 : 0) +
              (parsed.h1 ? 1 : 0));
  row.set("path", take(parsed.path));
  if (fm.is_mapping()) {
    for (size_t i = 0; i < fm.keys.size(); ++i) {
      const std::string* key = fm.keys[i].as_string();
      if (!key) continue;
      std::optional<FieldType> hint;
      if (const FieldDef* def = schema.frontmatter.get(*key))
        hint = def->field_type;
      else if (*key == "created" || *key == "modified")
        hint = stamp_type(fm.children[i]).value_or(FieldType::DateTime);
      if (hint == FieldType::StringArray && schema.rules.note_app_lists)
        row.set(*key, note_app_list(fm.children[i]));
      else
        row.set(*key, yaml_to_value(fm.children[i], hint));
    }
  }
  for (auto& s : parsed.sections) row.set(s.normalized_heading, take(s.body));
  if (intro && !row.contains(*schema.intro_column))
    row.set(*schema.intro_column, take(parsed.intro));
  if (parsed.h1) {
    // A field or section named like the title column keeps the name.
    if (!schema.h1_column)
      row.set_hidden(H1_COLUMN, take(*parsed.h1));
    else if (!row.contains(H1_COLUMN))
      row.set(H1_COLUMN, take(*parsed.h1));
  }
  return row;
}

}  // namespace

Row to_row(const ParsedFile& parsed, const Schema& schema) {
  return build_row(parsed, schema);
}
Row to_row(ParsedFile&& parsed, const Schema& schema) {
  return build_row(std::move(parsed), schema);
}

LoadedRecords load_md_files(const std::string& folder, const Schema& schema, TableCache* cache) {
  Folder dir(folder);
  std::vector<DirEntry> listing;
  LoadedRecords out;
  // A change in a subfolder leaves the table folder's time alone, so a table reading subfolders is read
  // in full every time.
  if (cache && !schema.recursive) {
    if (auto rows = cached_rows(dir, *cache, listing)) {
      out.rows = std::move(*rows);
      out.records = out.rows.size();
      out.findings = cache->folder_findings;
      out.unread = cache->unread;
      return out;
    }
  } else {
    listing = dir.entries();
  }
  std::vector<std::string> names = record_file_names(dir, listing, schema.recursive);
  out.records = names.size();
  std::vector<ValidationError> folder_findings;
  if (!schema.recursive) {
    for (const auto& [sub, count] : unread_subfolders(dir, listing)) {
      out.unread += count;
      folder_findings.push_back(ValidationError{
          sub + "/", ErrorType::UnreadSubfolder,
          fmt::format("Subfolder '{}' holds {} record file(s) this table does not read; 'recursive: true' in "
                      "{} reads them",
                      sub, count, SCHEMA_FILE),
          std::nullopt, std::nullopt});
    }
  }

  std::optional<ChecksumFile> checksums = load_checksums(folder);
  const ChecksumFile* listed = checksums ? &*checksums : nullptr;
  ShapePool shapes;
  std::vector<FileOutcome> outcomes = parallel_map(
      names, [&](const std::string& name) { return load_record(dir, name, schema, listed, shapes); });

  out.rows.reserve(outcomes.size());
  TableCache::Snapshot snapshot;
  bool every_file_cached = cache != nullptr;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    FileOutcome& o = outcomes[i];
    std::move(o.findings.begin(), o.findings.end(), std::back_inserter(out.findings));
    every_file_cached = every_file_cached && o.row && o.mtime;
    if (!o.row) continue;
    if (cache && o.mtime) {
      TableCache::Entry entry{*o.row, *o.mtime};
      if (every_file_cached) snapshot.records.push_back(entry);
      cache->entries.insert_or_assign(names[i], std::move(entry));
    }
    out.rows.push_back(std::move(*o.row));
  }
  out.findings.insert(out.findings.end(), folder_findings.begin(), folder_findings.end());
  if (cache) {
    cache->folder_findings = std::move(folder_findings);
    cache->unread = out.unread;
    ++cache->generation;
    cache->dir_mtime = dir.modification_time();
    if (every_file_cached) {
      snapshot.listing = std::move(listing);
      snapshot.names = std::move(names);
      cache->snapshot = std::move(snapshot);
    } else {
      cache->snapshot.reset();
    }
  }
  return out;
}

TableLoad load_table_locked(const std::string& folder, TableCache* cache) {
  if (!cache) {
    Schema schema = load_schema(folder);
    LoadedRecords records = load_md_files(folder, schema, nullptr);
    return TableLoad{std::move(schema), std::move(records.rows), std::move(records.findings), records.records,
                     records.unread};
  }
  // Taken before the reads, so a change racing them shows as a difference at the next load.
  std::optional<FileTime> schema_time = modification_time(join_path(folder, SCHEMA_FILE));
  std::optional<FileTime> checksums_time = modification_time(join_path(folder, CHECKSUMS_FILE));
  if (!schema_time || schema_time != cache->schema_time || checksums_time != cache->checksums_time)
    cache->clear();
  Schema schema = load_schema(folder);
  LoadedRecords records = load_md_files(folder, schema, cache);
  cache->schema_time = schema_time;
  cache->checksums_time = checksums_time;
  return TableLoad{std::move(schema), std::move(records.rows), std::move(records.findings), records.records,
                   records.unread};
}

size_t LeftOut::count() const {
  // Findings come grouped by file, in file order.
  size_t n = 0;
  const std::string* last = nullptr;
  for (const ValidationError& f : findings) {
    if (f.error_type == ErrorType::UnreadSubfolder || (last && *last == f.file_path)) continue;
    last = &f.file_path;
    ++n;
  }
  return n;
}

std::string LeftOut::message() const {
  std::vector<std::string> parts;
  if (size_t n = count())
    parts.push_back(fmt::format("{} of {} records in {} {} findings and {} not in the result", n, records,
                                table, n == 1 ? "has" : "have", n == 1 ? "is" : "are"));
  if (unread)
    parts.push_back(
        fmt::format("{} record(s) in subfolders of {} are not read ('recursive: true' in its {} "
                    "reads them)",
                    unread, table, SCHEMA_FILE));
  return join(parts, "; ");
}

LeftOut left_out_of(const std::string& folder, const TableLoad& load) {
  return LeftOut{load.schema.table, folder, load.records, load.findings, load.unread};
}

TableLoad load_table(const std::string& folder) {
  return read_unchanged(folder, [&] { return load_table_locked(folder, nullptr); });
}

TableLoad load_table_cached(const std::string& folder, TableCache& cache) {
  return read_unchanged(folder, [&] { return load_table_locked(folder, &cache); });
}

}  // namespace vesk
