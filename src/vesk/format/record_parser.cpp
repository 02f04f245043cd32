#include "vesk/format/record_parser.hpp"

#include <fmt/format.h>

#include "vesk/format/frontmatter.hpp"
#include "vesk/util/error.hpp"
#include "vesk/util/fs.hpp"
#include "vesk/util/text.hpp"

namespace vesk {

namespace {

// Length of one white-space character at `pos`, or 0.
size_t space_at(std::string_view s, size_t pos) {
  if (pos >= s.size()) return 0;
  unsigned char c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) return is_unicode_space(c) ? 1 : 0;
  size_t next = pos;
  return is_unicode_space(decode_utf8(s, next)) ? next - pos : 0;
}

// "<marker>\s+(.+)$" on the part of the line after the marker: the group, or none.
std::optional<std::string_view> heading_after(std::string_view line, size_t marker_len) {
  size_t pos = marker_len;
  size_t first = space_at(line, pos);
  if (first == 0) return std::nullopt;
  pos += first;
  size_t last_space_start = marker_len;
  size_t len;
  while ((len = space_at(line, pos)) != 0) {
    last_space_start = pos;
    pos += len;
  }
  if (pos < line.size()) return line.substr(pos);
  // Only white space follows: the group takes the last white-space character if the run has two or more.
  if (last_space_start == marker_len) return std::nullopt;
  return line.substr(last_space_start);
}

const char* frontmatter_kind(const YamlNode& n) {
  switch (n.kind) {
    case YamlNode::Kind::Bool:
      return "bool";
    case YamlNode::Kind::Int:
    case YamlNode::Kind::Float:
      return "number";
    case YamlNode::Kind::String:
      return "str";
    case YamlNode::Kind::Sequence:
      return "list";
    default:
      return "unknown";
  }
}

// A section being read. Its lines are contiguous in the text unless an H1 line was left out between them,
// so the body is usually one slice of the text; only a left-out line makes the lines be joined anew.
struct OpenSection {
  Section section;
  const char* begin = nullptr;  // the current run of adjacent lines
  const char* end = nullptr;
  std::string joined;  // the runs before a left-out line, joined with LF
  bool has_joined = false;

  void append(std::string_view line) {
    if (begin && line.data() != end + 1) {
      if (has_joined) joined += '\n';
      joined.append(begin, end);
      has_joined = true;
      begin = nullptr;
    }
    if (!begin) begin = line.data();
    end = line.data() + line.size();
  }
};

// The lines gathered, joined and trimmed.
std::string gathered_text(OpenSection& open) {
  std::string_view run = open.begin ? std::string_view(open.begin, static_cast<size_t>(open.end - open.begin))
                                    : std::string_view();
  if (!open.has_joined) return std::string(trim(run));
  if (open.begin) open.joined.append("\n").append(run);
  return std::string(trim(open.joined));
}

void close_section(ParsedFile& out, std::optional<OpenSection>& open) {
  if (!open) return;
  open->section.body = gathered_text(*open);
  out.sections.push_back(std::move(open->section));
  open.reset();
}

}  // namespace

std::optional<FenceRun> match_fence_open(std::string_view line) {
  if (line.empty() || (line[0] != '`' && line[0] != '~')) return std::nullopt;
  char c = line[0];
  size_t n = 0;
  while (n < line.size() && line[n] == c) ++n;
  if (n < 3) return std::nullopt;
  return FenceRun{c, n};
}

std::optional<std::string_view> match_h1(std::string_view line) {
  if (line.empty() || line[0] != '#') return std::nullopt;
  return heading_after(line, 1);
}

std::optional<std::string_view> match_h2(std::string_view line) {
  if (line.size() < 2 || line[0] != '#' || line[1] != '#') return std::nullopt;
  return heading_after(line, 2);
}

bool FenceTracker::fenced(std::string_view line) {
  if (auto run = match_fence_open(line)) {
    if (!open_) {
      open_ = run;
    } else if (run->ch == open_->ch && run->len >= open_->len && trim(line).size() == run->len) {
      open_.reset();
    }
    return true;
  }
  return open_.has_value();
}

std::string normalize_heading(std::string_view raw) {
  // "^\d+\.\s+": digits, a dot, then at least one white-space character (all of them taken).
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t next = pos;
    if (!is_unicode_digit(decode_utf8(raw, next))) break;
    pos = next;
  }
  if (pos > 0 && pos < raw.size() && raw[pos] == '.' && space_at(raw, pos + 1) != 0) {
    size_t after = pos + 1;
    after += leading_space_len(raw.substr(after));
    return std::string(trim(raw.substr(after)));
  }
  return std::string(trim(raw));
}

std::string relative_path(const std::string& path, const std::optional<std::string>& relative_to) {
  if (!relative_to) return utf8_lossy(path);
  std::string_view base = *relative_to;
  // Path component comparison: "." and empty components and repeated or trailing separators don't count.
  auto components = [](std::string_view p) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= p.size()) {
      size_t slash = p.find('/', start);
      if (slash == std::string_view::npos) slash = p.size();
      std::string_view part = p.substr(start, slash - start);
      if (!part.empty() && part != ".") parts.push_back(part);
      start = slash + 1;
    }
    return parts;
  };
  bool abs_path = !path.empty() && path[0] == '/';
  bool abs_base = !base.empty() && base[0] == '/';
  if (abs_path != abs_base) return utf8_lossy(path);
  auto pc = components(path);
  auto bc = components(base);
  if (bc.size() > pc.size()) return utf8_lossy(path);
  for (size_t i = 0; i < bc.size(); ++i)
    if (pc[i] != bc[i]) return utf8_lossy(path);
  std::string rest;
  for (size_t i = bc.size(); i < pc.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += pc[i];
  }
  return utf8_lossy(rest);
}

Error unreadable_record(std::string_view stored_path, std::string_view reason) {
  return Error(ErrorKind::Parse, fmt::format("Cannot read {}: {}", stored_path, reason));
}

ParsedFile parse_file_content(std::string_view bytes, std::string stored_path, bool normalize) {
  if (!is_valid_utf8(bytes)) throw unreadable_record(stored_path, "stream did not contain valid UTF-8");
  return parse_text(bytes, std::move(stored_path), normalize);
}

ParsedFile parse_file(const std::string& path, const std::optional<std::string>& relative_to,
                      bool normalize) {
  std::string stored = relative_path(path, relative_to);
  std::string text;
  try {
    text = read_file(path);
  } catch (const Error& e) {
    throw unreadable_record(stored, e.message());
  }
  return parse_file_content(text, std::move(stored), normalize);
}

ParsedFile parse_text(std::string_view text, std::string path, bool normalize) {
  ParsedFile out;
  out.path = std::move(path);
  // Room for the sections most records have, so that the list is not grown section by section.
  out.sections.reserve(4);
  // Line numbers are unaffected: the mark sits before the first line's text.
  std::vector<std::string_view> lines = split_lines(skip_bom(text));

  size_t body_start = 0;
  // One mark is skipped, not two.
  if (opens_frontmatter(lines) && !starts_with_bom(lines[0])) {
    size_t close = frontmatter_close(lines).value_or(0);
    if (close) {
      // The YAML block is a contiguous slice of the text: from the start of line 1 up to the LF before
      // `close`.
      size_t begin = static_cast<size_t>(lines[1].data() - text.data());
      size_t end = static_cast<size_t>(lines[close].data() - text.data());
      std::string_view yaml_text = close > 1 ? text.substr(begin, end - 1 - begin) : std::string_view();
      try {
        YamlNode doc = read_yaml(yaml_text);
        if (doc.is_mapping()) {
          out.raw_frontmatter = std::move(doc);
        } else if (!doc.is_null()) {
          out.parse_errors.push_back(
              fmt::format("Frontmatter is not a mapping (got {})", frontmatter_kind(doc)));
        }
      } catch (const YamlError& e) {
        out.parse_errors.push_back(fmt::format("Malformed YAML in frontmatter: {}", e.what()));
      }
      body_start = close + 1;
    } else {
      out.parse_errors.emplace_back("Unclosed frontmatter (no closing '---')");
      body_start = 1;
    }
  } else {
    out.parse_errors.emplace_back(NO_FRONTMATTER);
    out.missing_frontmatter = true;
  }

  std::optional<OpenSection> open;
  FenceTracker fences;
  // The lines before the first H2 other than the H1, as a run of the text; an H1 inside it is cut out.
  std::optional<OpenSection> intro;
  for (size_t i = body_start; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    uint64_t n = i + 1;
    if (fences.fenced(line)) {
      if (open) {
        open->append(line);
      } else {
        if (!intro) intro.emplace();
        intro->append(line);
      }
      continue;
    }
    if (auto title = match_h1(line)) {
      if (!out.h1) {
        out.h1 = std::string(trim(*title));
        out.h1_line_number = n;
      } else {
        out.parse_errors.push_back(
            fmt::format("Duplicate H1 at line {} (first was at line {})", n, *out.h1_line_number));
      }
      continue;
    }
    if (auto heading = match_h2(line)) {
      close_section(out, open);
      open.emplace();
      open->section.raw_heading = std::string(trim(*heading));
      open->section.normalized_heading =
          normalize ? normalize_heading(open->section.raw_heading) : open->section.raw_heading;
      open->section.line_number = n;
      continue;
    }
    if (open) {
      open->append(line);
    } else {
      if (!trim(line).empty()) out.has_loose_body = true;
      if (!intro) intro.emplace();
      intro->append(line);
    }
  }
  close_section(out, open);
  if (intro) out.intro = gathered_text(*intro);
  return out;
}

}  // namespace vesk
