/*
 * Tracks which of a table's folders are watched through a FolderWatcher, with each watch's stamp
 * as last seen, so a load can tell whether anything changed since the previous one. quiet() runs
 * at the start of a load: it adds the root folder again, compares ids and stamps, and consumes the
 * armed flag. loaded() runs after a load that succeeded: it arms the flag again and rebuilds the
 * watched subfolders from the walk. must_stat() then picks the files that a quiet load must still
 * look at.
 */
#include "vesk/table/table_watch.hpp"

#include <algorithm>
#include <utility>

namespace vesk {

TableWatch::~TableWatch() {
  forget();
}

TableWatch::TableWatch(TableWatch&& other) noexcept
    : watcher_(std::move(other.watcher_)),
      watched_(std::exchange(other.watched_, {})),
      links_(std::move(other.links_)),
      armed_(std::exchange(other.armed_, false)) {}

TableWatch& TableWatch::operator=(TableWatch&& other) noexcept {
  if (this == &other) return *this;
  forget();
  watcher_ = std::move(other.watcher_);
  watched_ = std::exchange(other.watched_, {});
  links_ = std::move(other.links_);
  armed_ = std::exchange(other.armed_, false);
  return *this;
}

void TableWatch::share(std::shared_ptr<FolderWatcher> watcher) {
  // Sharing the same watcher again keeps the watches; a different watcher drops them and disarms,
  // since stamps from another queue cannot be compared.
  if (watcher_ == watcher) return;
  forget();
  watcher_ = std::move(watcher);
  armed_ = false;
}

void TableWatch::forget() {
  if (watcher_)
    for (const Watched& w : watched_) watcher_->remove(w.id);
  watched_.clear();
}

bool TableWatch::quiet(const std::string& folder) {
  // The flag is consumed here, so two calls without a loaded() between them make the second one
  // not quiet.
  bool armed = std::exchange(armed_, false);
  if (!watcher_) watcher_ = std::make_shared<FolderWatcher>();
  watcher_->drain();
  // Added again at every load: the id tells whether the path still leads to the folder watched.
  std::optional<int> root = watcher_->add(folder);
  // With no root watch, or a root id that differs from the first entry (the path now leads
  // elsewhere), tracking restarts from the root alone.
  if (!root || watched_.empty() || watched_.front().id != *root) {
    forget();
    if (root) watched_.push_back(Watched{"", *root, watcher_->stamp(*root).value_or(0)});
    return false;
  }
  bool quiet = armed;
  // Every stamp is refreshed even once the answer is false, so the next call compares against this
  // moment.
  for (Watched& w : watched_) {
    std::optional<uint64_t> stamp = watcher_->stamp(w.id);
    if (!stamp || *stamp != w.stamp) quiet = false;
    if (stamp) w.stamp = *stamp;
  }
  return quiet;
}

void TableWatch::loaded(const std::string& folder, RecordWalk* walk) {
  armed_ = true;
  if (!walk) return;
  links_ = std::move(walk->links);
  std::sort(links_.begin(), links_.end());
  if (watched_.empty()) return;  // no notifications
  // The root entry stays first; subfolders the walk no longer entered lose their watch below.
  std::vector<Watched> now{watched_.front()};
  for (const std::string& sub : walk->subfolders) {
    std::optional<int> id = watcher_->add(join_path(folder, sub));
    if (!id) {
      // A folder that cannot be watched: no load is quiet until every one can be.
      forget();
      armed_ = false;
      return;
    }
    auto before =
        std::find_if(watched_.begin(), watched_.end(), [&](const Watched& w) { return w.id == *id; });
    if (before != watched_.end()) {
      now.push_back(Watched{sub, *id, before->stamp});
    } else {
      // Watched after the walk listed it: a change in between would be missed.
      now.push_back(Watched{sub, *id, watcher_->stamp(*id).value_or(0)});
      armed_ = false;
    }
  }
  for (const Watched& w : watched_)
    if (std::none_of(now.begin(), now.end(), [&](const Watched& n) { return n.id == w.id; }))
      watcher_->remove(w.id);
  watched_ = std::move(now);
}

bool TableWatch::must_stat(const std::string& name, const std::optional<FileTime>& time, bool settled) const {
  // links_ was sorted in loaded(), as binary_search requires.
  return !time || !settled || time->links != 1 || std::binary_search(links_.begin(), links_.end(), name);
}

}  // namespace vesk
