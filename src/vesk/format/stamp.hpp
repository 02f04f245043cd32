// Stamping a record's "created" and "modified" timestamps into its frontmatter: only the lines of those two
// keys change, and a file whose block cannot be edited that way is refused, never rewritten.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vesk/util/datetime.hpp"

namespace vesk {

struct StampResult {
  bool created_set = false;       // a "created" line was added
  bool modified_updated = false;  // the "modified" line was written
};

// `text` (a whole record file) with a `created: "<when>"` line added after the block's last line when the
// block has no top-level "created" key, and the top-level "modified" entry (its last one, continuation
// lines included) replaced by `modified: "<when>"`, or added after it; new lines end like the opening one
// (LF or CRLF) and both delimiters are written as plain "---". None when the text has no complete block.
// Throws an Other error naming `name`, without a result, when the block does not read as a YAML mapping or
// the edit would change any other value (a flow-style block, a key inside a multi-line value).
std::optional<std::string> stamped_text(std::string_view text, const DateTime& when, const std::string& name,
                                        StampResult& result);

// Stamps one record file in place with `today` (the local clock when absent), through `atomic_write`. A file
// without a complete frontmatter block is left untouched; a schema or database config (`_vesk.md`) is
// refused, like a block that `stamped_text` refuses (Other errors). Reading or writing fails with an Io
// error. Takes no lock: `write_in_table` runs it as a table write.
StampResult stamp_file(const std::string& path, std::optional<DateTime> today = std::nullopt);

}  // namespace vesk
