// The checksums file of a table folder: what the engine last wrote to each record, so that a load can
// flag the rows whose files were changed by hand. Every engine write keeps it in step through sync_checksums.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

inline constexpr const char* CHECKSUMS_FILE = "_checksums.json";
inline constexpr const char* CHECKSUM_ALGORITHM = "xxhash64";

// The hashes of a table's record files as the engine last wrote them, keyed by file name (the final path
// component as text) in byte order.
struct ChecksumFile {
  std::string algorithm = CHECKSUM_ALGORITHM;
  std::map<std::string, std::string> files;
};

// XXH64 with seed 0 as 16 lowercase hexadecimal digits.
std::string content_hash(std::string_view bytes);

// The file's text: two-space indented JSON, "algorithm" before "files", no final line break.
std::string serialize_checksums(const ChecksumFile& checksums);

// The folder's checksum file, or none when it is missing, unreadable or not of the expected shape.
std::optional<ChecksumFile> load_checksums(const std::string& folder);
// The same from the file's text.
std::optional<ChecksumFile> parse_checksums(std::string_view text);
// Replaces the folder's checksum file. Throws an Io error.
void save_checksums(const std::string& folder, const ChecksumFile& checksums);
// Records the hash of content just written under `name`.
void update_checksum(const std::string& folder, const std::string& name, std::string_view content);
// Forgets `name`; a folder without a (readable) checksum file is left alone.
void remove_checksum(const std::string& folder, const std::string& name);
// The one step every engine write takes after changing record files (and recovery after restoring them):
// the entries of `names` (record file names in `folder`) are brought in step with the files as they are
// now, a readable file hashed, a missing or unreadable one forgotten, in one save. A folder without a
// (readable) checksum file is left alone: writes never create one. Throws the save's Io error.
void sync_checksums(const std::string& folder, const std::vector<std::string>& names);
// The same for records the caller has just written, hashed from `contents` (one per name, what was written)
// instead of being read back.
void sync_checksums(const std::string& folder, const std::vector<std::string>& names,
                    const std::vector<std::string_view>& contents);

// The checksum file's path when a multi-file change must journal it (it exists and holds text), so that a
// change undone restores the checksums it had; else nothing.
std::vector<std::string> journaled_checksums(const std::string& folder);

// Hashes every record file of the folder afresh and saves the result, under the table's write lock (the
// caller holds none); returns the number of files hashed. Throws an Io error when the folder cannot be listed
// or a record cannot be read (nothing is saved then).
size_t regenerate_checksums(const std::string& folder);

}  // namespace vesk
