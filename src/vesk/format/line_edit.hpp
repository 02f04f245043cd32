// Plumbing shared by the editors that change record and schema files line by line, keeping every byte
// they do not touch.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/format/frontmatter.hpp"
#include "vesk/util/fs.hpp"

namespace vesk {


// Joins lines with single LFs (the inverse of `split_lines`).
std::string join_lines(const std::vector<std::string_view>& lines);

// Writes `updated` over `path` through `atomic_write` when it differs from `original`; true when written.
bool replace_if_changed(const std::string& path, std::string_view original, std::string_view updated);

}  // namespace vesk
