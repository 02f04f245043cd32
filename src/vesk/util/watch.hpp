// Change notifications for folders (inotify on Linux): how a long-lived handle learns that nothing in its
// folders changed without a stat per file. Where notifications are not to be had, nothing is watched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace vesk {

// The environment variable that turns notifications off ("off" or "0"): every load then checks by stat.
inline constexpr const char* WATCH_VARIABLE = "VESK_WATCH";

// One notification queue (one file descriptor, opened at the first watch and closed with the object) and
// the folders watched through it. Each watch counts the events seen in its folder (an entry created,
// deleted, renamed in or out, written, its attributes or link count changed; the folder itself moved or
// deleted). A lost queue entry (overflow) or a read error counts as an event on every watch, and a watch
// the kernel dropped has no count at all, so that doubt always reads as change. The watches say nothing
// about writes through a shared memory mapping (no event is raised for them), nor about a file changed
// through a hard link in another folder. Not thread safe: its owner serialises the calls.
class FolderWatcher {
 public:
  FolderWatcher() = default;
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Watches `folder` itself (not its subfolders) and returns the id of the watch: the same id while the
  // path leads to the same folder, another once it leads elsewhere. None where notifications cannot be
  // trusted or had: not Linux, turned off by WATCH_VARIABLE, a network, cluster or FUSE file system (whose
  // changes made elsewhere raise no event here), the watch limits reached, or any other failure. Never
  // throws: the caller then checks by stat.
  std::optional<int> add(const std::string& folder);
  // Stops a watch (one no longer wanted); unknown ids are ignored.
  void remove(int id);
  // Reads every queued event into the counts.
  void drain();
  // A number that moves on with every event in the watch's folder since it was added; none for a watch that
  // is gone (its folder deleted or moved off the file system, or removed).
  std::optional<uint64_t> stamp(int id) const;

  // For tests: behaves as if the queue had overflowed (and, with `disable`, as if notifications could not
  // be had from now on).
  void simulate_overflow(bool disable = false);

 private:
  // In a process forked from the one that opened the queue: the two share it, and events one of them reads
  // are lost to the other, so the child gives it up (and checks by stat) without reading from it.
  void leave_if_forked();

  [[maybe_unused]] int fd_ = -1;     // unused where there are no notifications
  [[maybe_unused]] long owner_ = 0;  // the process that opened fd_
  bool unavailable_ = false;
  uint64_t overflows_ = 0;
  [[maybe_unused]] std::unordered_map<int, uint64_t> events_;  // live watches and their counts
};

}  // namespace vesk
