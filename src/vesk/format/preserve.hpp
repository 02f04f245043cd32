// Line-exact edits of a record's frontmatter for tables that keep their files as written: only the lines of
// the keys that change are rewritten, in the style they had where it can be kept; every other byte stays.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/format/model.hpp"

namespace vesk {

// One key to set: its new value and, when the schema declares it, the field's type.
struct FrontmatterChange {
  std::string key;
  Value value;
  std::optional<FieldType> declared;
};

// `text` (a whole record file) with each change made on its key's lines; a key the block lacks goes after
// the last existing one. A key whose value already reads as the new one keeps its lines. A changed value
// keeps a bare, single-quoted or flow-list style and a trailing comment where the new value allows; new
// lines end like the file's first line (LF or CRLF). None when the block cannot be edited line by line: no
// complete block, a top-level entry that does not read as exactly one key, or a repeated key; `why` then
// says which, for a message.
std::optional<std::string> edit_frontmatter_lines(std::string_view text,
                                                  const std::vector<FrontmatterChange>& changes,
                                                  std::string* why = nullptr);

// The end of the closing "---" line (after its line break, or the end of the text), or none without a
// complete block: where a record's body begins.
std::optional<size_t> body_offset(std::string_view text);

}  // namespace vesk
