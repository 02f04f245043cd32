#include "vesk/util/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <cstring>

#include "vesk/error.hpp"
#include "vesk/util/text.hpp"

namespace vesk {

namespace {

FileTime to_file_time(const struct stat& st) {
  return FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

int open_retrying(int dir_fd, const char* path, int flags) {
  int fd;
  do {
    fd = ::openat(dir_fd, path, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads an open file to its end straight into `out`, sized from the file's length when known, and closes
// the descriptor. Returns 0 or the errno of the failed read.
int read_fd(int fd, std::string& out, std::optional<FileTime>* mtime) {
  struct stat st;
  size_t expected = 0;
  if (::fstat(fd, &st) == 0) {
    if (mtime) *mtime = to_file_time(st);
    if (S_ISREG(st.st_mode) && st.st_size > 0) expected = static_cast<size_t>(st.st_size);
  } else if (mtime) {
    *mtime = std::nullopt;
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
  }
  ::close(fd);
  out.resize(used);
  return 0;
}

}  // namespace

std::string read_file(const std::string& path) {
  int fd = open_retrying(AT_FDCWD, path.c_str(), O_RDONLY);
  if (fd < 0) throw io_error(path, errno);
  std::string out;
  if (int err = read_fd(fd, out, nullptr)) throw io_error(path, err);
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

std::vector<std::string> Folder::entry_names() const {
  // A private descriptor for the stream: closedir closes it, and the folder's own stays usable.
  int fd = open_retrying(fd_, ".", O_RDONLY | O_DIRECTORY);
  if (fd < 0) throw io_error(path_, errno);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int err = errno;
    ::close(fd);
    throw io_error(path_, err);
  }
  std::vector<std::string> names;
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
    names.emplace_back(n);
  }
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
  int fd = open_retrying(fd_, name.c_str(), O_RDONLY);
  if (fd < 0) {
    int err = errno;
    throw io_error(join_path(path_, name), err);
  }
  std::string out;
  if (int err = read_fd(fd, out, mtime)) throw io_error(join_path(path_, name), err);
  return out;
}

}  // namespace vesk
