// The last step of every record write: the content judged against the schema as it would read back, and
// written only when it passes. Tables call it for each record they write, under their lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "vesk/format/schema.hpp"

namespace vesk {

// What a caller does once a written record has validated.
using AfterValidWrite = std::function<void(const std::string& path, std::string_view content)>;

// Refuses a record's content as reading it back from `path` would: content the reader cannot take (longer
// than the file bound, or not UTF-8) is the Parse error parse_file gives ("Cannot read {path}: {reason}",
// the path relative to `folder`), and content that fails validation is the Other error "Validation failed:
// {}" with the findings' messages joined by "; ". Nothing is written; safe to call from several threads.
void check_record(const std::string& path, std::string_view content, const Schema& schema,
                  const std::string& folder);

// Writes a record that passes `check_record` through `atomic_write`; one that does not is never written, and
// the error is thrown. `after_valid` runs once the file is written. The caller holds the table lock.
void write_and_validate(const std::string& path, std::string_view content, const Schema& schema,
                        const std::string& folder, const AfterValidWrite& after_valid = {});

}  // namespace vesk
