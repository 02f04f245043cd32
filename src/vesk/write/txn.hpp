#pragma once

#include <string>
#include <string_view>

namespace vesk {

// Replaces a file's content through a fresh temporary file in the same folder (mode 0600), a full sync
// and a rename. The target holds either the old or the new content; the temporary file never outlives a
// failure. Throws an Io error.
void atomic_write(const std::string& path, std::string_view content);

}  // namespace vesk
