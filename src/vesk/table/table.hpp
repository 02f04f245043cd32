// The handle of one table folder: reads through its row cache, and every record write (insert, update,
// delete, bulk and schema evolution) under the table lock, journaled where it spans several files.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vesk/table/loader.hpp"
#include "vesk/format/model.hpp"
#include "vesk/format/schema.hpp"

namespace vesk {

// The handle of one table folder: reads through a row cache, writes records under the table lock, and
// runs single-table SQL. Construction replays a left-over journal, then loads the schema.
class Table {
 public:
  explicit Table(std::string folder);

  const std::string& folder() const { return folder_; }
  const Schema& schema() const { return schema_; }

  std::pair<std::vector<Row>, std::vector<ValidationError>> load();
  std::vector<ValidationError> validate();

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

  std::vector<std::string> data_files() const;

  // Schema evolution over every record and the schema, as one journaled unit; the number of records changed.
  size_t rename_field(const std::string& old_name, const std::string& new_name);
  size_t drop_field(const std::string& name);
  size_t merge_fields(const std::vector<std::string>& sources, const std::string& into);

 private:
  std::string record_path(const std::string& name) const;
  void clear_cache();
  void after_valid_write(const std::string& path, std::string_view content);
  // The caller holds the table lock.
  std::string update_no_lock(const std::string& filename, const Row& fields,
                             const std::optional<std::string>& body);
  std::string delete_no_lock(const std::string& filename);
  // A record body with its H1 line rewritten when `fields` sets the title column "h1".
  std::string retitled(std::string body, const Row& fields) const;
  // Under "write: preserve": `previous` with only the lines of the changed keys, the body and the H1
  // edited, when that reads back to the values of `intended`; none sends the caller to the engine's layout.
  std::optional<std::string> preserved_content(const std::string& previous, const Row& intended,
                                               const Row& fields,
                                               const std::optional<std::string>& body) const;
  template <class Step>
  size_t evolve(const std::string& operation, const Step& steps);

  std::string folder_;
  Schema schema_;
  std::mutex cache_mutex_;
  TableCache cache_;
};

// A record name given by a caller: it must name a file directly inside the table folder (no "/", "\",
// NUL, "." or ".."). Returns the name with ".md" appended when missing; throws an Other error otherwise.
std::string checked_record_name(const std::string& name);

}  // namespace vesk
