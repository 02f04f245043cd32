#include "vesk/table/record_files.hpp"

#include <algorithm>

#include "vesk/format/schema.hpp"
#include "vesk/util/error.hpp"

namespace vesk {

bool is_record_file_name(std::string_view name) {
  return name.ends_with(".md") && name != SCHEMA_FILE;
}

std::vector<std::string> record_file_names(const Folder& folder, const std::vector<DirEntry>& listing) {
  std::vector<std::string> names;
  for (const DirEntry& e : listing)
    if (is_record_file_name(e.name) && !folder.entry_is_directory(e)) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> list_record_files(const Folder& folder) {
  return record_file_names(folder, folder.entries());
}

std::vector<std::string> data_files(const std::string& folder) {
  std::vector<std::string> names;
  try {
    Folder dir(folder);
    names = list_record_files(dir);
  } catch (const Error&) {
    return {};
  }
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const auto& name : names) paths.push_back(join_path(folder, name));
  return paths;
}

}  // namespace vesk
