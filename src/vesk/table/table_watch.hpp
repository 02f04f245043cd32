// The change notifications of one table's folders, as its cache uses them: whether a load may take the
// folder as the last load found it, and which record files must be looked at even then.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk/table/record_files.hpp"
#include "vesk/util/fs.hpp"
#include "vesk/util/watch.hpp"

namespace vesk {

// A load is quiet when every folder of the table (the folder itself, and each subfolder a recursive table
// reads) was watched since before the previous load began, no event came from any of them since then, and
// the table's path still leads to the folder watched. The previous load looked at everything after it
// began, so a quiet load may reuse its listing and skip the stat of every file, except those a change can
// reach without an event here: files of more than one hard link, records that may be symlinks, files whose
// time was not settled when read (`time_settled`) and files that could not be read. Without notifications
// (see FolderWatcher::add) no load is quiet. Guarded by the owner of the cache.
class TableWatch {
 public:
  TableWatch() = default;
  ~TableWatch();
  TableWatch(TableWatch&& other) noexcept;
  TableWatch& operator=(TableWatch&& other) noexcept;

  // Shares `watcher` (one queue for all tables of a database handle); otherwise one is made at first use.
  void share(std::shared_ptr<FolderWatcher> watcher);

  // At the start of a load, before the folder is looked at: whether the load is quiet. Watches the folder
  // when it is not watched yet, so that nothing after this call is missed.
  bool quiet(const std::string& folder);
  // After a load that succeeded: the next one may be quiet. A load that was not quiet gives what its walk
  // went through: the subfolders it entered are watched, and one watched only now makes the next load
  // look at everything again.
  void loaded(const std::string& folder, RecordWalk* walk);
  // The next load looks at everything.
  void disarm() { armed_ = false; }

  // Whether a quiet load must still look at the record `name` read with `time`.
  bool must_stat(const std::string& name, const std::optional<FileTime>& time, bool settled) const;

 private:
  struct Watched {
    std::string folder;  // relative to the table folder; "" for the folder itself (always first)
    int id;
    uint64_t stamp;  // the watch's stamp when last looked at
  };
  void forget();

  std::shared_ptr<FolderWatcher> watcher_;
  std::vector<Watched> watched_;
  std::vector<std::string> links_;  // sorted
  bool armed_ = false;              // a load succeeded since the last quiet() call
};

}  // namespace vesk
