#include "vesk/util/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "vesk/util/error.hpp"
#include "vesk/util/text.hpp"

namespace vesk {

namespace {

FileTime to_file_time(const struct stat& st) {
  return FileTime{st.st_mtim.tv_sec,
                  st.st_mtim.tv_nsec,
                  static_cast<int64_t>(st.st_size),
                  static_cast<uint64_t>(st.st_dev),
                  static_cast<uint64_t>(st.st_ino),
                  st.st_ctim.tv_sec,
                  st.st_ctim.tv_nsec,
                  static_cast<uint64_t>(st.st_nlink)};
}

int open_retrying(int dir_fd, const char* path, int flags) {
  int fd;
  do {
    fd = ::openat(dir_fd, path, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// What `read_fd` returns for a FIFO, device or socket: reading one could block or never end.
constexpr int NOT_REGULAR = -1;
// What `read_fd` returns for a file longer than `max_file_bytes()`.
constexpr int TOO_LARGE = -2;

Error read_error(const std::string& path, int err) {
  if (err == NOT_REGULAR) return Error(ErrorKind::Io, path + ": not a regular file");
  if (err == TOO_LARGE)
    return Error(ErrorKind::Io, fmt::format("{}: file is larger than {} bytes; set {} to a larger number of "
                                            "bytes to read it",
                                            path, max_file_bytes(), MAX_FILE_BYTES_VARIABLE));
  return io_error(path, err);
}

// Reads an open regular file to its end straight into `out`, sized from the file's length, and closes the
// descriptor. Returns 0, NOT_REGULAR, or the errno of the failed read. The descriptor is opened without
// blocking, so that a FIFO named like a file is refused instead of waited on.
int read_fd(int fd, std::string& out, std::optional<FileTime>* mtime) {
  struct stat st;
  size_t expected = 0;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return err;
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return EISDIR;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return NOT_REGULAR;
  }
  if (mtime) *mtime = to_file_time(st);
  size_t limit = max_file_bytes();
  if (st.st_size > 0) expected = static_cast<size_t>(st.st_size);
  if (expected > limit) {
    ::close(fd);
    return TOO_LARGE;
  }
  // One spare byte so that a file that has not grown is known to be complete after one read.
  out.assign(expected + 1, '\0');
  size_t used = 0;
  while (true) {
    if (used == out.size()) out.resize(out.size() < 4096 ? 4096 : out.size() * 2);
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    // A file still growing while it is read is held to the same bound.
    if (used > limit) {
      ::close(fd);
      return TOO_LARGE;
    }
  }
  ::close(fd);
  out.resize(used);
  return 0;
}

}  // namespace

size_t max_file_bytes() {
  const char* text = std::getenv(MAX_FILE_BYTES_VARIABLE);
  if (!text || !*text) return DEFAULT_MAX_FILE_BYTES;
  std::string_view digits(text);
  size_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value == 0)
    throw Error(ErrorKind::Io, fmt::format("{} must be a positive whole number of bytes, not '{}'",
                                           MAX_FILE_BYTES_VARIABLE, digits));
  return value;
}

std::string read_file(const std::string& path) {
  int fd = open_retrying(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) throw io_error(path, errno);
  std::string out;
  if (int err = read_fd(fd, out, nullptr)) throw read_error(path, err);
  return out;
}

std::string read_text_file(const std::string& path) {
  std::string text = read_file(path);
  if (!is_valid_utf8(text)) throw Error(ErrorKind::Io, path + ": not valid UTF-8 text");
  return text;
}

std::optional<FileTime> modification_time(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return to_file_time(st);
}

namespace {
std::atomic<int64_t> time_tick{DEFAULT_TIME_TICK_NS};
}  // namespace

int64_t file_clock_now() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// A file system stamps a change with the time of its clock tick, which is coarse on some (two seconds on
// FAT, a second on older ones, a few milliseconds even where nanoseconds are kept). A file rewritten in
// place within the tick of an earlier read can keep its size, modification time and change time, and so
// look unchanged. Once both its times lie a full tick before the moment it was looked at, any later change
// must carry a later time; until then a cache reads it again at every load. The tick is a conservative
// bound rather than the file system's own, which cannot be asked for.
bool time_settled(const FileTime& time, int64_t clock_before) {
  constexpr int64_t NS = 1'000'000'000;
  int64_t tick = time_tick.load(std::memory_order_relaxed);
  // Times far from the clock are judged by their seconds, which cannot overflow when scaled.
  int64_t latest_seconds = std::max(time.seconds, time.change_seconds);
  if (latest_seconds > clock_before / NS + 1) return false;
  if (latest_seconds < clock_before / NS - 1'000'000) return true;
  int64_t latest =
      std::max(time.seconds * NS + time.nanoseconds, time.change_seconds * NS + time.change_nanoseconds);
  return latest + tick < clock_before;
}

void set_time_tick(int64_t nanoseconds) {
  time_tick.store(nanoseconds, std::memory_order_relaxed);
}

bool WatchedFile::refresh(const std::string& path) {
  int64_t clock = file_clock_now();
  // Taken before the read: a change racing it shows as another time at the next refresh.
  std::optional<FileTime> time = modification_time(path);
  if (read_ && time == time_ && (settled_ || !time)) return false;
  std::optional<std::string> text;
  if (time) {
    try {
      text = read_file(path);
    } catch (const Error&) {
      // Unreadable: the owner reports it in its own words.
    }
  }
  bool changed = !read_ || text != text_;
  read_ = true;
  settled_ = time && time_settled(*time, clock);
  time_ = time;
  text_ = std::move(text);
  return changed;
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string parent_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string file_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::vector<std::string> list_dir(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) throw io_error(folder, errno);
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

std::string absolute_path(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path), ec);
  if (ec) p = fs::path(path);
  p = p.lexically_normal();
  if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return p.string();
}

bool is_inside_folder(const std::string& path, const std::string& folder) {
  namespace fs = std::filesystem;
  fs::path entry(absolute_path(path));
  if (!entry.has_relative_path() || entry.filename() == "..") return false;
  std::error_code ec;
  fs::path base = fs::weakly_canonical(fs::path(absolute_path(folder)), ec);
  if (ec) return false;
  fs::path parent = fs::weakly_canonical(entry.parent_path(), ec);
  if (ec) return false;
  // Compare whole components, so that "/t/ab" is not taken to lie inside "/t/a".
  return std::mismatch(base.begin(), base.end(), parent.begin(), parent.end()).first == base.end();
}

bool is_symlink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string link_target_inside(const std::string& path, const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path target = fs::canonical(fs::path(path), ec);
  if (ec)
    throw Error(ErrorKind::Io,
                fmt::format("{}: a symlink to nothing that can be read ({})", path, ec.message()));
  if (!is_inside_folder(target.string(), folder))
    throw Error(ErrorKind::Io,
                fmt::format("{}: a symlink to {}, outside the folder {}; replace the link with "
                            "the file itself",
                            path, target.string(), folder));
  // Named through `folder` as the caller spells it, so that it compares with the caller's other paths.
  fs::path base = fs::canonical(fs::path(folder), ec);
  if (ec) return target.string();
  return join_path(folder, target.lexically_relative(base).string());
}

std::string write_target(const std::string& path, const std::string& folder) {
  return is_symlink(path) ? link_target_inside(path, folder) : path;
}

Folder::Folder(const std::string& path) : path_(path) {
  fd_ = open_retrying(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd_ < 0) throw io_error(path, errno);
}

Folder::~Folder() {
  ::close(fd_);
}

namespace {

DirEntry::Type entry_type(unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return DirEntry::Type::Regular;
    case DT_DIR: return DirEntry::Type::Directory;
    case DT_LNK: return DirEntry::Type::Symlink;
    case DT_UNKNOWN: return DirEntry::Type::Unknown;
    default: return DirEntry::Type::Other;
  }
}

}  // namespace

std::vector<DirEntry> Folder::entries() const {
  // A private descriptor for the stream: closedir closes it, and the folder's own stays usable.
  int fd = open_retrying(fd_, ".", O_RDONLY | O_DIRECTORY);
  if (fd < 0) throw io_error(path_, errno);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int err = errno;
    ::close(fd);
    throw io_error(path_, err);
  }
  std::vector<DirEntry> names;
  while (true) {
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (!e) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) throw io_error(path_, err);
      return names;
    }
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    names.push_back(DirEntry{n, entry_type(e->d_type)});
  }
}

bool Folder::entry_is_directory(const DirEntry& entry) const {
  if (entry.type == DirEntry::Type::Directory) return true;
  if (entry.type != DirEntry::Type::Symlink && entry.type != DirEntry::Type::Unknown) return false;
  struct stat st;
  return ::fstatat(fd_, entry.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

std::optional<FileTime> Folder::modification_time() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  return to_file_time(st);
}

std::optional<FileTime> Folder::entry_modification_time(const std::string& name) const {
  struct stat st;
  if (::fstatat(fd_, name.c_str(), &st, 0) != 0) return std::nullopt;
  return to_file_time(st);
}

std::string Folder::read_entry(const std::string& name, std::optional<FileTime>* mtime) const {
  int fd = open_retrying(fd_, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  // A symlink is followed only to a file inside the folder: a record is never read from elsewhere.
  if (fd < 0 && errno == ELOOP)
    fd = open_retrying(AT_FDCWD, link_target_inside(join_path(path_, name), path_).c_str(),
                       O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    throw io_error(join_path(path_, name), err);
  }
  std::string out;
  if (int err = read_fd(fd, out, mtime)) throw read_error(join_path(path_, name), err);
  return out;
}

namespace {

std::string random_suffix() {
  static constexpr char ALNUM[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, sizeof(ALNUM) - 2);
  std::string s(12, ' ');
  for (char& c : s) c = ALNUM[pick(rng)];
  return s;
}

}  // namespace

namespace {

FsStepHook step_hook = nullptr;

// The seam: 0 lets the step run, anything else is the errno it fails with.
int step(const char* name, const std::string& path) {
  return step_hook ? step_hook(name, path) : 0;
}

constexpr std::string_view TEMP_PREFIX = ".vesk_tmp.";

}  // namespace

void set_fs_step_hook(FsStepHook hook) {
  step_hook = hook;
}

bool is_engine_temp_name(std::string_view name) {
  if (name.ends_with(".vesk_tmp")) return true;
  if (!name.starts_with(TEMP_PREFIX) || name.size() != TEMP_PREFIX.size() + 12) return false;
  return std::all_of(name.begin() + TEMP_PREFIX.size(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

void sync_folder(const std::string& folder) {
  if (int err = step("sync_folder", folder)) throw io_error(folder, err);
  int fd = open_retrying(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) throw io_error(folder, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // A file system that cannot sync folders (EINVAL) keeps its entries by other means.
  if (rc != 0 && err != EINVAL) throw io_error(folder, err);
}

void remove_file(const std::string& path, bool missing_ok) {
  int err = step("unlink", path);
  if (!err && ::unlink(path.c_str()) != 0) err = errno;
  if (err == ENOENT && missing_ok) return;
  if (err) throw io_error(path, err);
  sync_folder(parent_path(path));
}

void remove_files(const std::vector<std::string>& paths) {
  std::vector<std::string> folders;
  for (const auto& path : paths) {
    int err = step("unlink", path);
    if (!err && ::unlink(path.c_str()) != 0) err = errno;
    if (err) throw io_error(path, err);
    std::string dir = parent_path(path);
    if (std::find(folders.begin(), folders.end(), dir) == folders.end()) folders.push_back(std::move(dir));
  }
  for (const auto& dir : folders) sync_folder(dir);
}

void empty_file(const std::string& path, bool missing_ok) {
  int err = step("truncate", path);
  int fd = -1;
  if (!err) {
    fd = open_retrying(AT_FDCWD, path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) err = errno;
  }
  if (err == ENOENT && missing_ok) return;
  if (err) throw io_error(path, err);
  err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (err) throw io_error(path, err);
}

void rename_path(const std::string& from, const std::string& to) {
  int err = step("rename", from);
  if (!err && ::rename(from.c_str(), to.c_str()) != 0) err = errno;
  if (err) throw io_error(from, err);
  sync_folder(parent_path(to));
  if (parent_path(from) != parent_path(to)) sync_folder(parent_path(from));
}

namespace {

// Creates a fresh temporary file in `dir`; throws an Io error naming it. A file being replaced keeps its own
// bits, set by `fill_temp` before any content is written.
std::pair<std::string, int> open_temp(const std::string& dir, unsigned new_mode) {
  while (true) {
    std::string tmp = join_path(dir, std::string(TEMP_PREFIX) + random_suffix());
    if (int err = step("create", tmp)) throw io_error(tmp, err);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(new_mode));
    if (fd >= 0) return {std::move(tmp), fd};
    if (errno == EEXIST || errno == EINTR) continue;
    throw io_error(tmp, errno);
  }
}

// Gives the temporary file the permission bits of the file it replaces and writes the content: 0 or the
// errno of the failed step.
int fill_temp(int fd, const std::string& tmp, const std::string& target, std::string_view content) {
  struct stat existing;
  if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
      ::fchmod(fd, existing.st_mode & 07777) != 0)
    return errno;
  if (int err = step("write", tmp)) return err;
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

int sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

Error persist_error(int err) {
  return Error(ErrorKind::Io, std::string("failed to persist temporary file: ") + std::strerror(err));
}

// How many syncs of a group write are in flight at once: the threads share waiting for the disk, not the
// processor, so there are more of them than cores. At most PIPELINE_CAPACITY descriptors are open at once
// (well below the usual limit of 1,024).
constexpr size_t IO_THREADS = 16;
constexpr size_t PIPELINE_CAPACITY = 256;

// Descriptors handed over by one thread and finished (synced, closed) by up to IO_THREADS threads that live
// as long as the pipeline, so that many waits for the disk overlap while the caller goes on with the next
// file. `finish` returns 0 or an errno; it must not ask the step hook (the caller asks it, in order).
class FdPipeline {
 public:
  FdPipeline(size_t count, int (*finish)(int fd)) : finish_(finish), results_(count, 0) {}
  ~FdPipeline() { wait(); }
  FdPipeline(const FdPipeline&) = delete;
  FdPipeline& operator=(const FdPipeline&) = delete;

  // Hands over descriptor number `index` (below `count`); waits while PIPELINE_CAPACITY are in flight.
  void push(size_t index, int fd) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return in_flight_ < PIPELINE_CAPACITY; });
    queue_.emplace_back(index, fd);
    ++in_flight_;
    if (idle_ == 0 && threads_.size() < IO_THREADS) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // The threads running take it; without any, it is finished here.
      }
    }
    if (threads_.empty()) {
      queue_.pop_back();
      --in_flight_;
      lock.unlock();
      results_[index] = finish_(fd);
      return;
    }
    ready_.notify_one();
  }

  // Waits until every descriptor handed over is finished; the result of each, by index (0 for those never
  // handed over).
  const std::vector<int>& wait() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
    return results_;
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      ++idle_;
      ready_.wait(lock, [&] { return !queue_.empty() || closing_; });
      --idle_;
      if (queue_.empty()) return;
      auto [index, fd] = queue_.front();
      queue_.pop_front();
      lock.unlock();
      int result = finish_(fd);
      lock.lock();
      results_[index] = result;
      --in_flight_;
      room_.notify_one();
    }
  }

  int (*finish_)(int fd);
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<std::pair<size_t, int>> queue_;
  size_t in_flight_ = 0;
  size_t idle_ = 0;
  bool closing_ = false;
  std::vector<int> results_;
  std::vector<std::thread> threads_;
};

int sync_and_close(int fd) {
  int err = sync_fd(fd);
  if (::close(fd) != 0 && !err) err = errno;
  return err;
}

int close_fd(int fd) {
  return ::close(fd) == 0 ? 0 : errno;
}

// Replacing a file frees the one replaced, and on a file system mounted with `discard` that waits for the
// disk inside rename(2), one file after the other. Holding the replaced file open (as a path: no access to
// its content is needed) across the rename moves that wait to the close, and the closes overlap. Returns
// -1 when there is nothing to hold (no such file) or it cannot be held.
int hold_replaced(const std::string& path) {
#ifdef O_PATH
  return ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
#else
  (void)path;
  return -1;
#endif
}

}  // namespace

void atomic_write(const std::string& path, std::string_view content, unsigned new_mode) {
  std::string dir = parent_path(path);
  std::string tmp;
  int fd;
  std::tie(tmp, fd) = open_temp(dir, new_mode);  // named, not bound, so that the lambda below may capture them
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw io_error(tmp, err);
  };
  if (int err = fill_temp(fd, tmp, path, content)) fail(err);
  if (int err = step("sync", tmp)) fail(err);
  if (int err = sync_fd(fd)) fail(err);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw io_error(tmp, err);
  }
  int err = step("rename", path);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    throw persist_error(err);
  }
  sync_folder(dir);
}

void atomic_write_many(const std::vector<FileWrite>& files) {
  std::vector<std::string> temps;
  temps.reserve(files.size());
  {
    // Each file is created and written here, then synced and closed by the pipeline while the next is
    // written. Before the first rename every target is untouched: on a failure the temporary files go, and
    // nothing else changes.
    FdPipeline syncs(files.size(), sync_and_close);
    int open_fd = -1;
    auto fail = [&](const Error& error) {
      if (open_fd >= 0) ::close(open_fd);
      syncs.wait();
      for (const auto& tmp : temps) ::unlink(tmp.c_str());
      throw error;
    };
    for (size_t i = 0; i < files.size(); ++i) {
      const FileWrite& f = files[i];
      try {
        auto [tmp, fd] = open_temp(parent_path(f.path), f.new_mode);
        temps.push_back(std::move(tmp));
        open_fd = fd;
      } catch (const Error& e) {
        fail(e);
      }
      if (int err = fill_temp(open_fd, temps[i], f.path, f.content)) fail(io_error(temps[i], err));
      if (int err = step("sync", temps[i])) fail(io_error(temps[i], err));
      syncs.push(i, std::exchange(open_fd, -1));
    }
    const std::vector<int>& results = syncs.wait();
    for (size_t i = 0; i < results.size(); ++i)
      if (results[i]) fail(io_error(temps[i], results[i]));
  }
  // Past the first rename the targets renamed so far hold their new content: undoing them is for the
  // journal of the change, which holds their previous content.
  std::vector<std::string> folders;
  FdPipeline releases(files.size(), close_fd);
  for (size_t i = 0; i < files.size(); ++i) {
    int err = step("rename", files[i].path);
    int replaced = err ? -1 : hold_replaced(files[i].path);
    if (!err && ::rename(temps[i].c_str(), files[i].path.c_str()) != 0) err = errno;
    if (replaced >= 0) releases.push(i, replaced);
    if (err) {
      releases.wait();
      for (size_t k = i; k < temps.size(); ++k) ::unlink(temps[k].c_str());
      throw persist_error(err);
    }
    std::string dir = parent_path(files[i].path);
    if (std::find(folders.begin(), folders.end(), dir) == folders.end()) folders.push_back(std::move(dir));
  }
  releases.wait();
  for (const auto& dir : folders) sync_folder(dir);
}

void check_readable_size(const std::string& path, size_t size) {
  if (size > max_file_bytes()) throw read_error(path, TOO_LARGE);
}

}  // namespace vesk
