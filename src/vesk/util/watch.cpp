#include "vesk/util/watch.hpp"

#include <cstdlib>
#include <string_view>

#ifdef __linux__
#include <errno.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#endif

namespace vesk {

#ifdef __linux__

namespace {

// What counts as a change of a folder's entries. Not IN_CLOSE_WRITE: readers and writers open the lock
// file for writing without changing it, and every real write raises IN_MODIFY.
constexpr uint32_t WATCHED_EVENTS = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                    IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// File systems whose files may be changed by another machine or by a user-space server: such a change
// raises no event here, so their folders are checked by stat.
constexpr std::array<unsigned long, 18> REMOTE_FILE_SYSTEMS{
    0x6969,      // NFS
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x65735546,  // FUSE (sshfs, rclone, s3fs, ...)
    0x00C36400,  // Ceph
    0x5346414F,  // AFS
    0x6B414653,  // kAFS
    0x73757245,  // Coda
    0x01021997,  // 9p (virtual machine shares, WSL)
    0x564C,      // NCP
    0x01161970,  // GFS2
    0x7461636F,  // OCFS2
    0x0BD00BD0,  // Lustre
    0x47504653,  // GPFS
    0x786F4256,  // VirtualBox shared folders
    0x7C7C6673,  // Parallels shared folders
    0x20030528,  // OrangeFS
};

bool remote_file_system(const std::string& folder) {
  struct statfs fs;
  if (::statfs(folder.c_str(), &fs) != 0) return true;  // unknown: not to be trusted
  auto type = static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFFUL;
  return std::find(REMOTE_FILE_SYSTEMS.begin(), REMOTE_FILE_SYSTEMS.end(), type) != REMOTE_FILE_SYSTEMS.end();
}

bool turned_off() {
  const char* v = std::getenv(WATCH_VARIABLE);
  if (!v) return false;
  std::string_view value(v);
  return value == "off" || value == "0" || value == "no" || value == "false";
}

}  // namespace

FolderWatcher::~FolderWatcher() {
  if (fd_ >= 0) ::close(fd_);
}

void FolderWatcher::leave_if_forked() {
  if (fd_ < 0 || owner_ == static_cast<long>(::getpid())) return;
  // Closing our copy of the descriptor leaves the parent's queue as it is.
  ::close(fd_);
  fd_ = -1;
  unavailable_ = true;
  events_.clear();
}

std::optional<int> FolderWatcher::add(const std::string& folder) {
  leave_if_forked();
  if (unavailable_) return std::nullopt;
  if (fd_ < 0) {
    if (turned_off() || (fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) < 0) {
      unavailable_ = true;
      return std::nullopt;
    }
    owner_ = static_cast<long>(::getpid());
  }
  int wd = ::inotify_add_watch(fd_, folder.c_str(), WATCHED_EVENTS);
  if (wd < 0) return std::nullopt;
  // A folder already watched was judged when its watch was added: the path still leads to it.
  if (events_.contains(wd)) return wd;
  if (remote_file_system(folder)) {
    ::inotify_rm_watch(fd_, wd);
    return std::nullopt;
  }
  events_.emplace(wd, 0);
  return wd;
}

void FolderWatcher::remove(int id) {
  leave_if_forked();
  if (events_.erase(id) && fd_ >= 0) ::inotify_rm_watch(fd_, id);
}

void FolderWatcher::drain() {
  leave_if_forked();
  if (fd_ < 0) return;
  alignas(struct inotify_event) char buffer[16384];
  while (true) {
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      // Events may have been lost: every watch counts a change.
      ++overflows_;
      return;
    }
    for (ssize_t at = 0; at < n;) {
      struct inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      at += static_cast<ssize_t>(sizeof event + event.len);
      if (event.mask & IN_Q_OVERFLOW) {
        ++overflows_;
      } else if (event.mask & IN_IGNORED) {
        events_.erase(event.wd);
      } else if (auto it = events_.find(event.wd); it != events_.end()) {
        ++it->second;
      }
    }
  }
}

std::optional<uint64_t> FolderWatcher::stamp(int id) const {
  if (fd_ >= 0 && owner_ != static_cast<long>(::getpid())) return std::nullopt;
  auto it = events_.find(id);
  if (it == events_.end()) return std::nullopt;
  return it->second + overflows_;
}

void FolderWatcher::simulate_overflow(bool disable) {
  ++overflows_;
  if (!disable) return;
  unavailable_ = true;
  events_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

#else

// No notifications: every load checks by stat.
FolderWatcher::~FolderWatcher() = default;
void FolderWatcher::leave_if_forked() {}
std::optional<int> FolderWatcher::add(const std::string&) {
  return std::nullopt;
}
void FolderWatcher::remove(int) {}
void FolderWatcher::drain() {}
std::optional<uint64_t> FolderWatcher::stamp(int) const {
  return std::nullopt;
}
void FolderWatcher::simulate_overflow(bool disable) {
  ++overflows_;
  unavailable_ = unavailable_ || disable;
}

#endif

}  // namespace vesk
