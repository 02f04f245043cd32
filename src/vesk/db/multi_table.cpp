/*
 * Groups per-table transactions into one change over a database. Every table transaction announced
 * through it shares one marker file in the database folder, whose name is a prefix and 16 hex
 * digits. commit writes the marker before committing any table and removes it only when every
 * table committed. lock_database takes the database lock and then each table lock, recovers
 * journals and clears leftover temporary files and markers. database_needs_recovery looks for the
 * files such an interrupted change leaves behind.
 */
#include "vesk/db/multi_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "vesk/db/database_load.hpp"
#include "vesk/util/error.hpp"
#include "vesk/util/fs.hpp"

namespace vesk {

namespace {

uint64_t random_token() {
  std::random_device rd;
  // Two 32-bit draws are joined into 64 bits, which the constructor prints as exactly 16 hex
  // digits.
  return (static_cast<uint64_t>(rd()) << 32) | rd();
}

bool is_commit_marker_name(std::string_view name) {
  if (!name.starts_with(COMMIT_MARKER_PREFIX)) return false;
  std::string_view token = name.substr(std::string_view(COMMIT_MARKER_PREFIX).size());
  // Only the exact form the constructor creates counts as a marker: lowercase hex and a length of
  // 16, so other files sharing the prefix are left alone.
  return token.size() == 16 && token.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

DatabaseLocks lock_database(const std::string& database_folder) {
  DatabaseLocks locks;
  locks.database = lock_for_writing(database_folder);
  std::vector<std::string> folders = table_folders(database_folder);
  for (const auto& folder : folders) locks.tables.push_back(TableLock::acquire(folder));
  // Recovery runs only once every table lock is held, and markers are deleted only after every
  // journal was recovered.
  for (const auto& folder : folders) recover_journal_locked(folder);
  cleanup_tmp_files(database_folder);
  for (const auto& name : list_dir(database_folder))
    if (is_commit_marker_name(name)) remove_file(join_path(database_folder, name), true);
  return locks;
}

bool database_needs_recovery(const std::string& database_folder) {
  std::vector<std::string> names;
  try {
    names = list_dir(database_folder);
  } catch (const Error&) {
    return false;  // an unlistable folder is for the load to report
  }
  for (const auto& name : names)
    if (name == JOURNAL_FILE || is_commit_marker_name(name) || is_engine_temp_name(name)) return true;
  std::vector<std::string> folders = table_folders(database_folder);
  return std::any_of(folders.begin(), folders.end(), [](const std::string& f) { return needs_recovery(f); });
}

MultiTableChange::MultiTableChange(const std::string& database_folder, std::string operation)
    : marker_(join_path(absolute_path(database_folder),
                        fmt::format("{}{:016x}", COMMIT_MARKER_PREFIX, random_token()))),
      operation_(std::move(operation)) {}

void MultiTableChange::announce(const std::string& table_folder, std::vector<JournalEntry> entries) {
  auto it = txns_.find(table_folder);
  if (it == txns_.end()) {
    // A table folder gets its transaction on first announce, bound to the shared marker; later
    // announces for that folder add to it.
    it = txns_.try_emplace(table_folder, table_folder, operation_).first;
    it->second.set_commit_marker(marker_);
  }
  it->second.announce(std::move(entries));
}

void MultiTableChange::commit() {
  // The marker exists before any table commits.
  atomic_write(marker_, "");
  bool all_committed = true;
  for (auto& [folder, txn] : txns_) {
    try {
      // A failing table does not stop the others from committing.
      txn.commit();
    } catch (const Error&) {
      all_committed = false;
    }
  }
  txns_.clear();
  // After a failure the marker stays on disk for the next lock_database to find.
  if (!all_committed) return;
  try {
    remove_file(marker_, true);
  } catch (const Error&) {
    // A stale marker is removed by the next change that locks the database.
  }
}

// Errors are ignored here, since the function is noexcept: ::remove's result is not checked.
void MultiTableChange::abort() noexcept {
  for (auto& [folder, txn] : txns_) txn.abort();
  txns_.clear();
  ::remove(marker_.c_str());
}

}  // namespace vesk
