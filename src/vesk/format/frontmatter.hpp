// Where a file's frontmatter block lies: the one rule every reader and editor of records, schemas and the
// database config uses. The first line is "---" and the next line that is "---" closes the block; white
// space around the dashes is ignored, so CRLF files count.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace vesk {

// Whether the first of a file's lines (as `split_lines` gives them) opens a frontmatter block.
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
