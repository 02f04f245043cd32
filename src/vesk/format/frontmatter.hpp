// Where a file's frontmatter block lies: the one rule every reader and editor of records, schemas and the
// database config uses. The first line is "---" and the next line that is "---" closes the block; white
// space around the dashes is ignored, so CRLF files count.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace vesk {

// The UTF-8 byte-order mark some editors put before the first line. One at the very start of a record,
// schema or config is skipped when the file is read and written again when the engine rewrites the file.
inline constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
inline bool starts_with_bom(std::string_view text) {
  return text.starts_with(UTF8_BOM);
}
// `text` without one leading byte-order mark.
inline std::string_view skip_bom(std::string_view text) {
  return starts_with_bom(text) ? text.substr(UTF8_BOM.size()) : text;
}
// The byte-order mark to write before a rewritten file: the one `previous` began with, if any.
inline std::string_view bom_of(std::string_view previous) {
  return starts_with_bom(previous) ? UTF8_BOM : std::string_view();
}

// Whether the first of a file's lines (as `split_lines` gives them) opens a frontmatter block; a
// byte-order mark before the dashes is skipped.
bool opens_frontmatter(const std::vector<std::string_view>& lines);

// The index of the closing "---" line, or none when the file has no complete block.
std::optional<size_t> frontmatter_close(const std::vector<std::string_view>& lines);

// A complete block as byte offsets into the text.
struct FrontmatterSpan {
  size_t yaml_begin = 0;   // the start of the line after the opening one
  size_t yaml_end = 0;     // the line break before the closing line (yaml_begin when the block is empty)
  size_t close_begin = 0;  // the start of the closing line
};
std::optional<FrontmatterSpan> find_frontmatter(std::string_view text);

}  // namespace vesk
