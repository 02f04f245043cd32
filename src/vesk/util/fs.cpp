#include "vesk/util/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>
#include <cstring>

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
                  st.st_ctim.tv_nsec};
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

Error read_error(const std::string& path, int err) {
  if (err == NOT_REGULAR) return Error(ErrorKind::Io, path + ": not a regular file");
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
  if (st.st_size > 0) expected = static_cast<size_t>(st.st_size);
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
  }
  ::close(fd);
  out.resize(used);
  return 0;
}

}  // namespace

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
  int fd = open_retrying(fd_, name.c_str(), O_RDONLY | O_NONBLOCK);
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
  std::string s(6, ' ');
  for (char& c : s) c = ALNUM[pick(rng)];
  return s;
}

}  // namespace

void atomic_write(const std::string& path, std::string_view content) {
  std::string dir = parent_path(path);
  std::string tmp;
  int fd = -1;
  while (true) {
    tmp = join_path(dir, ".tmp" + random_suffix());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    if (errno == EEXIST || errno == EINTR) continue;
    throw io_error(tmp, errno);
  }
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw io_error(tmp, err);
  };
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw io_error(tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw Error(ErrorKind::Io, std::string("failed to persist temporary file: ") + std::strerror(err));
  }
}

}  // namespace vesk
