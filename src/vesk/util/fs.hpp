#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// Reads a whole file; throws an Io error "<path>: <reason>".
std::string read_file(const std::string& path);

bool path_exists(const std::string& path);
bool is_directory(const std::string& path);
bool is_regular_file(const std::string& path);

// `dir` joined with `name` by one "/".
std::string join_path(std::string_view dir, std::string_view name);
// The parent folder of a path ("." when it has none) and the last component.
std::string parent_path(std::string_view path);
std::string file_name(std::string_view path);

}  // namespace vesk
