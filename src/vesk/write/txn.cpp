/*
 * Writes a file so that readers see either its old or its new content: the bytes go to a freshly
 * created temporary file beside the target, are synced, and the temporary file is renamed over the
 * target.
 */
#include "vesk/write/txn.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "vesk/error.hpp"
#include "vesk/util/fs.hpp"

namespace vesk {

namespace {

std::string random_suffix() {
  static constexpr char ALNUM[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // sizeof counts the closing NUL, so the last index is 61, one of the 62 letters and digits.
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
    // O_EXCL refuses a name that already exists, so a clash draws a new suffix instead of writing
    // into another file.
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
  // The sync comes before the rename, so the target's name never points at content not yet on
  // disk.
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
