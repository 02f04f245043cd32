#include "vesk/format/line_edit.hpp"

#include <fmt/format.h>

#include "vesk/util/error.hpp"
#include "vesk/util/fs.hpp"
#include "vesk/util/text.hpp"

namespace vesk {

namespace {

size_t indent_of(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

// Whether a line, less its indentation, opens the mapping entry `key` (bare or quoted).
bool opens_key(std::string_view rest, std::string_view key) {
  for (std::string_view quote : {"", "\"", "'"}) {
    size_t n = quote.size() * 2 + key.size();
    if (rest.size() > n && rest.substr(0, quote.size()) == quote &&
        rest.substr(quote.size(), key.size()) == key &&
        rest.substr(quote.size() + key.size(), quote.size()) == quote && rest[n] == ':' &&
        (rest.size() == n + 1 || rest[n + 1] == ' ' || rest[n + 1] == '\t'))
      return true;
  }
  return false;
}

}  // namespace

std::optional<uint64_t> frontmatter_key_line(std::string_view text,
                                             const std::vector<std::string>& key_path) {
  std::vector<std::string_view> lines = split_lines(text);
  std::optional<size_t> close = frontmatter_close(lines);
  if (!close || key_path.empty()) return std::nullopt;
  size_t at = 0;  // the line of the key found last (the opening "---" before the first)
  std::optional<size_t> parent_indent;
  for (const std::string& key : key_path) {
    bool found = false;
    // Only the first level of keys under the parent counts: deeper lines belong to its entries' values.
    std::optional<size_t> level = parent_indent ? std::nullopt : std::optional<size_t>(0);
    for (size_t i = at + 1; i < *close; ++i) {
      std::string_view line = lines[i];
      std::string_view rest = trim(line);
      if (rest.empty() || rest[0] == '#') continue;
      size_t indent = indent_of(line);
      if (parent_indent && indent <= *parent_indent) break;  // left the parent's block
      if (!level) level = indent;
      if (indent != *level || !opens_key(line.substr(indent), key)) continue;
      at = i;
      parent_indent = indent;
      found = true;
      break;
    }
    if (!found) return std::nullopt;
  }
  return static_cast<uint64_t>(at + 1);
}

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
