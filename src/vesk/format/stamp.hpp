// Stamping a record's "created" and "modified" timestamps into its frontmatter, line by line.
#pragma once

#include <optional>
#include <string>

#include "vesk/util/datetime.hpp"

namespace vesk {

struct StampResult {
  bool created_set = false;       // a "created" line was added
  bool modified_updated = false;  // the "modified" line was written
};

// Adds "created" when the frontmatter lacks it and sets "modified", both to `today` (the local clock when
// absent). A file without a complete frontmatter block is left untouched. Fails only with an Io error.
StampResult stamp_file(const std::string& path, std::optional<DateTime> today = std::nullopt);

}  // namespace vesk
