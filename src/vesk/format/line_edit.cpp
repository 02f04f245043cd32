#include "vesk/format/line_edit.hpp"

#include <fmt/format.h>

#include "vesk/util/error.hpp"
#include "vesk/util/fs.hpp"
#include "vesk/util/text.hpp"

namespace vesk {

std::string join_lines(const std::vector<std::string_view>& lines) {
  size_t total = 0;
  for (auto l : lines) total += l.size() + 1;
  std::string out;
  out.reserve(total);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

bool replace_if_changed(const std::string& path, std::string_view original, std::string_view updated) {
  if (original == updated) return false;
  atomic_write(path, updated);
  return true;
}

}  // namespace vesk
