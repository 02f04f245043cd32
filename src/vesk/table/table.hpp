// One table folder as a handle: cached reads, and every write under the table lock (single records, and
// journaled changes over many records that match, read and write under one lock hold).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vesk/table/loader.hpp"
#include "vesk/format/migrate.hpp"
#include "vesk/format/model.hpp"
#include "vesk/format/preserve.hpp"
#include "vesk/format/schema.hpp"

namespace vesk {

// Picks the record files to change from the rows of a table, read under its lock.
using RowMatcher = std::function<std::vector<std::string>(const std::vector<Row>& rows)>;

// The handle of one table folder: reads through a row cache, writes records under the table lock, and
// runs single-table SQL. Construction recovers a left-over journal under the table lock (waiting for a
// live writer to finish first), then loads the schema. Loads never see a writer's half-done change.
class Table {
 public:
  explicit Table(std::string folder);
  // For a caller that holds the table lock and has recovered the folder's journal under it: the schema is
  // read without taking the lock again.
  struct Recovered {};
  Table(std::string folder, Recovered);

  const std::string& folder() const { return folder_; }
  const Schema& schema() const { return schema_; }
  // Where the row cache is also kept between processes (disk_cache.hpp); empty: in memory only, the
  // default.
  void set_cache_dir(std::string dir);

  // Reads the schema again when `_vesk.md` changed since it was read (a field renamed through another
  // handle), so that a long-lived handle never works from a stale schema. True when it was reloaded.
  bool reload_schema_if_changed();

  std::pair<std::vector<Row>, std::vector<ValidationError>> load();
  // The same for readers that only read: the load of the last call again while the folder did not change
  // (no row is copied; see load_table_shared). With `columns`, the rows may hold only those (see
  // TableLoad::columns).
  std::shared_ptr<const TableLoad> load_shared(const Projection& columns = std::nullopt);
  std::vector<ValidationError> validate();
  // What the last load left out: a query's through this handle, or an UPDATE's or DELETE's match (marked as
  // a change); nothing before the first.
  LeftOut left_out();

  // Each returns the full path of the record written or deleted. File names name a record directly in the
  // folder; ".md" is appended when missing.
  std::string insert(const Row& data, const std::optional<std::string>& body,
                     const std::optional<std::string>& filename, bool replace);
  std::string update(const std::string& filename, const Row& fields, const std::optional<std::string>& body);
  std::string delete_record(const std::string& filename);
  // Deletes known records as one journaled change: "DELETE {n}".
  std::string exec_delete_matched(const std::vector<std::string>& names);

  // Updates known records with the same fields as one journaled change: "UPDATE {n}".
  std::string update_matched(const std::vector<std::string>& names, const Row& fields);
  // Updates the named records with the same fields, all or none, as one journaled change; the paths
  // written. A failure names the file: "{name}: {error}" (an Other error).
  std::vector<std::string> update_many(const std::vector<std::string>& names, const Row& fields);

  // Loads the rows, lets `match` pick the files and changes them, all under one hold of the table lock, so
  // no other writer's change can fall between the match and the write. Both return the records changed.
  std::vector<std::string> update_where(const RowMatcher& match, const Row& fields);
  std::vector<std::string> delete_where(const RowMatcher& match);

  std::vector<std::string> data_files() const;

  // Schema evolution over every record and the schema, as one journaled unit; the number of records changed.
  size_t rename_field(const std::string& old_name, const std::string& new_name);
  size_t drop_field(const std::string& name);
  size_t merge_fields(const std::vector<std::string>& sources, const std::string& into);

 private:
  std::string record_path(const std::string& name) const;
  // The new text of the record `name` at `path` with `fields` (and `body`) applied to its `previous` text,
  // judged as it would read back (`check_record`); throws what the update would. Writes nothing; safe to
  // call from several threads.
  std::string updated_text(const std::string& name, const std::string& path, const std::string& previous,
                           const Row& fields, const std::optional<std::string>& body) const;
  std::vector<Row> load_no_lock();
  // With `name_failures`, an error is prefixed with the name of the file it concerns.
  void update_matched_no_lock(const std::vector<std::string>& names, const Row& fields, bool name_failures);
  void delete_matched_no_lock(const std::vector<std::string>& names);
  // A record body with its H1 line rewritten when `fields` sets the title column "h1".
  std::string retitled(std::string body, const Row& fields) const;
  // Under "write: preserve": `previous` with only the lines of the changed keys, the body and the H1
  // edited (a record without frontmatter gets a block of the keys set). Throws, naming the record, when the
  // block cannot be edited line by line.
  std::string preserved_content(const std::string& name, const std::string& previous,
                                const std::vector<FrontmatterChange>& changes, const Row& fields,
                                const std::optional<std::string>& body) const;
  size_t evolve(const std::string& operation, const MigrationSteps& steps);

  std::string folder_;
  Schema schema_;
  WatchedSchema schema_file_;  // `_vesk.md` as `schema_` was read from it
  std::mutex cache_mutex_;
  TableCache cache_;
  LeftOut left_out_;  // guarded by cache_mutex_
};

// A record name given by a caller: it must name a file directly inside the table folder (no "/", "\",
// NUL, "." or ".."), or, with `subfolders`, a path below it through folders a table reads (no empty, "..",
// hidden or "node_modules" step). Returns the name with ".md" appended when missing; throws an Other
// error otherwise.
std::string checked_record_name(const std::string& name, bool subfolders = false);

}  // namespace vesk
