#include "vesk/table/record_write.hpp"

#include <vector>

#include "vesk/format/record_parser.hpp"
#include "vesk/table/validator.hpp"
#include "vesk/util/error.hpp"
#include "vesk/util/fs.hpp"
#include "vesk/util/text.hpp"

namespace vesk {

void check_record(const std::string& path, std::string_view content, const Schema& schema,
                  const std::string& folder) {
  // Judged on the text rather than on the file read back after writing: reading gives back exactly these
  // bytes, so the outcome is the same and a record that fails is never on disk, not even for a moment.
  std::string stored = relative_path(path, folder);
  try {
    check_readable_size(path, content.size());
  } catch (const Error& e) {
    throw unreadable_record(stored, e.message());
  }
  std::vector<ValidationError> findings = validate_file(
      parse_file_content(content, std::move(stored), schema.rules.normalize_numbered_headings), schema);
  if (findings.empty()) return;
  std::vector<std::string> messages;
  for (const auto& f : findings) messages.push_back(f.message);
  throw Error(ErrorKind::Other, "Validation failed: " + join(messages, "; ")).mark_constraint();
}

void write_and_validate(const std::string& path, std::string_view content, const Schema& schema,
                        const std::string& folder, const AfterValidWrite& after_valid) {
  check_record(path, content, schema, folder);
  atomic_write(path, content);
  if (after_valid) after_valid(path, content);
}

}  // namespace vesk
