// Which entries of a table folder are records: the one rule every reader and writer of a table lists by.
// A record is an entry named "*.md", other than the schema file, that is not a folder; reading one that is
// not a regular file fails (a finding), so a FIFO or device named like a record is never waited on.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/util/fs.hpp"

namespace vesk {

// A record file name ends in ".md" (case-sensitive) and is not the schema file; hidden files count.
bool is_record_file_name(std::string_view name);

// Folders no table ever reads, whatever its schema says: hidden ones (".git", ".obsidian", ...) and
// "node_modules".
bool is_ignored_folder_name(std::string_view name);

// What a listing of record files went through, for a watcher of the table's folders: the subfolders it
// entered (relative to the table folder, for a recursive table) and the records that may be symlinks (the
// listing said so, or did not say what they are): a change to the file behind one is not a change of this
// folder. Both in walk order.
struct RecordWalk {
  std::vector<std::string> subfolders;
  std::vector<std::string> links;
};

// The record file names among a listing of `folder`, in byte order. Folders named like records are left out.
// With `recursive`, the records of every subfolder that is not ignored are named by their path relative
// to `folder` ("daily/2024/2024-03-01.md"); folders reached through a symlink are not followed. With
// `walk`, what the listing went through is noted there.
std::vector<std::string> record_file_names(const Folder& folder, const std::vector<DirEntry>& listing,
                                           bool recursive = false, RecordWalk* walk = nullptr);
// The same for a fresh listing. Throws an Io error when the folder cannot be listed.
std::vector<std::string> list_record_files(const Folder& folder, bool recursive = false);

// The subfolders of a listing of `folder` (not ignored) that hold record files at any depth, each with how
// many: what a table that does not read subfolders leaves unread. In name order.
std::vector<std::pair<std::string, size_t>> unread_subfolders(const Folder& folder,
                                                              const std::vector<DirEntry>& listing);

// Whether the table in `folder` reads its subfolders (its schema says "recursive: true"); false when the
// schema cannot be read.
bool reads_subfolders(const std::string& folder);

// The record files of a table folder as full paths in name order, through subfolders where its schema says
// so; a folder that cannot be listed has none.
std::vector<std::string> data_files(const std::string& folder);

// Whether `rel`, a path relative to a table folder, names a record that table reads.
bool table_reads(std::string_view rel, bool recursive);

}  // namespace vesk
