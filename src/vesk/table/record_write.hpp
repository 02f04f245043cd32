// The last step of every record write: the file replaced, read back and judged against the schema, and
// undone when it does not pass. Tables call it for each record they write, under their lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/format/schema.hpp"

namespace vesk {

// What a caller does once a written record has validated.
using AfterValidWrite = std::function<void(const std::string& path, std::string_view content)>;

// Writes a record and judges it against the schema; a record that cannot be read back or fails validation
// is undone (the previous content restored, or a new file removed) before the error is thrown, "Validation
// failed: {}" with the findings' messages joined by "; ". `after_valid` runs once the file passed. The
// caller holds the table lock.
void write_and_validate(const std::string& path, std::string_view content,
                        const std::optional<std::string>& previous, const Schema& schema,
                        const std::string& folder, const AfterValidWrite& after_valid = {});

}  // namespace vesk
