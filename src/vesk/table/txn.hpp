// Crash safety of a table folder: the table lock, the journal that announces every step of a change before
// it is made, and recovery that undoes a change left half-done.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {

inline constexpr const char* LOCK_FILE = ".vesk_lock";
inline constexpr const char* JOURNAL_FILE = ".vesk_journal";
inline constexpr const char* CORRUPT_JOURNAL_FILE = ".vesk_journal.corrupt";

// The exclusive lock of a table folder, on its `.vesk_lock`, held while the value lives. The lock belongs
// to the open file description, not to the process, so a second acquisition blocks even in the thread that
// holds the first: code that holds the lock calls the `_no_lock` variants.
class TableLock {
 public:
  // Waits as long as needed. Throws an Io error when the lock file cannot be opened or locked.
  static TableLock acquire(const std::string& folder);
  // Takes the lock only when it is free right now.
  static std::optional<TableLock> try_acquire(const std::string& folder);

  TableLock(TableLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  TableLock& operator=(TableLock&& other) noexcept;
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  ~TableLock();

 private:
  explicit TableLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// One announced step of a change: the file's path (absolute) and, for "modify" and "delete", its complete
// previous content.
struct JournalEntry {
  std::string action;  // "create", "modify" or "delete"
  std::string path;
  std::optional<std::string> backup;

  static JournalEntry modify(std::string path, std::string backup) {
    return {"modify", std::move(path), std::move(backup)};
  }
  static JournalEntry create(std::string path) { return {"create", std::move(path), std::nullopt}; }
  static JournalEntry remove(std::string path, std::string backup) {
    return {"delete", std::move(path), std::move(backup)};
  }
};

// The write-ahead record of a change in progress, kept in the table folder's `.vesk_journal`.
struct Journal {
  int64_t version = 1;
  std::string operation;
  std::string started_at;  // UTC, RFC 3339
  std::vector<JournalEntry> entries;
  // A change over several tables keeps one journal per table; this file, in the folder above the table,
  // exists once the change has completed everywhere, so recovery keeps the change instead of undoing it.
  std::optional<std::string> commit_marker;

  // Compact JSON with the keys in their fixed order.
  std::string to_json() const;
  // Throws an Other error naming what is wrong (malformed JSON, a missing or mistyped key).
  static Journal from_json(std::string_view text);
};

// A journaled change of one table. It takes no lock (the caller holds the table's) and does nothing when
// dropped: an abandoned transaction leaves its journal for the next recovery to undo.
class TableTransaction {
 public:
  // Writes the journal, still without entries, before returning. Throws the write's Io error.
  TableTransaction(const std::string& folder, std::string operation);

  // Each announces one step before the caller touches the file, and rewrites the journal.
  void backup(const std::string& path);
  void record_create(const std::string& path);
  void record_delete(const std::string& path, std::string content);

  // Announces a "modify" step for every path with a single journal write. A change over many files
  // announces them all this way before touching any: one write per step would rewrite an ever longer
  // journal, a quadratic amount of data. Nothing is recorded when a file cannot be read.
  void backup_all(const std::vector<std::string>& paths);
  // Announces prepared steps with a single journal write. Paths are stored absolute, so that recovery does
  // not depend on the working directory; a path outside the table folder is refused (an Other error), since
  // recovery would not restore it.
  void announce(std::vector<JournalEntry> entries);

  // Names the file whose existence marks the whole change complete; written with the next flush.
  void set_commit_marker(std::string path) { journal_.commit_marker = std::move(path); }

  // Writes the whole journal through `atomic_write`: a crash leaves the previous or the new one.
  void flush();
  // Deletes the journal file.
  void commit() noexcept;
  // Undoes the announced steps, newest first; the journal file stays.
  void rollback() noexcept;
  // Gives up a failed change at once: rolls back, then deletes the journal. A journal left behind would be
  // replayed at the next open, over whatever the caller writes in the meantime.
  void abort() noexcept;

  const Journal& journal() const { return journal_; }
  const std::string& journal_path() const { return journal_path_; }

 private:
  std::string folder_;  // absolute
  std::string journal_path_;
  Journal journal_;
};

// Undoes a journal's steps, newest first: backups are written back, created files removed. Steps whose path
// lies outside `folder` are skipped, so a journal that came from elsewhere cannot write outside the table.
// Individual failures are skipped.
void replay_journal(const Journal& journal, const std::string& folder);

// Replays and removes a left-over journal, then deletes stale "*.vesk_tmp" files. True when a journal was
// found. A journal that cannot be read or parsed is renamed to `.vesk_journal.corrupt` and reported as a
// JournalRecovery error; the record files stay untouched.
bool recover_journal(const std::string& folder);

// Deletes every entry of the folder whose name ends in ".vesk_tmp"; ignores every failure.
void cleanup_tmp_files(const std::string& folder);

// Applies one change to every record file of a table and then to its schema file, as one unit: everything
// is announced in a single journal write, the steps run, and the first failure rolls every file back
// before it is rethrown. `file_step` says whether it changed the file; the result is the number of changed
// files. The caller holds the table lock.
size_t with_multi_file_txn(const std::string& folder, const std::string& operation,
                           const std::function<bool(const std::string& path)>& file_step,
                           const std::function<void(const std::string& schema_path)>& schema_step);

}  // namespace vesk
