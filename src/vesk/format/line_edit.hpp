// Plumbing shared by the editors that change record and schema files line by line, keeping every byte
// they do not touch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/format/frontmatter.hpp"
#include "vesk/util/fs.hpp"

namespace vesk {


// The 1-based line of a block-style frontmatter key, found by its indentation: `key_path` names a top-level
// key, then a key nested under it, and so on. None when a key is not written as "name:" on its own line
// (flow style, a quoted or complex key) or the file has no complete frontmatter block.
std::optional<uint64_t> frontmatter_key_line(std::string_view text, const std::vector<std::string>& key_path);

// Joins lines with single LFs (the inverse of `split_lines`).
std::string join_lines(const std::vector<std::string_view>& lines);

// Writes `updated` over `path` through `atomic_write` when it differs from `original`; true when written.
bool replace_if_changed(const std::string& path, std::string_view original, std::string_view updated);

}  // namespace vesk
