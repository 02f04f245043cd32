// Fuzz target: a record file's bytes through the record parser (frontmatter, H1, sections, fences, CRLF,
// invalid UTF-8), with and without heading normalisation.
#include <algorithm>

#include "fuzz_check.hpp"
#include "vesk/format/record_parser.hpp"
#include "vesk/util/error.hpp"
#include "vesk/util/text.hpp"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = fuzz::as_text(data, size);
  // One more line than newlines, so a trailing newline counts an empty last line; every reported
  // line number must fall within this.
  uint64_t lines = static_cast<uint64_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1;
  for (bool normalize : {false, true}) {
    try {
      ParsedFile parsed = parse_file_content(bytes, "r.md", normalize);
      fuzz::check(is_valid_utf8(bytes), "only UTF-8 is parsed");
      if (parsed.h1_line_number) fuzz::check(*parsed.h1_line_number <= lines, "H1 line within the file");
      for (const Section& s : parsed.sections)
        fuzz::check(s.line_number >= 1 && s.line_number <= lines, "section line within the file");
    } catch (const Error& e) {
      // Together with the check after a successful parse, this makes UTF-8 validity alone decide
      // whether parsing succeeds, in both heading modes.
      fuzz::check(e.kind() == ErrorKind::Parse && !is_valid_utf8(bytes), "only non-UTF-8 fails");
    }
  }
  FenceTracker fences;
  // Runs until start equals the size, so a final empty line is visited; npos from find is clamped
  // to the size for the last line.
  for (size_t start = 0; start <= bytes.size();) {
    size_t end = std::min(bytes.find('\n', start), bytes.size());
    std::string_view line = bytes.substr(start, end - start);
    if (!fences.fenced(line)) {
      match_h1(line);
      match_h2(line);
    }
    start = end + 1;
  }
  return 0;
}
