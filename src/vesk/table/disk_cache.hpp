// The rows and findings of a table folder kept on disk between processes: one cache file per folder in the
// user's cache folder, so that a new handle's first load parses only the record files changed since.
#pragma once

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

// The entries the cache file of `folder` holds, when it is whole (its checksum holds), belongs to the
// current user, names this folder, and was written by this very build of the engine for the same schema
// text and file-size bound. Any doubt gives none: the cache only ever saves parsing, and every entry is
// still checked against its file's time by the load that takes it. Never throws.
std::vector<TableCache::Entry> read_disk_cache(const std::string& cache_dir, const std::string& folder,
                                               std::string_view schema_text);

// Saves the settled entries of a load (the others are read again at every load anyway) through a fresh
// temporary file and a rename, so that a reader in another process sees the old cache or the new one,
// whole. A cache that cannot be written is only a slower next start: failures are ignored.
void write_disk_cache(const std::string& cache_dir, const std::string& folder, std::string_view schema_text,
                      const std::vector<TableCache::Entry>& entries);

}  // namespace vesk
