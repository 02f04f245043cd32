#include "vesk/format/migrate.hpp"
#include "vesk/format/frontmatter.hpp"

#include <algorithm>

#include "vesk/util/error.hpp"
#include "vesk/format/record_parser.hpp"
#include "vesk/util/text.hpp"
#include <fmt/format.h>

#include "vesk/format/line_edit.hpp"
#include "vesk/format/record_writer.hpp"
#include "vesk/util/fs.hpp"
#include "vesk/format/yaml.hpp"

namespace vesk {

namespace {

const char* const NOT_A_MAPPING = "schema frontmatter is not a YAML mapping";

// A record's text and its lines (views into the text, which the caller keeps).
struct LinesFile {
  std::string_view text;
  std::vector<std::string_view> lines;

  explicit LinesFile(std::string_view t) : text(t), lines(split_lines(t)) {}
  LinesFile(const LinesFile&) = delete;
  LinesFile& operator=(const LinesFile&) = delete;
};

// The edited lines as the record's new text, or none when they are the text it had.
std::optional<std::string> finish(const LinesFile& file, const std::vector<std::string_view>& lines) {
  std::string updated = join_lines(lines);
  if (updated == file.text) return std::nullopt;
  return updated;
}

// Reads a record, applies a text edit and writes the result when it changed: true then.
template <class Edit>
bool edit_file(const std::string& path, const Edit& edit) {
  std::string text = read_text_file(path);
  std::optional<std::string> updated = edit(std::string_view(text));
  return updated && replace_if_changed(path, text, *updated);
}

// "^{key}\s*:" with the key as literal text: only an unindented key matches.
bool starts_with_key(std::string_view line, std::string_view key) {
  if (!line.starts_with(key)) return false;
  size_t pos = key.size() + leading_space_len(line.substr(key.size()));
  return pos < line.size() && line[pos] == ':';
}

// The first frontmatter line holding `key`, or none (also when the file has no complete block).
std::optional<size_t> find_key_line(const std::vector<std::string_view>& lines, std::string_view key,
                                    size_t& close) {
  auto c = frontmatter_close(lines);
  if (!c) return std::nullopt;
  close = *c;
  for (size_t i = 1; i < close; ++i)
    if (starts_with_key(lines[i], key)) return i;
  return std::nullopt;
}

bool is_blank(std::string_view line) {
  return trim(line).empty();
}

bool is_indented(std::string_view line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

// "- item" (or a bare "-") at column 0: YAML lets a mapping's list value sit at the key's indentation.
bool is_sequence_item(std::string_view line) {
  std::string_view t = trim_end(line);
  return t == "-" || line.starts_with("- ") || line.starts_with("-\t");
}

// Marks the lines of `span` for removal, with the blank line just before its heading.
void mark_section(std::vector<bool>& removed, const std::vector<std::string_view>& lines,
                  const SectionSpan& span) {
  for (size_t i = span.start; i < span.end; ++i) removed[i] = true;
  if (span.start > 0 && is_blank(lines[span.start - 1])) removed[span.start - 1] = true;
}

std::vector<std::string_view> keep_unmarked(const std::vector<std::string_view>& lines,
                                            const std::vector<bool>& removed) {
  std::vector<std::string_view> out;
  out.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i)
    if (!removed[i]) out.push_back(lines[i]);
  return out;
}

// The title lines (H1 outside code fences) of a section: they are the record's title, not the section's
// text, so dropping the section must not take them along.
void unmark_titles(std::vector<bool>& removed, const std::vector<std::string_view>& lines,
                   const SectionSpan& span) {
  FenceTracker fences;
  for (size_t i = span.start + 1; i < span.end; ++i)
    if (!fences.fenced(lines[i]) && match_h1(lines[i])) removed[i] = false;
}

YamlNode& untag_mut(YamlNode& n) {
  return const_cast<YamlNode&>(n.untag());
}

// Moves the entry `from` to `to`: the old entry's place is taken by the mapping's last entry, and the
// moved definition goes to the end (or replaces `to` in place when that is already declared).
void rename_key(YamlNode& mapping, const std::string& from, const std::string& to) {
  const YamlNode* def = mapping.get(from);
  if (!def) return;
  YamlNode moved = *def;
  mapping.remove(from);
  mapping.set(to, std::move(moved));
}

YamlNode default_section_def() {
  YamlNode def = YamlNode::mapping();
  def.set("type", YamlNode::string("markdown"));
  def.set("required", YamlNode::boolean_node(false));
  return def;
}

}  // namespace

void check_field_name(std::string_view name, FieldPlace place, bool normalize) {
  auto refuse = [&](std::string_view why) {
    throw Error(ErrorKind::Other, fmt::format("Invalid field name {}: {}", quote_yaml(name), why));
  };
  if (name.empty()) refuse("a field name cannot be empty");
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) refuse("a field name cannot hold a line break or other control character");
  if (trim(name) != name) refuse("a field name cannot begin or end with white space");
  if (name.find(": ") != std::string_view::npos || name.ends_with(':'))
    refuse("a field name cannot hold ': ' or end with ':'");
  if (name.find(" #") != std::string_view::npos) refuse("a field name cannot hold ' #'");
  if (std::string_view("-#[{").find(name.front()) != std::string_view::npos)
    refuse("a field name cannot begin with '-', '#', '[' or '{'");
  if (place == FieldPlace::Frontmatter) {
    if (!stays_bare_key(name)) refuse("it would not read back as the same frontmatter key");
    return;
  }
  std::string line = "## " + std::string(name);
  auto heading = match_h2(line);
  if (!heading || (normalize ? normalize_heading(*heading) : std::string(trim(*heading))) != name)
    refuse("it would not read back as the same section heading");
}

std::vector<SectionSpan> find_sections(const std::vector<std::string_view>& lines, bool normalize) {
  size_t begin = 0;
  if (auto close = frontmatter_close(lines)) begin = *close + 1;
  std::vector<SectionSpan> spans;
  FenceTracker fences;
  for (size_t i = begin; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (fences.fenced(line)) continue;
    if (auto heading = match_h2(line)) {
      if (!spans.empty()) spans.back().end = i;
      std::string name = normalize ? normalize_heading(*heading) : std::string(trim(*heading));
      spans.push_back(SectionSpan{std::move(name), i, lines.size()});
    }
  }
  return spans;
}

std::string set_section_text(std::string_view text, std::string_view name, std::string_view section_text,
                             bool normalize) {
  std::vector<std::string_view> lines = split_lines(text);
  // New lines end as the file's do, so a CRLF file stays CRLF throughout.
  std::string_view eol = line_end_of(text);
  std::string body(trim(section_text));
  if (body.find('\r') == std::string::npos) body = with_line_end(body, eol);
  auto offset = [&](std::string_view line) { return static_cast<size_t>(line.data() - text.data()); };
  for (const auto& span : find_sections(lines, normalize)) {
    if (span.name != name) continue;
    std::string_view heading = lines[span.start];
    size_t begin = offset(heading) + (heading.ends_with('\r') ? heading.size() - 1 : heading.size());
    bool last = span.end >= lines.size();
    size_t end = last ? text.size() : offset(lines[span.end]);
    std::string out(text.substr(0, begin));
    out += eol;
    if (!body.empty()) out += fmt::format("{}{}{}", eol, body, eol);
    if (!last) out += eol;
    out += text.substr(end);
    return out;
  }
  std::string out(text);
  if (!out.empty() && !out.ends_with('\n')) out += eol;
  out += fmt::format("{}## {}{}", eol, name, eol);
  if (!body.empty()) out += fmt::format("{}{}{}", eol, body, eol);
  return out;
}

std::optional<std::string> rename_frontmatter_key(std::string_view text, std::string_view old_key,
                                                  std::string_view new_key) {
  LinesFile file(text);
  size_t close = 0;
  auto at = find_key_line(file.lines, old_key, close);
  if (!at) return std::nullopt;
  // Everything from the spaces before the colon to the end of the line stays as written.
  std::string renamed = std::string(new_key) + std::string(file.lines[*at].substr(old_key.size()));
  std::vector<std::string_view> lines = file.lines;
  lines[*at] = renamed;
  return finish(file, lines);
}

std::optional<std::string> drop_frontmatter_key(std::string_view text, std::string_view key) {
  LinesFile file(text);
  size_t close = 0;
  auto at = find_key_line(file.lines, key, close);
  if (!at) return std::nullopt;
  // The key's value goes with it: every indented line below it, and the items of a block list written at
  // the key's own column. An empty line counts as part of the value only when such lines follow it (the
  // paragraphs of a block scalar); cutting there would leave the rest of the value behind as broken YAML.
  size_t end = *at + 1;
  for (size_t i = end; i < close; ++i) {
    if (is_indented(file.lines[i]) || is_sequence_item(file.lines[i])) {
      end = i + 1;
    } else if (!is_blank(file.lines[i])) {
      break;
    }
  }
  std::vector<std::string_view> lines = file.lines;
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*at),
              lines.begin() + static_cast<std::ptrdiff_t>(end));
  return finish(file, lines);
}

std::optional<std::string> rename_section(std::string_view text, std::string_view old_name,
                                          std::string_view new_name, bool normalize) {
  LinesFile file(text);
  std::string heading = "## " + std::string(new_name);
  std::vector<std::string_view> lines = file.lines;
  for (const auto& span : find_sections(file.lines, normalize))
    if (span.name == old_name) lines[span.start] = heading;
  return finish(file, lines);
}

std::optional<std::string> drop_section(std::string_view text, std::string_view name, bool normalize) {
  LinesFile file(text);
  std::vector<SectionSpan> spans = find_sections(file.lines, normalize);
  std::erase_if(spans, [&](const SectionSpan& s) { return s.name != name; });
  if (spans.empty()) return std::nullopt;
  // Marking first and removing once keeps every range at its own lines even when two dropped sections
  // are adjacent.
  std::vector<bool> removed(file.lines.size(), false);
  for (const auto& span : spans) mark_section(removed, file.lines, span);
  for (const auto& span : spans) unmark_titles(removed, file.lines, span);
  return finish(file, keep_unmarked(file.lines, removed));
}

std::optional<std::string> merge_sections(std::string_view text, const std::vector<std::string>& sources,
                                          std::string_view target, bool normalize) {
  LinesFile file(text);
  std::vector<SectionSpan> spans = find_sections(file.lines, normalize);
  std::erase_if(spans, [&](const SectionSpan& s) {
    return std::find(sources.begin(), sources.end(), s.name) == sources.end();
  });
  // A record holding one source section still has it renamed to the target, or its text would be left
  // under a name the schema no longer declares.
  if (spans.empty() || (spans.size() == 1 && spans[0].name == target)) return std::nullopt;

  std::vector<std::string> bodies;
  for (const auto& span : spans) {
    std::vector<std::string_view> body(file.lines.begin() + static_cast<std::ptrdiff_t>(span.start + 1),
                                       file.lines.begin() + static_cast<std::ptrdiff_t>(span.end));
    std::string text(trim(join_lines(body)));
    if (!text.empty()) bodies.push_back(std::move(text));
  }
  std::string heading = "## " + std::string(target);
  std::string merged = join(bodies, "\n\n");

  // The first matching section becomes the target: heading, empty line, merged body, empty line.
  const SectionSpan& first = spans.front();
  std::vector<std::string_view> lines(file.lines.begin(),
                                      file.lines.begin() + static_cast<std::ptrdiff_t>(first.start));
  for (std::string_view l :
       {std::string_view(heading), std::string_view(), std::string_view(merged), std::string_view()})
    lines.push_back(l);
  lines.insert(lines.end(), file.lines.begin() + static_cast<std::ptrdiff_t>(first.end), file.lines.end());

  // The other matching sections all lie after the first; locate them in the updated lines, where the
  // empty line written after the merged body may be the one just before a removed heading.
  auto updated_index = [&](size_t original) { return first.start + 4 + (original - first.end); };
  std::vector<bool> removed(lines.size(), false);
  for (size_t k = 1; k < spans.size(); ++k)
    mark_section(removed, lines, {spans[k].name, updated_index(spans[k].start), updated_index(spans[k].end)});
  return finish(file, keep_unmarked(lines, removed));
}

bool rename_frontmatter_key_in_file(const std::string& path, std::string_view old_key,
                                    std::string_view new_key) {
  return edit_file(path,
                   [&](std::string_view text) { return rename_frontmatter_key(text, old_key, new_key); });
}

bool drop_frontmatter_key_in_file(const std::string& path, std::string_view key) {
  return edit_file(path, [&](std::string_view text) { return drop_frontmatter_key(text, key); });
}

bool rename_section_in_file(const std::string& path, std::string_view old_name, std::string_view new_name,
                            bool normalize) {
  return edit_file(
      path, [&](std::string_view text) { return rename_section(text, old_name, new_name, normalize); });
}

bool drop_section_in_file(const std::string& path, std::string_view name, bool normalize) {
  return edit_file(path, [&](std::string_view text) { return drop_section(text, name, normalize); });
}

bool merge_sections_in_file(const std::string& path, const std::vector<std::string>& sources,
                            std::string_view target, bool normalize) {
  return edit_file(path,
                   [&](std::string_view text) { return merge_sections(text, sources, target, normalize); });
}

void update_schema(const std::string& schema_path, const SchemaChanges& changes) {
  std::string text = read_text_file(schema_path);
  std::vector<std::string_view> lines = split_lines(text);
  auto close = frontmatter_close(lines);
  if (!close) return;

  std::vector<std::string_view> yaml_lines(lines.begin() + 1,
                                           lines.begin() + static_cast<std::ptrdiff_t>(*close));
  YamlNode doc;
  try {
    doc = read_yaml(join_lines(yaml_lines));
  } catch (const YamlError&) {
    // Rewriting would replace declarations we could not read.
    throw Error(ErrorKind::Other, NOT_A_MAPPING);
  }
  YamlNode& root = untag_mut(doc);
  if (!root.is_mapping()) throw Error(ErrorKind::Other, NOT_A_MAPPING);
  for (const char* key : {"frontmatter", "sections"})
    if (!root.get(key)) root.set(key, YamlNode::mapping());

  YamlNode& fields = untag_mut(*root.get_mut("frontmatter"));
  if (fields.is_mapping()) {
    if (changes.rename_frontmatter)
      rename_key(fields, changes.rename_frontmatter->first, changes.rename_frontmatter->second);
    if (changes.drop_frontmatter) fields.remove(*changes.drop_frontmatter);
  }
  YamlNode& sections = untag_mut(*root.get_mut("sections"));
  if (sections.is_mapping()) {
    if (changes.rename_section)
      rename_key(sections, changes.rename_section->first, changes.rename_section->second);
    if (changes.drop_section) sections.remove(*changes.drop_section);
    if (changes.merge_sections) {
      const auto& [merge_sources, merge_target] = *changes.merge_sections;
      std::optional<YamlNode> def;
      for (const auto& source : merge_sources) {
        if (const YamlNode* d = sections.get(source)) {
          def = *d;
          break;
        }
      }
      for (const auto& source : merge_sources) sections.remove(source);
      sections.set(merge_target, def ? std::move(*def) : default_section_def());
    }
  }

  std::string yaml;
  try {
    yaml = write_yaml(root);
  } catch (const YamlError& e) {
    throw Error(ErrorKind::Other, e.what());
  }
  std::string rebuilt = std::string(bom_of(text)) + "---\n" + std::string(trim_end(yaml)) + "\n---";
  for (size_t i = *close + 1; i < lines.size(); ++i) {
    rebuilt += '\n';
    rebuilt += lines[i];
  }
  atomic_write(schema_path, rebuilt);
}

MigrationSteps rename_field_steps(FieldPlace place, std::string old_name, std::string new_name,
                                  bool normalize) {
  SchemaChanges changes;
  if (place == FieldPlace::Frontmatter) {
    changes.rename_frontmatter.emplace(old_name, new_name);
    return {[=](std::string_view text) { return rename_frontmatter_key(text, old_name, new_name); },
            [=](const std::string& schema_path) { update_schema(schema_path, changes); }};
  }
  changes.rename_section.emplace(old_name, new_name);
  return {[=](std::string_view text) { return rename_section(text, old_name, new_name, normalize); },
          [=](const std::string& schema_path) { update_schema(schema_path, changes); }};
}

MigrationSteps drop_field_steps(FieldPlace place, std::string name, bool normalize) {
  SchemaChanges changes;
  if (place == FieldPlace::Frontmatter) {
    changes.drop_frontmatter = name;
    return {[=](std::string_view text) { return drop_frontmatter_key(text, name); },
            [=](const std::string& schema_path) { update_schema(schema_path, changes); }};
  }
  changes.drop_section = name;
  return {[=](std::string_view text) { return drop_section(text, name, normalize); },
          [=](const std::string& schema_path) { update_schema(schema_path, changes); }};
}

MigrationSteps merge_fields_steps(std::vector<std::string> sources, std::string target, bool normalize) {
  SchemaChanges changes;
  changes.merge_sections.emplace(sources, target);
  return {[=](std::string_view text) { return merge_sections(text, sources, target, normalize); },
          [=](const std::string& schema_path) { update_schema(schema_path, changes); }};
}

}  // namespace vesk
