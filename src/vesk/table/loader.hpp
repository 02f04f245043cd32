// A table folder read into rows: records parsed and validated in parallel, gathered in file order, compared
// with the checksums, and answered from a cache while nothing changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vesk/format/model.hpp"
#include "vesk/format/record_parser.hpp"
#include "vesk/format/schema.hpp"
#include "vesk/util/fs.hpp"

namespace vesk {

// The column that marks a row whose file differs from what the checksum file lists for it.
inline constexpr const char* MODIFIED_EXTERNALLY = "_modified_externally";

// The rows of a folder's valid records and the findings about the others, both in file-name order.
struct LoadedRecords {
  std::vector<Row> rows;
  std::vector<ValidationError> findings;
  size_t records = 0;  // the record files read, rows or not
  size_t unread = 0;   // the record files in subfolders the table does not read
};

// A loaded table folder.
struct TableLoad {
  Schema schema;
  std::vector<Row> rows;
  std::vector<ValidationError> findings;
  size_t records = 0;  // the record files read, rows or not
  size_t unread = 0;   // the record files in subfolders the table does not read
};

// The records of one table that a load read but left out of its rows because they have findings: what a
// query over the table does not see, so that it can say so instead of answering from part of the table.
struct LeftOut {
  std::string table;
  std::string folder;
  size_t records = 0;                     // every record file the load read
  std::vector<ValidationError> findings;  // the findings of the records left out, in file order
  size_t unread = 0;                      // records in subfolders the table does not read

  // How many records were left out: the files the findings name.
  size_t count() const;
  bool empty() const { return count() == 0 && unread == 0; }
  // "8 of 20 records in notes have findings and are not in the result", and what subfolders hold unread.
  std::string message() const;
};

// What the load of the table in `folder` left out.
LeftOut left_out_of(const std::string& folder, const TableLoad& load);

// What a long-lived table object remembers between loads so that an unchanged folder is not read again.
// Guarded by its owner; loading never drops entries, the owner clears the whole cache after a write.
struct TableCache {
  struct Entry {
    Row row;
    FileTime mtime;
  };
  // Lookups by string_view, without building a key string per file.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // By file name as the folder lists it: the row last built from the file and the file's time when read.
  std::unordered_map<std::string, Entry, NameHash, std::equal_to<>> entries;
  // The folder's time at the end of the last full load.
  std::optional<FileTime> dir_mtime;

  // The last full load in which every record file gave a row: the folder's entry names in listing order,
  // and the record files in sorted order with what `entries` got for them. While the folder lists exactly
  // these names, an unchanged load needs neither sorting nor lookups, only each file's time.
  struct Snapshot {
    std::vector<DirEntry> listing;
    std::vector<std::string> names;
    std::vector<Entry> records;
  };
  std::optional<Snapshot> snapshot;

  // The findings about the folder itself (subfolders it does not read) at the last full load, repeated
  // by loads answered from the cache.
  std::vector<ValidationError> folder_findings;
  size_t unread = 0;

  // The schema and checksum files as they were when the rows were built: rows are typed by the schema and
  // marked by the checksums, so an edit to either (even in place, which leaves the folder's time alone)
  // makes every cached row stale.
  std::optional<FileTime> schema_time;
  std::optional<FileTime> checksums_time;
  // Counts the loads that read record files; unchanged while loads are answered from the cache, so an owner
  // of results derived from the rows knows when to derive them again. Never reset.
  uint64_t generation = 0;

  void clear() {
    entries.clear();
    dir_mtime.reset();
    snapshot.reset();
    folder_findings.clear();
    unread = 0;
    schema_time.reset();
    checksums_time.reset();
  }
};

// The row of a parsed record: "path", then the frontmatter entries typed by the schema, then the sections.
// A later key replaces an earlier one in place. Never fails.
Row to_row(const ParsedFile& parsed, const Schema& schema);
Row to_row(ParsedFile&& parsed, const Schema& schema);

// Parses and validates every record file of the folder (in parallel) and builds the rows of the valid
// ones. With a cache, an unchanged folder is answered from it without opening a record file, and a full
// load refreshes it. Per-file problems are findings; only an unlistable folder is an error (Io).
LoadedRecords load_md_files(const std::string& folder, const Schema& schema, TableCache* cache);

// The schema (its errors pass through as they are), rows and findings of a table folder. Both read under
// the table's shared lock after recovering a dead writer's journal (`read_unchanged`), so they never
// return a half-done change; the caller holds no lock of the folder.
TableLoad load_table(const std::string& folder);
TableLoad load_table_cached(const std::string& folder, TableCache& cache);
// The same for a caller that holds the table lock.
TableLoad load_table_locked(const std::string& folder, TableCache* cache);

}  // namespace vesk
