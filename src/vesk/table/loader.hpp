// A table folder read into rows: records parsed and validated in parallel, gathered in file order, compared
// with the checksums, and kept per file in a cache so that a later load reads only the files that changed.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/format/model.hpp"
#include "vesk/format/record_parser.hpp"
#include "vesk/format/schema.hpp"
#include "vesk/table/checksums.hpp"
#include "vesk/table/table_watch.hpp"
#include "vesk/util/fs.hpp"

namespace vesk {

// The column that marks a row whose file differs from what the checksum file lists for it.
inline constexpr const char* MODIFIED_EXTERNALLY = "_modified_externally";

// The columns a reader of a load's rows reads, lower-cased; none: every column. Rows taken from the disk
// cache are decoded only in these columns (and "path"), which is most of what a narrow query costs there.
using Projection = std::optional<std::set<std::string>>;

// Whether rows decoded in `held` hold every column of `wanted`.
bool covers(const Projection& held, const Projection& wanted);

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
  // The only columns the rows hold besides "path" (see Projection); none: every column. A caller that
  // reads a name outside them must load again with it.
  Projection columns = std::nullopt;
};

// The records of one table that a load read but left out of its rows because they have findings: what a
// query over the table does not see, so that it can say so instead of answering from part of the table.
struct LeftOut {
  std::string table;
  std::string folder;
  size_t records = 0;                     // every record file the load read
  std::vector<ValidationError> findings;  // the findings of the records left out, in file order
  size_t unread = 0;                      // records in subfolders the table does not read
  bool change = false;  // left out of an UPDATE's or DELETE's match rather than of a query's result

  // How many records were left out: the files the findings name.
  size_t count() const;
  bool empty() const { return count() == 0 && unread == 0; }
  // "8 of 20 records in notes have findings and are not in the result" (for a change: "... and were not
  // considered by this change"), and what subfolders hold unread.
  std::string message() const;
};

// What the load of the table in `folder` left out.
LeftOut left_out_of(const std::string& folder, const TableLoad& load);

// A folder's schema, parsed again only when `_vesk.md` changed (a stat while it stays the same).
struct WatchedSchema {
  WatchedFile file;
  std::optional<Schema> schema;  // none before the first refresh and after one that failed
  // Brings `schema` up to date with the file; true when it was parsed again. Throws what load_schema
  // throws, and again at every later call until the file is mended.
  bool refresh(const std::string& folder);
};

// A row's cells as a disk cache file keeps them (disk_cache.hpp), in the bytes read from that file.
class DiskImage;
struct EncodedRow {
  std::shared_ptr<const DiskImage> image;  // keeps the bytes
  uint32_t shape = 0;                      // the shape of the image the cells follow
  std::string_view cells;
};

// What a long-lived table object remembers between loads, so that a load reads only the record files
// that changed: for each record file the row or the findings it gave and its FileTime when read, and the
// schema and the checksums as last read. Guarded by its owner; writes need not clear it, since every load
// compares each file's time with the entry's.
struct TableCache {
  struct Entry {
    std::string name;              // as the load names it: relative to the folder, in file order
    std::optional<FileTime> time;  // when read; none when the file could not be read (read at every load)
    bool settled = false;          // the time was a tick old when read (time_settled): else read again
    std::optional<Row> row;        // none when the file has findings
    std::vector<ValidationError> findings;
    std::optional<std::string> hash;  // content_hash of the bytes the row came from, when checksums existed
    bool marked = false;              // the row carries MODIFIED_EXTERNALLY
    // Set while `row` holds only the columns of the cache's projection: the row's cells as the disk cache
    // keeps them, so that a wider projection decodes them again and a save writes them back unchanged.
    std::optional<EncodedRow> encoded;
  };
  std::vector<Entry> records;     // every record file of the last load, in file order
  std::vector<DirEntry> listing;  // the folder's listing at the last load (unused for recursive tables)

  // The rows are typed by the schema and marked by the checksums: a changed schema drops every entry,
  // changed checksums re-mark the rows from their hashes.
  WatchedSchema schema;
  WatchedFile checksums_file;
  std::optional<ChecksumFile> checksums;

  // Moves on whenever a load finds some row, finding or the schema changed, so an owner of results derived
  // from the rows knows when to derive them again. Never reset.
  uint64_t generation = 0;
  // The record files the last load read (parsed), for those who watch the cache at work.
  size_t files_read = 0;
  // The change notifications of the folder: a quiet load neither lists the folder nor stats its files.
  TableWatch watch;
  // Whether the last load was quiet (for the same watchers).
  bool last_quiet = false;
  // The entries a quiet load still looks at, by position in `records` (see TableWatch::must_stat).
  std::vector<size_t> doubtful;
  // The findings about the folder itself at the last load (subfolders left unread): they move the
  // generation on too.
  std::vector<ValidationError> folder_findings;
  // The last result handed out by load_table_shared and the generation it was gathered at: while the
  // generation stays, loads hand it out again instead of copying every row.
  std::shared_ptr<const TableLoad> shared;
  uint64_t shared_generation = 0;

  // The cache folder that keeps the entries between processes (disk_cache.hpp); empty for none. The first
  // load takes the entries saved there; a load saves them when enough of them are new to it.
  std::string disk_dir;
  bool disk_taken = false;   // the first load has looked there
  size_t disk_unsaved = 0;   // files read since the entries were last taken or saved
  // Set by a writer that loads under the table lock: the save is left to a later load, so that the lock
  // is not held while the cache file is written.
  bool hold_saves = false;
  // The columns the entries with an `encoded` row hold (none: there are no such entries).
  Projection projection;

  // Forgets every file read: the next load reads them all (or takes them from the cache folder again).
  void clear() {
    uint64_t kept = generation + 1;
    std::string dir = std::move(disk_dir);
    TableWatch watching = std::move(watch);
    bool held = hold_saves;
    *this = TableCache{};
    generation = kept;
    hold_saves = held;
    disk_dir = std::move(dir);
    watch = std::move(watching);
    watch.disarm();
  }
};

// The row of a parsed record: "path", then the frontmatter entries typed by the schema, then the sections.
// A later key replaces an earlier one in place. Never fails.
Row to_row(const ParsedFile& parsed, const Schema& schema);
Row to_row(ParsedFile&& parsed, const Schema& schema);

// Parses and validates every record file of the folder (in parallel) and builds the rows of the valid
// ones. With a cache, only the files that are new or whose time changed (or was not settled) are read, and
// the result is the one a load without it gives. Per-file problems are findings; only an unlistable folder
// is an error (Io).
// With `gather` false, the rows and the records' findings are left in the cache (the result holds the
// counts and the findings about the folder itself).
// With `columns`, rows taken from the disk cache may hold only those columns (TableCache::projection);
// rows held in fewer are decoded again first.
LoadedRecords load_md_files(const std::string& folder, const Schema& schema, TableCache* cache,
                            bool gather = true, const Projection& columns = std::nullopt);

// The schema (its errors pass through as they are), rows and findings of a table folder. Both read under
// the table's shared lock after recovering a dead writer's journal (`read_unchanged`), so they never
// return a half-done change; the caller holds no lock of the folder.
TableLoad load_table(const std::string& folder);
TableLoad load_table_cached(const std::string& folder, TableCache& cache);
// The same for a caller that holds the table lock.
TableLoad load_table_locked(const std::string& folder, TableCache* cache);
// load_table_cached for readers that only read the result: the very result of the last load while the
// cache's generation did not move (no row is copied), else a new one. With `columns`, the rows may hold
// only those columns (TableLoad::columns).
std::shared_ptr<const TableLoad> load_table_shared(const std::string& folder, TableCache& cache,
                                                   const Projection& columns = std::nullopt);
// The same for a caller that holds the table lock.
std::shared_ptr<const TableLoad> load_table_locked_shared(const std::string& folder, TableCache& cache,
                                                          const Projection& columns = std::nullopt);

}  // namespace vesk
