// A record file read into its parts: frontmatter, H1 title, H2 sections and parse errors, by a hand-written
// line scanner; also the line classifiers (fences, headings) the editors share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/util/error.hpp"
#include "vesk/format/yaml.hpp"

namespace vesk {

struct Section {
  std::string raw_heading;
  std::string normalized_heading;
  std::string body;
  uint64_t line_number = 0;
};

// A record file as read: frontmatter, title, sections and the problems met on the way.
struct ParsedFile {
  std::string path;
  YamlNode raw_frontmatter = YamlNode::mapping();
  std::optional<std::string> h1;
  std::optional<uint64_t> h1_line_number;
  std::vector<Section> sections;
  std::vector<std::string> parse_errors;
  bool has_loose_body = false;
};

// Reads and parses a record file. The only failure is an unreadable or non-UTF-8 file (a Parse error
// "Cannot read {path}: {reason}"); every content problem lands in `parse_errors`.
ParsedFile parse_file(const std::string& path, const std::optional<std::string>& relative_to, bool normalize);

// The second half of parse_file, for a caller that read the bytes itself: checks that they are UTF-8
// (the same Parse error as parse_file otherwise) and parses them under the stored path.
ParsedFile parse_file_content(std::string_view bytes, std::string stored_path, bool normalize);
// parse_file's error for a file that cannot be read or decoded: Parse "Cannot read {stored path}: {reason}".
Error unreadable_record(std::string_view stored_path, std::string_view reason);

// Parses record text; never fails.
ParsedFile parse_text(std::string_view text, std::string path, bool normalize);

// Drops a leading "12. " style number and trims.
std::string normalize_heading(std::string_view raw);

// The stored form of a path: relative to `relative_to` when that is a leading run of whole components.
std::string relative_path(const std::string& path, const std::optional<std::string>& relative_to);

// Line classifiers shared by everything that reads or edits record files. Each mirrors one pattern:
// a fence opener "^(`{3,}|~{3,})", an H1 "^#\s+(.+)$", an H2 "^##\s+(.+)$".
struct FenceRun {
  char ch;
  size_t len;
};
std::optional<FenceRun> match_fence_open(std::string_view line);
// The heading text (untrimmed group) of an H1 or H2 line, or none.
std::optional<std::string_view> match_h1(std::string_view line);
std::optional<std::string_view> match_h2(std::string_view line);

// Follows code fences through a file's lines. `fenced` is true for a fence line and for every line inside
// a fence: such lines are never headings. A fence closes only on a line that is nothing but a run of the
// same character at least as long as the opening one.
class FenceTracker {
 public:
  bool fenced(std::string_view line);

 private:
  std::optional<FenceRun> open_;
};

}  // namespace vesk
