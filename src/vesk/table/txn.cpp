#include "vesk/table/txn.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "vesk/util/error.hpp"
#include "vesk/table/checksums.hpp"
#include "vesk/table/record_files.hpp"
#include "vesk/format/record_parser.hpp"
#include "vesk/format/schema.hpp"
#include "vesk/util/cancel.hpp"
#include "vesk/util/datetime.hpp"
#include "vesk/util/fs.hpp"
#include "vesk/util/parallel.hpp"
#include "vesk/util/text.hpp"

namespace vesk {

namespace {

using Json = nlohmann::ordered_json;

// RFC 3339 with the numeric offset; the fraction takes 3, 6 or 9 digits, as few as hold it, and is left
// out when zero.
std::string rfc3339_utc(const DateTime& t) {
  std::string fraction;
  if (t.nanosecond % 1000000 == 0 && t.nanosecond != 0)
    fraction = fmt::format(".{:03}", t.nanosecond / 1000000);
  else if (t.nanosecond % 1000 == 0 && t.nanosecond != 0)
    fraction = fmt::format(".{:06}", t.nanosecond / 1000);
  else if (t.nanosecond != 0)
    fraction = fmt::format(".{:09}", t.nanosecond);
  return format_datetime(t) + fraction + "+00:00";
}

[[noreturn]] void journal_format_error(std::string message) {
  throw Error(ErrorKind::Other, std::move(message));
}

const Json& required_field(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) journal_format_error(fmt::format("missing field `{}`", key));
  return *it;
}

std::string string_field(const Json& object, const char* key) {
  const Json& v = required_field(object, key);
  if (!v.is_string()) journal_format_error(fmt::format("invalid type for `{}`: expected a string", key));
  return v.get<std::string>();
}

// Paths as paths relative to one folder, judged on the real locations like `is_inside_folder`: symlinks in
// the folders on the way are resolved, the entry itself is not. The folder, and each parent folder met, are
// resolved once, so announcing thousands of files in one folder costs one resolution, not thousands.
class RelativeTo {
 public:
  explicit RelativeTo(const std::string& folder) {
    std::error_code ec;
    base_ = std::filesystem::weakly_canonical(std::filesystem::path(absolute_path(folder)), ec);
    if (ec) base_.reset();
  }

  // `path` relative to the folder; none when it does not lie inside it.
  std::optional<std::string> operator()(const std::string& path) {
    namespace fs = std::filesystem;
    fs::path entry(absolute_path(path));
    if (!base_ || !entry.has_relative_path() || entry.filename() == "..") return std::nullopt;
    auto [it, fresh] = parents_.try_emplace(entry.parent_path().string());
    if (fresh) {
      std::error_code ec;
      fs::path parent = fs::weakly_canonical(entry.parent_path(), ec);
      // Compare whole components, so that "/t/ab" is not taken to lie inside "/t/a".
      if (!ec &&
          std::mismatch(base_->begin(), base_->end(), parent.begin(), parent.end()).first == base_->end())
        it->second = std::move(parent);
    }
    if (!it->second) return std::nullopt;
    fs::path relative = (*it->second / entry.filename()).lexically_relative(*base_);
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    return relative.string();
  }

 private:
  std::optional<std::filesystem::path> base_;
  std::map<std::string, std::optional<std::filesystem::path>> parents_;
};

// The locks this process holds, by lock file, with the caller holding each. flock belongs to the open file
// description, so a caller waiting for a lock it holds itself through another object would wait forever;
// this is how that wait is told apart from one on another process or another thread.
struct HeldLocks {
  struct Holder {
    uint64_t owner;
    bool exclusive;
  };
  std::mutex mutex;
  std::map<std::pair<dev_t, ino_t>, std::vector<Holder>> by_file;
};

HeldLocks& held_locks() {
  static HeldLocks held;  // process-wide by nature: flock itself is
  return held;
}

std::pair<dev_t, ino_t> lock_key(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

// Refuses a wait that could only end when the caller itself let go.
void refuse_own_lock(const std::string& folder, std::pair<dev_t, ino_t> key, uint64_t owner, bool exclusive) {
  HeldLocks& held = held_locks();
  std::lock_guard guard(held.mutex);
  auto it = held.by_file.find(key);
  if (it == held.by_file.end()) return;
  for (const auto& h : it->second)
    if (h.owner == owner && (h.exclusive || exclusive))
      throw Error(ErrorKind::Io,
                  fmt::format("Table folder '{}' is locked by a transaction open in this thread: commit it, "
                              "roll it back or close it before using the table again (waiting here would "
                              "never end)",
                              folder));
}

// Takes the lock on an open lock file, polling so that the wait ends on the caller's cancellation flag or
// its timeout: false only when `wait` is off and another holds the lock.
bool flock_polling(int fd, int op, const std::string& folder, const std::string& path, bool wait) {
  using Clock = std::chrono::steady_clock;
  LockWait policy = lock_wait();
  std::optional<Clock::time_point> deadline;
  if (policy.timeout)
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(std::max(0.0, *policy.timeout)));
  auto pause = std::chrono::milliseconds(1);
  for (bool checked_own = false;;) {
    if (::flock(fd, op | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) throw io_error(path, errno);
    if (!wait) return false;
    if (!checked_own) {
      refuse_own_lock(folder, lock_key(fd), policy.owner, op == LOCK_EX);
      checked_own = true;
    }
    check_cancelled();
    if (deadline && Clock::now() >= *deadline)
      throw Error(ErrorKind::Io,
                  fmt::format("Table folder '{}' is locked by another process: gave up waiting after {} s; "
                              "try again once it has finished, or give a longer timeout",
                              folder, *policy.timeout));
    std::this_thread::sleep_for(deadline ? std::min<Clock::duration>(pause, *deadline - Clock::now()) : pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

// Opens (creating) the lock file and takes the lock on it; -1 when `wait` is off and it is taken.
int take_lock(const std::string& folder, bool wait) {
  std::string path = join_path(folder, LOCK_FILE);
  int fd;
  do {
    // A symlink planted as the lock file would make every writer create a file wherever it points.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw io_error(path, errno);
  try {
    if (flock_polling(fd, LOCK_EX, folder, path, wait)) return fd;
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return -1;
}

// Opens the existing lock file for reading and takes the shared lock; -1 when there is none to open.
int take_shared_lock(const std::string& folder) {
  std::string path = join_path(folder, LOCK_FILE);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  try {
    flock_polling(fd, LOCK_SH, folder, path, true);
  } catch (...) {
    ::close(fd);
    throw;
  }
  return fd;
}

}  // namespace

TableLock::TableLock(int fd, bool exclusive)
    : fd_(fd), key_(lock_key(fd)), owner_(lock_wait().owner), exclusive_(exclusive) {
  HeldLocks& held = held_locks();
  std::lock_guard guard(held.mutex);
  held.by_file[key_].push_back({owner_, exclusive});
}

void TableLock::release() noexcept {
  if (fd_ < 0) return;
  {
    HeldLocks& held = held_locks();
    std::lock_guard guard(held.mutex);
    auto it = held.by_file.find(key_);
    if (it != held.by_file.end()) {
      auto& holders = it->second;
      auto h = std::find_if(holders.begin(), holders.end(),
                            [&](const auto& x) { return x.owner == owner_ && x.exclusive == exclusive_; });
      if (h != holders.end()) holders.erase(h);
      if (holders.empty()) held.by_file.erase(it);
    }
  }
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

std::optional<TableLock> TableLock::acquire_shared(const std::string& folder) {
  int fd = take_shared_lock(folder);
  if (fd < 0) return std::nullopt;
  return TableLock(fd, false);
}

TableLock TableLock::acquire(const std::string& folder) {
  return TableLock(take_lock(folder, true), true);
}

std::optional<TableLock> TableLock::try_acquire(const std::string& folder) {
  int fd = take_lock(folder, false);
  if (fd < 0) return std::nullopt;
  return TableLock(fd, true);
}

TableLock& TableLock::operator=(TableLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    key_ = other.key_;
    owner_ = other.owner_;
    exclusive_ = other.exclusive_;
  }
  return *this;
}

TableLock::~TableLock() {
  release();
}

std::string Journal::to_json() const {
  Json entries_json = Json::array();
  for (const auto& e : entries) {
    Json entry;
    entry["action"] = e.action;
    entry["path"] = e.path;
    entry["backup"] = e.backup ? Json(*e.backup) : Json(nullptr);
    entries_json.push_back(std::move(entry));
  }
  Json j;
  j["version"] = version;
  j["operation"] = operation;
  j["started_at"] = started_at;
  j["entries"] = std::move(entries_json);
  if (commit_marker) j["commit_marker"] = *commit_marker;
  // Texts are checked for UTF-8 when announced; replacing is only a guard for labels from elsewhere.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Journal Journal::from_json(std::string_view text) {
  Json j;
  try {
    j = Json::parse(text);
  } catch (const Json::exception& e) {
    // A syntax error, or a number beyond the double range (an out_of_range error, not a parse_error).
    // Drop the library's "[json.exception...] " tag; the rest says what and where.
    std::string_view what = e.what();
    if (size_t close = what.find("] "); what.starts_with("[") && close != std::string_view::npos)
      what.remove_prefix(close + 2);
    journal_format_error(std::string(what));
  }
  if (!j.is_object()) journal_format_error("invalid type: expected a journal object");
  Journal journal;
  if (!required_field(j, "version").is_number())
    journal_format_error("invalid type for `version`: expected a number");
  journal.operation = string_field(j, "operation");
  journal.started_at = string_field(j, "started_at");
  const Json& entries = required_field(j, "entries");
  if (!entries.is_array()) journal_format_error("invalid type for `entries`: expected an array");
  for (const Json& e : entries) {
    if (!e.is_object()) journal_format_error("invalid type for an entry: expected an object");
    JournalEntry entry{string_field(e, "action"), string_field(e, "path"), std::nullopt};
    if (auto b = e.find("backup"); b != e.end() && !b->is_null()) {
      if (!b->is_string()) journal_format_error("invalid type for `backup`: expected a string or null");
      entry.backup = b->get<std::string>();
    }
    journal.entries.push_back(std::move(entry));
  }
  if (auto m = j.find("commit_marker"); m != j.end() && m->is_string())
    journal.commit_marker = m->get<std::string>();
  return journal;
}

TableTransaction::TableTransaction(const std::string& folder, std::string operation)
    : folder_(absolute_path(folder)), journal_path_(join_path(folder_, JOURNAL_FILE)) {
  journal_.operation = std::move(operation);
  journal_.started_at = rfc3339_utc(now_utc());
  flush();
}

void TableTransaction::backup(const std::string& path) {
  announce({JournalEntry::modify(path, read_text_file(path))});
}

void TableTransaction::record_create(const std::string& path) {
  announce({JournalEntry::create(path)});
}

void TableTransaction::record_delete(const std::string& path, std::string content) {
  announce({JournalEntry::remove(path, std::move(content))});
}

void TableTransaction::backup_all(const std::vector<std::string>& paths) {
  std::vector<JournalEntry> entries;
  entries.reserve(paths.size());
  for (const auto& path : paths) entries.push_back(JournalEntry::modify(path, read_text_file(path)));
  announce(std::move(entries));
}

std::string TableTransaction::file_name_of(const std::string& path) {
  return file_name(path);
}

void TableTransaction::announce(std::vector<JournalEntry> entries) {
  RelativeTo relative_inside(folder_);
  for (auto& e : entries) {
    std::string path = absolute_path(e.path);
    std::optional<std::string> relative = relative_inside(path);
    if (!relative)
      throw Error(ErrorKind::Other, fmt::format("Path {} is outside the table folder {}", path, folder_));
    if (e.action == "rename" && e.backup) {
      std::optional<std::string> from = relative_inside(absolute_path(*e.backup));
      if (!from)
        throw Error(ErrorKind::Other, fmt::format("Path {} is outside the table folder {}", *e.backup, folder_));
      e.backup = utf8_lossy(*from);
    }
    if (e.backup && !is_valid_utf8(*e.backup)) throw Error(ErrorKind::Io, path + ": not valid UTF-8 text");
    e.path = utf8_lossy(*relative);
  }
  journal_.entries.insert(journal_.entries.end(), std::make_move_iterator(entries.begin()),
                          std::make_move_iterator(entries.end()));
  flush();
}

void TableTransaction::flush() {
  std::string text = journal_.to_json();
  // Recovery must be able to read back what is written here, so a change whose journal would pass the
  // bound on one file's size is refused before it starts.
  if (text.size() > max_file_bytes())
    throw Error(ErrorKind::Io,
                fmt::format("{}: the journal of this change would take {} bytes, more than {} "
                            "allows ({}); set it higher to make the change",
                            journal_path_, text.size(), MAX_FILE_BYTES_VARIABLE, max_file_bytes()));
  // The journal holds copies of records: readable by the owner only, whatever the records allow.
  atomic_write(journal_path_, text, 0600);
}

void TableTransaction::commit() {
  try {
    remove_file(journal_path_, true);
    return;
  } catch (const Error&) {
    // Emptied in place below: that needs no write access to the folder, only to the journal.
  }
  empty_file(journal_path_, true);
}

void TableTransaction::abort() noexcept {
  rollback();
  try {
    commit();
  } catch (const Error&) {
    // The journal now holds no entries (rollback emptied it): a later recovery replays nothing.
  }
}

void TableTransaction::rollback() noexcept {
  replay_journal(journal_, folder_);
  journal_.entries.clear();
  try {
    flush();
  } catch (const Error&) {
    // A journal that could not be emptied still holds only backups the replay just wrote back.
  }
}

std::optional<std::string> resolve_entry_path(const std::string& entry_path, const std::string& folder) {
  if (entry_path.empty()) return std::nullopt;
  std::string path = entry_path.front() == '/' ? entry_path : join_path(absolute_path(folder), entry_path);
  // Lexically normalised first, so that "a/../../x" cannot pass as a name inside the folder.
  path = absolute_path(path);
  if (!is_inside_folder(path, folder)) return std::nullopt;
  return path;
}

void replay_journal(const Journal& journal, const std::string& folder) {
  // A journal that holds the checksum file restores it with the records; for one that does not, the
  // restored records' checksums are brought in step afterwards, so no record the engine put back is
  // flagged as changed by hand.
  bool checksums_journaled = false;
  std::vector<std::string> restored;
  std::string base = absolute_path(folder);
  auto note = [&](const std::string& path) {
    std::string name = file_name(path);
    if (name == CHECKSUMS_FILE) checksums_journaled = true;
    // A record in a subfolder is listed in the checksums under its path below the folder.
    if (is_record_file_name(name)) restored.push_back(relative_path(path, base));
  };
  for (auto it = journal.entries.rbegin(); it != journal.entries.rend(); ++it) {
    const JournalEntry& e = *it;
    std::optional<std::string> path = resolve_entry_path(e.path, folder);
    if (!path) continue;
    note(*path);
    try {
      if ((e.action == "modify" || e.action == "delete") && e.backup) {
        atomic_write(*path, *e.backup);
      } else if (e.action == "create") {
        remove_file(*path, true);
      } else if (e.action == "rename" && e.backup) {
        std::optional<std::string> from = resolve_entry_path(*e.backup, folder);
        if (from) note(*from);
        if (from && path_exists(*path) && !path_exists(*from)) rename_path(*path, *from);
      }
    } catch (const Error&) {
      // Restore what can be restored; the rest of the journal still runs.
    }
  }
  if (checksums_journaled) return;
  try {
    sync_checksums(folder, restored);
  } catch (const Error&) {
    // Replay goes on whatever fails; a checksum left behind only flags a row.
  }
}

namespace {

[[noreturn]] void set_journal_aside(const std::string& folder, const std::string& why) {
  std::string path = join_path(folder, JOURNAL_FILE), corrupt = join_path(folder, CORRUPT_JOURNAL_FILE);
  try {
    rename_path(path, corrupt);
  } catch (const Error&) {
    // Left in place, the journal is reported again at the next open.
  }
  throw Error(ErrorKind::JournalRecovery,
              fmt::format("Corrupt journal in {}, renamed to {}: {}", folder, corrupt, why));
}

// A marker in the folder above, present, means the change completed in every table it touched.
bool marker_present(const Journal& journal, const std::string& folder) {
  if (!journal.commit_marker || journal.commit_marker->empty()) return false;
  const std::string& marker = *journal.commit_marker;
  std::string above = parent_path(absolute_path(folder));
  if (marker.front() == '/') return is_inside_folder(marker, above) && path_exists(marker);
  return marker.starts_with(COMMIT_MARKER_PREFIX) && marker.find('/') == std::string::npos &&
         path_exists(join_path(above, marker));
}

}  // namespace

bool recover_journal(const std::string& folder) {
  std::optional<TableLock> lock;
  try {
    lock = TableLock::acquire(folder);
  } catch (const Error&) {
    if (!has_journal(folder)) return false;
    throw;
  }
  return recover_journal_locked(folder);
}

bool recover_journal_locked(const std::string& folder) {
  std::string path = join_path(folder, JOURNAL_FILE);
  if (!path_exists(path)) {
    cleanup_tmp_files(folder);
    return false;
  }
  // A journal past the size bound is no corrupt one: it stays for a run with the bound raised.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) > max_file_bytes())
    throw Error(ErrorKind::JournalRecovery,
                fmt::format("Journal in {} is {} bytes, more than {} allows ({}); set it higher to recover",
                            folder, st.st_size, MAX_FILE_BYTES_VARIABLE, max_file_bytes()));
  std::string text;
  Journal journal;
  try {
    text = read_file(path);
    if (!text.empty()) journal = Journal::from_json(text);
  } catch (const Error& e) {
    set_journal_aside(folder, e.message());
  }
  // Every entry is resolved before any is replayed: a journal that cannot be replayed whole is kept.
  for (const auto& e : journal.entries) {
    if (!resolve_entry_path(e.path, folder))
      set_journal_aside(folder, fmt::format("the entry {} does not lie inside the table folder", e.path));
    if (e.action == "rename" && (!e.backup || !resolve_entry_path(*e.backup, folder)))
      set_journal_aside(folder, fmt::format("the entry {} was renamed from outside the table folder", e.path));
  }
  if (!marker_present(journal, folder)) replay_journal(journal, folder);
  try {
    remove_file(path, true);
  } catch (const Error&) {
    // The replay is done; emptied in place, the journal counts as committed at the next open.
    try {
      empty_file(path, true);
    } catch (const Error&) {
      // Left whole, it is replayed again at the next open: the same backups, written once more.
    }
  }
  cleanup_tmp_files(folder);
  return true;
}

void cleanup_tmp_files(const std::string& folder) {
  std::vector<std::string> names;
  try {
    names = list_dir(folder);
  } catch (const Error&) {
    return;
  }
  for (const auto& name : names) {
    if (!is_engine_temp_name(name)) continue;
    try {
      remove_file(join_path(folder, name), true);
    } catch (const Error&) {
      // A temporary file that stays is only clutter; its target is whole.
    }
  }
}

TableLock lock_for_writing(const std::string& folder) {
  TableLock lock = TableLock::acquire(folder);
  if (has_journal(folder)) recover_journal_locked(folder);
  return lock;
}

std::string folder_of_file(const std::string& path) {
  return parent_path(absolute_path(path));
}

bool is_in_table_folder(const std::string& path) {
  std::string folder = folder_of_file(path);
  return file_name(path) == SCHEMA_FILE || path_exists(join_path(folder, SCHEMA_FILE));
}

void sync_written_file(const std::string& path, const std::string& target) {
  std::vector<std::string> names;
  for (const std::string* p : {&path, &target})
    if (is_record_file_name(file_name(*p)) && folder_of_file(*p) == folder_of_file(path))
      names.push_back(file_name(*p));
  if (names.size() == 2 && names[0] == names[1]) names.pop_back();
  sync_checksums(folder_of_file(path), names);
}

bool has_journal(const std::string& folder) {
  return path_exists(join_path(folder, JOURNAL_FILE));
}

bool needs_recovery(const std::string& folder) {
  if (has_journal(folder)) return true;
  try {
    std::vector<std::string> names = list_dir(folder);
    return std::any_of(names.begin(), names.end(), [](const std::string& n) { return is_engine_temp_name(n); });
  } catch (const Error&) {
    return false;  // an unlistable folder is for the load to report
  }
}

bool has_lock_file(const std::string& folder) {
  return path_exists(join_path(folder, LOCK_FILE));
}

void recover_for_reading(const std::string& folder) {
  try {
    recover_journal(folder);
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::Io) throw;
  }
}

size_t with_multi_file_txn(
    const std::string& folder, const std::string& operation,
    const std::function<std::optional<std::string>(std::string_view text)>& record_edit,
    const std::function<void(const std::string& schema_path)>& schema_step) {
  TableTransaction txn(folder, operation);
  std::vector<std::string> files = data_files(folder);
  std::string schema_path = join_path(folder, SCHEMA_FILE);
  try {
    // The whole table is announced before the first file changes, so the journal holds its complete
    // previous content while the change runs. Each record is read once: the text the journal holds is the
    // text the edit is made from.
    std::vector<std::string> announced = files;
    announced.push_back(schema_path);
    for (auto& path : journaled_checksums(folder)) announced.push_back(std::move(path));
    txn.backup_all(announced);
    const std::vector<JournalEntry>& backups = txn.journal().entries;
    std::vector<size_t> records(files.size());
    for (size_t i = 0; i < records.size(); ++i) records[i] = i;
    std::vector<std::optional<std::string>> edited =
        parallel_map(records, [&](size_t i) { return record_edit(*backups[i].backup); });
    std::vector<FileWrite> writes;
    std::vector<std::string> names;
    for (size_t i = 0; i < files.size(); ++i) {
      if (!edited[i]) continue;
      names.push_back(file_name(files[i]));
      writes.push_back({files[i], std::move(*edited[i])});
    }
    atomic_write_many(writes);
    std::vector<std::string_view> contents;
    for (const auto& w : writes) contents.push_back(w.content);
    sync_checksums(folder, names, contents);
    schema_step(schema_path);
    txn.commit();
    return writes.size();
  } catch (...) {
    txn.abort();
    throw;
  }
}

}  // namespace vesk
