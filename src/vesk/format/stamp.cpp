#include "vesk/format/stamp.hpp"
#include "vesk/format/frontmatter.hpp"

#include <string_view>
#include <vector>

#include "vesk/util/text.hpp"
#include "vesk/format/line_edit.hpp"
#include "vesk/util/fs.hpp"

namespace vesk {

namespace {

// "name:" or "name :" at the start of a frontmatter line (indentation ignored). The YAML is not read, so
// a key nested in a mapping or a block scalar counts too.
bool starts_with_key(std::string_view line, std::string_view name) {
  std::string_view rest = trim_start(line);
  if (!rest.starts_with(name)) return false;
  rest.remove_prefix(name.size());
  return rest.starts_with(":") || rest.starts_with(" :");
}

}  // namespace

StampResult stamp_file(const std::string& path, std::optional<DateTime> today) {
  std::string ts = format_datetime(today ? *today : now_local());
  std::string text = read_text_file(path);
  std::vector<std::string_view> lines = split_lines(text);
  auto close = frontmatter_close(lines);
  if (!close) return {};

  std::vector<std::string_view> frontmatter(lines.begin() + 1,
                                            lines.begin() + static_cast<std::ptrdiff_t>(*close));
  bool has_created = false;
  std::optional<size_t> modified_at;
  for (size_t i = 0; i < frontmatter.size(); ++i) {
    if (starts_with_key(frontmatter[i], "created")) has_created = true;
    if (starts_with_key(frontmatter[i], "modified")) modified_at = i;
  }
  std::string created_line = "created: \"" + ts + "\"";
  std::string modified_line = "modified: \"" + ts + "\"";
  if (!has_created) frontmatter.push_back(created_line);
  if (modified_at) {
    frontmatter[*modified_at] = modified_line;
  } else {
    frontmatter.push_back(modified_line);
  }

  std::vector<std::string_view> out;
  out.reserve(lines.size() + 2);
  std::string opener = std::string(bom_of(text)) + "---";
  out.push_back(opener);
  out.insert(out.end(), frontmatter.begin(), frontmatter.end());
  out.push_back("---");
  out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(*close) + 1, lines.end());
  atomic_write(path, join_lines(out));
  return {!has_created, true};
}

}  // namespace vesk
