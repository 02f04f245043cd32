/*
 * Keeps a table folder's checksum file: a JSON object naming the hash algorithm and mapping each
 * record file name to its XXH64 hash in hex. Each changing function loads the file, edits the map
 * in memory and writes the whole text back through save_checksums. update_checksum starts from an
 * empty ChecksumFile when no readable file exists, which creates one; remove_checksum and both
 * sync_checksums leave such a folder alone. Loading turns read errors and malformed JSON into "no
 * file", while saving lets its errors through. regenerate_checksums alone rebuilds the map from
 * nothing, under the table's write lock.
 */
#include "vesk/table/checksums.hpp"

#include <fmt/format.h>
#include <xxhash.h>

#include <nlohmann/json.hpp>

#include "vesk/table/record_files.hpp"
#include "vesk/table/txn.hpp"
#include "vesk/util/error.hpp"
#include "vesk/util/fs.hpp"
#include "vesk/util/text.hpp"

namespace vesk {

std::string content_hash(std::string_view bytes) {
  // Zero-padded to 16 digits, so every hash has the same width: a hash of 0xabc prints as
  // 0000000000000abc.
  return fmt::format("{:016x}", XXH64(bytes.data(), bytes.size(), 0));
}

std::string serialize_checksums(const ChecksumFile& checksums) {
  // ordered_json keeps insertion order, so "algorithm" is written before "files", and the names
  // follow the std::map's byte order.
  nlohmann::ordered_json files = nlohmann::ordered_json::object();
  for (const auto& [name, hash] : checksums.files) files[name] = hash;
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["algorithm"] = checksums.algorithm;
  doc["files"] = std::move(files);
  try {
    // Names are already valid UTF-8 (file names are taken as lossy text); replacing keeps a stray byte from
    // failing the whole file.
    return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    // Rethrown as the engine's own Error type, so callers need not know the JSON library.
    throw Error(ErrorKind::Other, e.what());
  }
}

std::optional<ChecksumFile> load_checksums(const std::string& folder) {
  std::string text;
  try {
    // Any Error from reading, such as a missing or unreadable file, counts as having no checksum
    // file.
    text = read_file(join_path(folder, CHECKSUMS_FILE));
  } catch (const Error&) {
    return std::nullopt;
  }
  return parse_checksums(text);
}

std::optional<ChecksumFile> parse_checksums(std::string_view text) {
  // Without exceptions, malformed text yields a discarded value, which is not an object, so it
  // becomes nullopt on the next line.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  auto algorithm = doc.find("algorithm");
  auto files = doc.find("files");
  if (algorithm == doc.end() || !algorithm->is_string() || files == doc.end() || !files->is_object())
    return std::nullopt;
  ChecksumFile out;
  out.algorithm = algorithm->get<std::string>();
  for (const auto& [name, hash] : files->items()) {
    // A single non-string hash rejects the whole file, not just that entry.
    if (!hash.is_string()) return std::nullopt;
    out.files[name] = hash.get<std::string>();
  }
  return out;
}

void save_checksums(const std::string& folder, const ChecksumFile& checksums) {
  atomic_write(join_path(folder, CHECKSUMS_FILE), serialize_checksums(checksums));
}

void update_checksum(const std::string& folder, const std::string& name, std::string_view content) {
  // A missing file starts an empty map, so unlike sync_checksums this creates the file.
  ChecksumFile checksums = load_checksums(folder).value_or(ChecksumFile{});
  checksums.files[name] = content_hash(content);
  save_checksums(folder, checksums);
}

void remove_checksum(const std::string& folder, const std::string& name) {
  std::optional<ChecksumFile> checksums = load_checksums(folder);
  if (!checksums) return;
  checksums->files.erase(name);
  save_checksums(folder, *checksums);
}

void sync_checksums(const std::string& folder, const std::vector<std::string>& names) {
  // Nothing to change: skips both the load and the save.
  if (names.empty()) return;
  std::optional<ChecksumFile> checksums = load_checksums(folder);
  if (!checksums) return;
  for (const std::string& name : names) {
    try {
      // The key is the lossy UTF-8 form of the name, while the read uses the name's raw bytes. A
      // failed read drops the entry instead of keeping a stale hash.
      checksums->files[utf8_lossy(name)] = content_hash(read_file(join_path(folder, name)));
    } catch (const Error&) {
      checksums->files.erase(utf8_lossy(name));
    }
  }
  save_checksums(folder, *checksums);
}

void sync_checksums(const std::string& folder, const std::vector<std::string>& names,
                    const std::vector<std::string_view>& contents) {
  if (names.empty()) return;
  std::optional<ChecksumFile> checksums = load_checksums(folder);
  if (!checksums) return;
  for (size_t i = 0; i < names.size(); ++i)
    checksums->files[utf8_lossy(names[i])] = content_hash(contents[i]);
  save_checksums(folder, *checksums);
}

std::vector<std::string> journaled_checksums(const std::string& folder) {
  std::string path = join_path(folder, CHECKSUMS_FILE);
  try {
    // Only a file that reads as valid UTF-8 is journaled.
    if (is_valid_utf8(read_file(path))) return {path};
  } catch (const Error&) {
    // Missing or unreadable: there is nothing to restore, and no write will create it.
  }
  return {};
}

size_t regenerate_checksums(const std::string& folder) {
  // Under the lock, so that no writer changes a record between its hash and the save.
  TableLock lock = lock_for_writing(folder);
  Folder dir(folder);
  ChecksumFile checksums;
  std::vector<std::string> names = list_record_files(dir, reads_subfolders(folder));
  for (const std::string& name : names)
    checksums.files[utf8_lossy(name)] = content_hash(dir.read_entry(name));
  save_checksums(folder, checksums);
  // The count is of files listed and hashed. Two names with the same lossy form share one map
  // entry.
  return names.size();
}

}  // namespace vesk
