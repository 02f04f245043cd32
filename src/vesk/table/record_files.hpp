// Which entries of a table folder are records: the one rule every reader and writer of a table lists by.
// A record is an entry named "*.md", other than the schema file, that is not a folder; reading one that is
// not a regular file fails (a finding), so a FIFO or device named like a record is never waited on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vesk/util/fs.hpp"

namespace vesk {

// A record file name ends in ".md" (case-sensitive) and is not the schema file; hidden files count.
bool is_record_file_name(std::string_view name);

// The record file names among a listing of `folder`, in byte order. Folders named like records are left out.
std::vector<std::string> record_file_names(const Folder& folder, const std::vector<DirEntry>& listing);
// The same for a fresh listing. Throws an Io error when the folder cannot be listed.
std::vector<std::string> list_record_files(const Folder& folder);

// The record files of a table folder as full paths in name order; a folder that cannot be listed has none.
std::vector<std::string> data_files(const std::string& folder);

}  // namespace vesk
