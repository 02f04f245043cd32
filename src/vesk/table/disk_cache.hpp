// The rows and findings of a table folder kept on disk between processes: one cache file per folder in the
// user's cache folder, so that a new handle's first load parses only the record files changed since.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/table/loader.hpp"

namespace vesk {

// The environment variable that moves the cache folder; set and empty, it turns the cache off.
inline constexpr const char* CACHE_DIR_VARIABLE = "VESK_CACHE_DIR";

// The cache folder a handle uses unless told otherwise: $VESK_CACHE_DIR when set (empty: none), else
// $XDG_CACHE_HOME/vesk, else $HOME/.cache/vesk; empty (no cache) when none of these is set.
std::string default_cache_dir();

// The file that keeps the cache of `folder` under `cache_dir`: named by a hash of the folder's real path.
std::string disk_cache_path(const std::string& cache_dir, const std::string& folder);

// A cache file mapped whole, and the shapes of the rows it keeps: what rows taken from it in part
// (EncodedRow) are decoded from again, and saved from. Mapped rather than read, since a narrow query reads
// only a few of its bytes: copying them all cost more than the rest of the take.
class DiskImage {
 public:
  // The file open as `fd` (taken over), mapped when it is a regular file of the current user that no one
  // else may write; empty() otherwise.
  explicit DiskImage(int fd);
  ~DiskImage();
  DiskImage(const DiskImage&) = delete;
  DiskImage& operator=(const DiskImage&) = delete;

  bool empty() const { return data_ == nullptr; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  // Whether the file still holds the bytes it was taken with: its size as mapped (reading past its end
  // would kill the process) and its payload's checksum. Only vesk writes the file, through a rename that
  // leaves the mapped one alone; this is for anyone who writes into it in place.
  bool intact() const;

  uint64_t hash = 0;  // of the payload, from the header, checked by the take
  std::vector<std::shared_ptr<RowShape>> shapes;

 private:
  int fd_ = -1;
  const char* data_ = nullptr;
  size_t size_ = 0;
};

// The entries the cache file of `folder` holds, when it is whole (its checksum holds), belongs to the
// current user, names this folder, and was written by this very build of the engine for the same schema
// text and file-size bound. Any doubt gives none: the cache only ever saves parsing, and every entry is
// still checked against its file's time by the load that takes it. Never throws.
// With `columns`, the rows hold only those columns and "path": each such entry keeps its `encoded` cells.
std::vector<TableCache::Entry> read_disk_cache(const std::string& cache_dir, const std::string& folder,
                                               std::string_view schema_text,
                                               const Projection& columns = std::nullopt);

// Decodes again in `columns` the rows of the entries that hold their `encoded` cells; an entry whose row
// then holds every column drops them. False when some row cannot be decoded, which the bytes a row was
// first decoded from never give.
bool decode_rows(std::vector<TableCache::Entry>& entries, const Projection& columns);

// Saves the settled entries of a load (the others are read again at every load anyway) through a fresh
// temporary file and a rename, so that a reader in another process sees the old cache or the new one,
// whole. A cache that cannot be written is only a slower next start: failures are ignored.
void write_disk_cache(const std::string& cache_dir, const std::string& folder, std::string_view schema_text,
                      const std::vector<TableCache::Entry>& entries);

}  // namespace vesk
