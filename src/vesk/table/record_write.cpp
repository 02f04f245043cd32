#include "vesk/table/record_write.hpp"

#include <unistd.h>

#include <vector>

#include "vesk/format/record_parser.hpp"
#include "vesk/table/validator.hpp"
#include "vesk/util/error.hpp"
#include "vesk/util/fs.hpp"
#include "vesk/util/text.hpp"

namespace vesk {

void write_and_validate(const std::string& path, std::string_view content,
                        const std::optional<std::string>& previous, const Schema& schema,
                        const std::string& folder, const AfterValidWrite& after_valid) {
  atomic_write(path, content);
  auto undo = [&] {
    if (previous)
      atomic_write(path, *previous);
    else
      ::unlink(path.c_str());
  };
  std::vector<ValidationError> findings;
  try {
    findings = validate_file(parse_file(path, folder, schema.rules.normalize_numbered_headings), schema);
  } catch (const Error&) {
    // A record that cannot even be read back must not replace a readable one.
    undo();
    throw;
  }
  if (!findings.empty()) {
    undo();
    std::vector<std::string> messages;
    for (const auto& f : findings) messages.push_back(f.message);
    throw Error(ErrorKind::Other, "Validation failed: " + join(messages, "; "));
  }
  if (after_valid) after_valid(path, content);
}

}  // namespace vesk
