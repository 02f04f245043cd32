#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// Reads a whole file; throws an Io error "<path>: <reason>".
std::string read_file(const std::string& path);
// The same for a file that must hold UTF-8 text; other bytes are an Io error too.
std::string read_text_file(const std::string& path);

bool path_exists(const std::string& path);
bool is_directory(const std::string& path);
bool is_regular_file(const std::string& path);

// `dir` joined with `name` by one "/".
std::string join_path(std::string_view dir, std::string_view name);
// The parent folder of a path ("." when it has none) and the last component.
std::string parent_path(std::string_view path);
std::string file_name(std::string_view path);

// The names of a folder's entries, without "." and "..", in no particular order. Throws an Io error.
std::vector<std::string> list_dir(const std::string& folder);

// `path` made absolute against the working directory and lexically normalised: no "." or ".." components,
// no doubled or trailing "/".
std::string absolute_path(const std::string& path);

// Whether `path` names an entry of `folder` or of a folder below it, judged on the real locations: symlinks
// in the folders on the way are resolved, the entry itself (which need not exist) is not.
bool is_inside_folder(const std::string& path, const std::string& folder);

}  // namespace vesk
