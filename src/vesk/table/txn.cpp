#include "vesk/table/txn.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "vesk/util/error.hpp"
#include "vesk/table/record_files.hpp"
#include "vesk/format/schema.hpp"
#include "vesk/util/datetime.hpp"
#include "vesk/util/fs.hpp"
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

// Opens (creating) the lock file and takes the lock on it; -1 when `wait` is off and it is taken.
int take_lock(const std::string& folder, bool wait) {
  std::string path = join_path(folder, LOCK_FILE);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw io_error(path, errno);
  while (::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK && !wait) return -1;
    throw io_error(path, err);
  }
  return fd;
}

}  // namespace

TableLock TableLock::acquire(const std::string& folder) {
  return TableLock(take_lock(folder, true));
}

std::optional<TableLock> TableLock::try_acquire(const std::string& folder) {
  int fd = take_lock(folder, false);
  if (fd < 0) return std::nullopt;
  return TableLock(fd);
}

TableLock& TableLock::operator=(TableLock&& other) noexcept {
  if (this != &other) {
    TableLock old(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TableLock::~TableLock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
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

void TableTransaction::announce(std::vector<JournalEntry> entries) {
  for (auto& e : entries) {
    e.path = utf8_lossy(absolute_path(e.path));
    if (!is_inside_folder(e.path, folder_))
      throw Error(ErrorKind::Other, fmt::format("Path {} is outside the table folder {}", e.path, folder_));
    if (e.backup && !is_valid_utf8(*e.backup)) throw Error(ErrorKind::Io, e.path + ": not valid UTF-8 text");
  }
  journal_.entries.insert(journal_.entries.end(), std::make_move_iterator(entries.begin()),
                          std::make_move_iterator(entries.end()));
  flush();
}

void TableTransaction::flush() {
  atomic_write(journal_path_, journal_.to_json());
}

void TableTransaction::commit() noexcept {
  ::unlink(journal_path_.c_str());
}

void TableTransaction::abort() noexcept {
  rollback();
  commit();
}

void TableTransaction::rollback() noexcept {
  replay_journal(journal_, folder_);
}

void replay_journal(const Journal& journal, const std::string& folder) {
  for (auto it = journal.entries.rbegin(); it != journal.entries.rend(); ++it) {
    const JournalEntry& e = *it;
    if (!is_inside_folder(e.path, folder)) continue;
    if ((e.action == "modify" || e.action == "delete") && e.backup) {
      try {
        atomic_write(e.path, *e.backup);
      } catch (const Error&) {
        // Restore what can be restored; the rest of the journal still runs.
      }
    } else if (e.action == "create") {
      ::unlink(e.path.c_str());
    }
  }
}

bool recover_journal(const std::string& folder) {
  std::string path = join_path(folder, JOURNAL_FILE);
  if (!path_exists(path)) {
    cleanup_tmp_files(folder);
    return false;
  }
  Journal journal;
  try {
    journal = Journal::from_json(read_file(path));
  } catch (const Error& e) {
    std::string corrupt = join_path(folder, CORRUPT_JOURNAL_FILE);
    ::rename(path.c_str(), corrupt.c_str());
    throw Error(ErrorKind::JournalRecovery,
                fmt::format("Corrupt journal in {}, renamed to {}: {}", folder, corrupt, e.message()));
  }
  // A marker in the folder above, present, means the change completed in every table it touched.
  bool committed = journal.commit_marker &&
                   is_inside_folder(*journal.commit_marker, parent_path(absolute_path(folder))) &&
                   path_exists(*journal.commit_marker);
  if (!committed) replay_journal(journal, folder);
  ::unlink(path.c_str());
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
  for (const auto& name : names)
    if (utf8_lossy(name).ends_with(".vesk_tmp")) ::unlink(join_path(folder, name).c_str());
}

size_t with_multi_file_txn(const std::string& folder, const std::string& operation,
                           const std::function<bool(const std::string& path)>& file_step,
                           const std::function<void(const std::string& schema_path)>& schema_step) {
  TableTransaction txn(folder, operation);
  std::vector<std::string> files = data_files(folder);
  std::string schema_path = join_path(folder, SCHEMA_FILE);
  try {
    // The whole table is announced before the first file changes, so the journal holds its complete
    // previous content while the change runs.
    std::vector<std::string> announced = files;
    announced.push_back(schema_path);
    txn.backup_all(announced);
    size_t changed = 0;
    for (const auto& path : files)
      if (file_step(path)) ++changed;
    schema_step(schema_path);
    txn.commit();
    return changed;
  } catch (...) {
    txn.abort();
    throw;
  }
}

}  // namespace vesk
