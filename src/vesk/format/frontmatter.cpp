/*
 * Finds a frontmatter block by scanning lines: the first line opens it, and the next delimiter
 * line closes it.
 */
#include "vesk/format/frontmatter.hpp"

#include "vesk/util/text.hpp"

namespace vesk {

namespace {

bool is_delimiter(std::string_view line) {
  // Most lines open with a printable ASCII character other than a dash, which no trimming takes away.
  if (!line.empty() && line[0] != '-' && line[0] > ' ' && line[0] < 0x7F) return false;
  return trim(line) == "---";
}

}  // namespace

bool opens_frontmatter(const std::vector<std::string_view>& lines) {
  // Skipping a byte-order mark lets a file that starts with one still open a block.
  return !lines.empty() && is_delimiter(skip_bom(lines[0]));
}

std::optional<size_t> frontmatter_close(const std::vector<std::string_view>& lines) {
  if (!opens_frontmatter(lines)) return std::nullopt;
  // The search starts after the opening line, so that line cannot also close the block.
  for (size_t i = 1; i < lines.size(); ++i)
    if (is_delimiter(lines[i])) return i;
  return std::nullopt;
}

std::optional<FrontmatterSpan> find_frontmatter(std::string_view text) {
  std::vector<std::string_view> lines = split_lines(text);
  std::optional<size_t> close = frontmatter_close(lines);
  if (!close) return std::nullopt;
  auto offset = [&](size_t line) { return static_cast<size_t>(lines[line].data() - text.data()); };
  FrontmatterSpan span;
  span.yaml_begin = offset(1);
  span.close_begin = offset(*close);
  // `yaml_end` is the byte before the closing line. For "---\na: 1\n---", yaml_begin is 4,
  // close_begin is 9 and yaml_end is 8. When the block is empty (close is 1), yaml_end equals
  // yaml_begin.
  span.yaml_end = *close > 1 ? span.close_begin - 1 : span.yaml_begin;
  return span;
}

}  // namespace vesk
