// Changes over several folders of a database as one unit: the locks they hold, in one order, and the
// journals (one per table, with a shared commit marker) that undo or keep the whole change after a crash.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vesk/table/txn.hpp"

namespace vesk {

// The locks a change over several tables of a database holds: the database folder's own (first), then
// every table folder's, in folder-name order, the one order every such writer takes them in, so two never
// wait on each other. Once all are held, a journal in the database folder and each table's left-over
// journal are recovered, and the engine's temporary files and commit markers left in the database folder
// by a killed process are removed (no journal can refer to a marker any more).
struct DatabaseLocks {
  std::optional<TableLock> database;
  std::vector<TableLock> tables;
};
DatabaseLocks lock_database(const std::string& database_folder);

// Whether a dead writer left anything in the database for `lock_database` to settle: a journal, a commit
// marker or a temporary file in the database folder, or a table folder that `needs_recovery`.
bool database_needs_recovery(const std::string& database_folder);

// One change over the tables of a database. Each table gets its own journal, so that opening any one table
// recovers its part; a marker file in the database folder, written once every table is changed, tells
// those recoveries to keep the change rather than undo it. The caller holds every touched table's lock.
class MultiTableChange {
 public:
  MultiTableChange(const std::string& database_folder, std::string operation);

  // Announces steps in the journal of the table folder (created at its first announcement).
  void announce(const std::string& table_folder, std::vector<JournalEntry> entries);
  // Writes the marker (the commit point), deletes the journals, then the marker. Throws when the marker
  // cannot be written (the change is then still undone by `abort`). A journal that cannot be deleted keeps
  // the marker alive, so that its recovery keeps the change too.
  void commit();
  // Rolls every table back and drops the journals.
  void abort() noexcept;

 private:
  std::string marker_;
  std::string operation_;
  std::map<std::string, TableTransaction> txns_;
};

// Runs `change` on a MultiTableChange and commits it; the first failure aborts it and is rethrown.
template <class Change>
void run_multi_table_change(const std::string& database_folder, std::string operation, const Change& change) {
  MultiTableChange txn(database_folder, std::move(operation));
  try {
    change(txn);
    txn.commit();
  } catch (...) {
    txn.abort();
    throw;
  }
}

}  // namespace vesk
