/*
 * Lists the record files of a table folder and judges relative record paths. `record_file_names`
 * either filters one listing or hands it to `collect`, which descends into real subfolders
 * depth-first with a growing path prefix and records the walk in an optional `RecordWalk`.
 * `unread_subfolders` reuses `collect` to count what a non-recursive table skips. `data_files`
 * reads the schema to decide whether to recurse, and `table_reads` applies the same naming rules
 * to a single path.
 */
#include "vesk/table/record_files.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "vesk/format/schema.hpp"
#include "vesk/util/error.hpp"

namespace vesk {

namespace {

// A real folder, not a symlink to one: following links could loop or leave the table.
bool is_real_directory(const Folder& folder, const DirEntry& e) {
  if (e.type == DirEntry::Type::Directory) return true;
  // An Unknown type means the listing did not say what the entry is. `symlink_status` does not
  // follow a link, so a link to a folder is not a directory here, and a failed stat also gives
  // false.
  if (e.type != DirEntry::Type::Unknown) return false;
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::symlink_status(join_path(folder.path(), e.name), ec));
}

// The record `name` of a listing, noted in `walk` when it may be a symlink.
void add_record(const DirEntry& e, std::string name, std::vector<std::string>& out, RecordWalk* walk) {
  // Any entry not reported as Regular, Unknown included, is noted as a possible link.
  if (walk && e.type != DirEntry::Type::Regular) walk->links.push_back(name);
  out.push_back(std::move(name));
}

// Appends the records below `folder` (named with `prefix` before them) to `out`.
void collect(const Folder& folder, const std::vector<DirEntry>& listing, const std::string& prefix,
             std::vector<std::string>& out, RecordWalk* walk = nullptr) {
  for (const DirEntry& e : listing) {
    if (is_record_file_name(e.name) && !folder.entry_is_directory(e)) {
      add_record(e, prefix + e.name, out, walk);
    } else if (!is_ignored_folder_name(e.name) && is_real_directory(folder, e)) {
      try {
        Folder sub(join_path(folder.path(), e.name));
        // The subfolder is listed before it is noted in `walk`, so a folder that fails to open or
        // list is neither noted nor walked.
        std::vector<DirEntry> entries = sub.entries();
        if (walk) walk->subfolders.push_back(prefix + e.name);
        // The prefix grows one level at a time, for example "" then "daily/" then "daily/2024/".
        collect(sub, entries, prefix + e.name + "/", out, walk);
      } catch (const Error&) {
        // A subfolder that cannot be opened holds nothing this table can read.
      }
    }
  }
}

}  // namespace

bool is_record_file_name(std::string_view name) {
  return name.ends_with(".md") && name != SCHEMA_FILE;
}

bool is_ignored_folder_name(std::string_view name) {
  return name.starts_with('.') || name == "node_modules";
}

std::vector<std::string> record_file_names(const Folder& folder, const std::vector<DirEntry>& listing,
                                           bool recursive, RecordWalk* walk) {
  std::vector<std::string> names;
  if (recursive) {
    collect(folder, listing, "", names, walk);
  } else {
    for (const DirEntry& e : listing)
      if (is_record_file_name(e.name) && !folder.entry_is_directory(e)) add_record(e, e.name, names, walk);
  }
  // Sorting runs over the full relative names in byte order, so nested names mix with top-level
  // ones: "a/z.md" sorts before "b.md".
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> list_record_files(const Folder& folder, bool recursive) {
  return record_file_names(folder, folder.entries(), recursive);
}

std::vector<std::pair<std::string, size_t>> unread_subfolders(const Folder& folder,
                                                              const std::vector<DirEntry>& listing) {
  std::vector<std::pair<std::string, size_t>> out;
  for (const DirEntry& e : listing) {
    // A folder named like a record, an ignored folder, or a link to a folder is never counted.
    if (is_record_file_name(e.name) || is_ignored_folder_name(e.name) || !is_real_directory(folder, e))
      continue;
    std::vector<std::string> below;
    try {
      Folder sub(join_path(folder.path(), e.name));
      // No walk is passed, so this only gathers names; their count is the tally at any depth.
      collect(sub, sub.entries(), "", below);
    } catch (const Error&) {
      continue;
    }
    // A subfolder holding no records at any depth is left out.
    if (!below.empty()) out.emplace_back(e.name, below.size());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool reads_subfolders(const std::string& folder) {
  try {
    return load_schema(folder).recursive;
  } catch (const Error&) {
    return false;
  }
}

std::vector<std::string> data_files(const std::string& folder) {
  std::vector<std::string> names;
  try {
    Folder dir(folder);
    names = list_record_files(dir, reads_subfolders(folder));
  } catch (const Error&) {
    // Failing to open or list the folder gives no files; a schema that cannot be read only turns
    // recursion off.
    return {};
  }
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const auto& name : names) paths.push_back(join_path(folder, name));
  return paths;
}

bool table_reads(std::string_view rel, bool recursive) {
  size_t slash = rel.rfind('/');
  // The base name is checked first, so "notes/schema-like" paths fail here before their folders
  // are looked at.
  if (!is_record_file_name(slash == std::string_view::npos ? rel : rel.substr(slash + 1))) return false;
  if (slash == std::string_view::npos) return true;
  if (!recursive) return false;
  for (size_t start = 0; start < slash;) {
    size_t end = rel.find('/', start);
    std::string_view part = rel.substr(start, end - start);
    // Each folder step must be non-empty and not ignored. For "daily/2024/x.md" the steps "daily"
    // and "2024" pass, while "a//x.md" and ".git/x.md" are refused.
    if (part.empty() || part == ".." || is_ignored_folder_name(part)) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace vesk
