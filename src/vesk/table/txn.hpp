// The table lock, the journal of a multi-file change and its recovery: who may change a table folder when,
// and how a change interrupted by a crash is undone (or, past its commit, kept) at the next open.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vesk/util/fs.hpp"

namespace vesk {

inline constexpr const char* LOCK_FILE = ".vesk_lock";
inline constexpr const char* JOURNAL_FILE = ".vesk_journal";
inline constexpr const char* CORRUPT_JOURNAL_FILE = ".vesk_journal.corrupt";
// The name start of a cascade's commit marker, in the database folder beside the table folders.
inline constexpr const char* COMMIT_MARKER_PREFIX = ".vesk_commit_";

// The exclusive lock of a table folder, on its `.vesk_lock`, held while the value lives. The lock belongs
// to the open file description, not to the process, so a second acquisition blocks even in the thread that
// holds the first: code that holds the lock calls the `_no_lock` variants. A wait for a lock that the same
// caller (`lock_wait().owner`) holds through another object would never end and is refused with an Io
// error instead. Every wait polls: the caller's cancellation flag ends it ("Interrupted"), and so does the
// caller's timeout (an Io error naming the folder).
class TableLock {
 public:
  // Waits as long as the caller's policy allows. Throws an Io error when the lock file cannot be opened or
  // locked, or the wait ends.
  static TableLock acquire(const std::string& folder);
  // Takes the lock only when it is free right now.
  static std::optional<TableLock> try_acquire(const std::string& folder);
  // The lock shared with other readers, waiting for a writer that holds it. None when the folder has no
  // lock file (no writer ever ran there) or it cannot be opened (a read-only folder): nothing to wait for.
  static std::optional<TableLock> acquire_shared(const std::string& folder);

  TableLock(TableLock&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), key_(other.key_), owner_(other.owner_), exclusive_(other.exclusive_) {}
  TableLock& operator=(TableLock&& other) noexcept;
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  ~TableLock();

 private:
  TableLock(int fd, bool exclusive);
  void release() noexcept;
  int fd_ = -1;
  std::pair<dev_t, ino_t> key_{};
  uint64_t owner_ = 0;
  bool exclusive_ = true;
};

// One announced step of a change: the file's path (relative to the table folder once announced; an absolute
// path inside the folder, as older journals hold, is read too) and, for "modify" and "delete", its complete
// previous content.
struct JournalEntry {
  std::string action;  // "create", "modify", "delete" or "rename"
  std::string path;
  std::optional<std::string> backup;

  static JournalEntry modify(std::string path, std::string backup) {
    return {"modify", std::move(path), std::move(backup)};
  }
  static JournalEntry create(std::string path) { return {"create", std::move(path), std::nullopt}; }
  static JournalEntry remove(std::string path, std::string backup) {
    return {"delete", std::move(path), std::move(backup)};
  }
  // A file or folder renamed from `from` to `path`; undone by renaming it back. `from` is kept in the
  // backup slot, as a path like `path`.
  static JournalEntry rename(std::string path, std::string from) {
    return {"rename", std::move(path), std::move(from)};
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
  // Written as a bare file name (older journals hold an absolute path).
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
  // Announces prepared steps with a single journal write. Paths are stored relative to the table folder,
  // so that recovery depends neither on the working directory nor on where the folder has moved since; a
  // path outside the table folder is refused (an Other error), since recovery would not restore it.
  void announce(std::vector<JournalEntry> entries);

  // Names the file (in the folder above the table) whose existence marks the whole change complete;
  // written with the next flush.
  void set_commit_marker(const std::string& path) { journal_.commit_marker = file_name_of(path); }

  // Writes the whole journal through `atomic_write`: a crash leaves the previous or the new one.
  void flush();
  // Makes the change final: deletes the journal and syncs the folder. When the journal cannot be deleted
  // it is emptied in place (an empty journal is a committed one, which recovery drops without replaying);
  // when that fails too, the Io error is thrown and the change must be counted as failed.
  void commit();
  // Undoes the announced steps, newest first, then empties the journal's entries (the file stays), so a
  // later recovery cannot write the old contents over what happens afterwards.
  void rollback() noexcept;
  // Gives up a failed change at once: rolls back, then deletes the journal. A journal left behind would be
  // replayed at the next open, over whatever the caller writes in the meantime.
  void abort() noexcept;

  const Journal& journal() const { return journal_; }
  const std::string& journal_path() const { return journal_path_; }

 private:
  static std::string file_name_of(const std::string& path);

  std::string folder_;  // absolute
  std::string journal_path_;
  Journal journal_;
};

// The file a journal entry names inside `folder`, or none when it does not lie inside it.
std::optional<std::string> resolve_entry_path(const std::string& entry_path, const std::string& folder);

// Undoes a journal's steps, newest first: backups are written back, created files removed. Steps whose path
// does not resolve inside `folder` are skipped, so a journal that came from elsewhere cannot write outside
// the table. Individual failures are skipped.
void replay_journal(const Journal& journal, const std::string& folder);

// Takes the table lock (waiting for a live writer to finish, so its journal is never replayed under it),
// then recovers as `recover_journal_locked`. A folder whose lock cannot be taken (read-only) and that
// holds no journal has nothing to recover: false.
bool recover_journal(const std::string& folder);

// Replays and removes a left-over journal, then deletes the engine's stale temporary files. True when a
// journal was found. A journal that cannot be read or parsed, or that names a file outside the folder, is
// renamed to `.vesk_journal.corrupt` and reported as a JournalRecovery error; the record files stay
// untouched. An empty journal is a committed change: removed without replay. The caller holds the lock.
bool recover_journal_locked(const std::string& folder);

// The table lock of a writer: taken, then a journal left by a dead writer recovered, so that no change is
// made beside a journal whose later replay would write over it.
TableLock lock_for_writing(const std::string& folder);

// Whether `path` is a file that a table's (or a database's) lock guards: the folder holding it holds a
// schema or config file, or `path` is that file itself (a table folder being created).
bool is_in_table_folder(const std::string& path);

// Runs `write(target)`, a change of the one file `path`, the way every engine write runs: when the file lies
// in a table or database folder (`is_in_table_folder`), under that folder's write lock (waiting for a live
// writer, recovering a dead one's journal first), with `target` the file a symlink resolves to inside the
// folder (`write_target`: one pointing elsewhere is refused) and the record's checksum brought in step
// afterwards. A file elsewhere is no table's: `write(path)` just runs. Rethrows what `write` throws.
template <class Write>
auto write_in_table(const std::string& path, const Write& write) -> decltype(write(path));

// Deletes every entry of the folder named like the engine's temporary files (`is_engine_temp_name`);
// ignores every failure. The caller holds the lock, so no live writer's temporary file is touched.
void cleanup_tmp_files(const std::string& folder);

// Runs `read` so that it never sees a writer's half-done change: a journal left by a dead writer is
// recovered first, and the read runs under the shared lock, so a live writer finishes before it starts
// and none starts before it ends. A folder without a lock file is read as it is, and read again under the
// lock when a writer appeared meanwhile. The caller holds no lock of the folder.
template <class Read>
auto read_unchanged(const std::string& folder, const Read& read) -> decltype(read());

// Whether the folder holds a journal or its lock file; used by `read_unchanged`.
bool has_journal(const std::string& folder);
// Whether a dead writer left anything for recovery to settle: a journal or an engine temporary file.
bool needs_recovery(const std::string& folder);
bool has_lock_file(const std::string& folder);
// Recovery for a reader: failures to lock or write (a read-only folder) leave the journal for a writer.
void recover_for_reading(const std::string& folder);

template <class Read>
auto read_unchanged(const std::string& folder, const Read& read) -> decltype(read()) {
  bool recovered = false;
  while (true) {
    bool had_lock_file = has_lock_file(folder);
    std::optional<TableLock> shared = TableLock::acquire_shared(folder);
    if (!recovered && has_journal(folder)) {
      shared.reset();
      recover_for_reading(folder);
      recovered = true;
      continue;
    }
    auto result = read();
    // Without a lock file no writer has run; one that starts during the read creates it first.
    if (shared || had_lock_file || !has_lock_file(folder)) return result;
  }
}

// Applies one change to every record file of a table and then to its schema file, as one unit: everything
// is announced in a single journal write, every record's text is edited (on several threads: `record_edit`
// must be safe to call concurrently; it returns the new text, or none to leave the record alone), the
// changed records are written together (`atomic_write_many`) and their checksums brought in step, then the
// schema step runs. The first failure rolls every file back before it is rethrown. The result is the number
// of changed records. The caller holds the table lock.
size_t with_multi_file_txn(
    const std::string& folder, const std::string& operation,
    const std::function<std::optional<std::string>(std::string_view text)>& record_edit,
    const std::function<void(const std::string& schema_path)>& schema_step);

// The folder of `path` and the checksum step after a write there; used by `write_in_table`.
std::string folder_of_file(const std::string& path);
void sync_written_file(const std::string& path, const std::string& target);

template <class Write>
auto write_in_table(const std::string& path, const Write& write) -> decltype(write(path)) {
  if (!is_in_table_folder(path)) return write(path);
  TableLock lock = lock_for_writing(folder_of_file(path));
  std::string target = write_target(path, folder_of_file(path));
  if constexpr (std::is_void_v<decltype(write(path))>) {
    write(target);
    sync_written_file(path, target);
  } else {
    auto result = write(target);
    sync_written_file(path, target);
    return result;
  }
}

}  // namespace vesk
