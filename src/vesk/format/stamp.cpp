/*
 * Stamps 'created' and 'modified' into a record's frontmatter by editing its lines instead of
 * rewriting the block. stamped_text replaces the lines of the 'modified' entry, or appends one,
 * and appends 'created' only when it is absent. It then re-reads the edited block as YAML and
 * refuses the edit unless just those values changed. stamp_file reads the file, picks the time and
 * writes back atomically.
 */
#include "vesk/format/stamp.hpp"

#include <fmt/format.h>

#include <vector>

#include "vesk/format/frontmatter.hpp"
#include "vesk/format/line_edit.hpp"
#include "vesk/format/schema.hpp"
#include "vesk/format/yaml.hpp"
#include "vesk/util/error.hpp"
#include "vesk/util/fs.hpp"
#include "vesk/util/text.hpp"

namespace vesk {

namespace {

size_t indent_of(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

// "name:" or "name :" after `indent` characters of indentation.
bool opens_key(std::string_view line, size_t indent, std::string_view name) {
  // The indentation must match exactly, so a nested key of the same name is not taken. Only ":" or
  // " :" may follow the name, so "modified_at:" does not match.
  if (indent_of(line) != indent) return false;
  std::string_view rest = line.substr(indent);
  if (!rest.starts_with(name)) return false;
  rest.remove_prefix(name.size());
  return rest.starts_with(":") || rest.starts_with(" :");
}

// The block's frontmatter read as a mapping (an empty block is an empty one), or none.
std::optional<YamlNode> read_mapping(const std::vector<std::string_view>& lines) {
  // A block that does not parse, or that reads as a list or a scalar, gives none. An empty block
  // reads as null and becomes an empty mapping.
  try {
    YamlNode doc = read_yaml(join_lines(lines));
    if (doc.untag().is_null()) return YamlNode::mapping();
    if (doc.untag().is_mapping()) return doc.untag();
  } catch (const YamlError&) {
  }
  return std::nullopt;
}

// Whether two mappings hold the same entries, in any order.
bool same_entries(const YamlNode& a, const YamlNode& b) {
  if (a.keys.size() != b.keys.size()) return false;
  for (size_t i = 0; i < a.keys.size(); ++i) {
    bool found = false;
    for (size_t j = 0; j < b.keys.size() && !found; ++j)
      found = a.keys[i] == b.keys[j] && a.children[i] == b.children[j];
    if (!found) return false;
  }
  return true;
}

Error cannot_stamp(const std::string& name, std::string_view why) {
  return Error(ErrorKind::Other,
               fmt::format("Cannot stamp {} in place: {}; set 'created' and 'modified' by hand", name, why));
}

}  // namespace

std::optional<std::string> stamped_text(std::string_view text, const DateTime& when, const std::string& name,
                                        StampResult& result) {
  std::string ts = format_datetime(when);
  std::vector<std::string_view> lines = split_lines(text);
  auto close = frontmatter_close(lines);
  // Without a closed frontmatter block nothing comes back and `result` is left untouched.
  if (!close) return std::nullopt;
  std::vector<std::string_view> block(lines.begin() + 1, lines.begin() + static_cast<std::ptrdiff_t>(*close));
  std::optional<YamlNode> before = read_mapping(block);
  if (!before) throw cannot_stamp(name, "its frontmatter does not read as a YAML mapping");

  // Top-level keys sit at the indentation of the block's first entry.
  size_t base = 0;
  for (std::string_view line : block) {
    std::string_view t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    base = indent_of(line);
    break;
  }
  // Lines keep their CR, so the opening line shows whether the file is CRLF, and the new lines get
  // the same ending.
  bool crlf = lines[0].ends_with('\r');
  std::string eol = crlf ? "\r" : "";
  std::string created_line = "created: \"" + ts + "\"" + eol;
  std::string modified_line = "modified: \"" + ts + "\"" + eol;

  std::optional<size_t> modified_at;
  // There is no break, so when the key appears twice at the top level, the last one is rewritten.
  for (size_t i = 0; i < block.size(); ++i)
    if (opens_key(block[i], base, "modified")) modified_at = i;
  bool has_created = before->get("created") != nullptr;
  std::vector<std::string_view> out;
  for (size_t i = 0; i < block.size(); ++i) {
    if (!modified_at || i != *modified_at) {
      out.push_back(block[i]);
      continue;
    }
    out.push_back(modified_line);
    // The entry's value goes with it: the lines indented below the key, or a block list at its column.
    size_t last = i;
    // Blank lines are passed over without being claimed. Example: "modified:", "  - a", "- b", "",
    // "title: x" drops the three lines of the entry and keeps the blank line and the title.
    for (size_t j = i + 1; j < block.size(); ++j) {
      std::string_view t = trim(block[j]);
      if (t.empty()) continue;
      bool under =
          indent_of(block[j]) > base || (indent_of(block[j]) == base && (t == "-" || t.starts_with("- ")));
      if (!under) break;
      last = j;
    }
    i = last;
  }
  // New entries go at the end of the block, and an existing 'created' is never changed.
  if (!has_created) out.push_back(created_line);
  if (!modified_at) out.push_back(modified_line);

  // The stamp must leave every other value as it was.
  YamlNode expected = *before;
  expected.set("modified", YamlNode::string(ts));
  if (!has_created) expected.set("created", YamlNode::string(ts));
  std::optional<YamlNode> after = read_mapping(out);
  if (!after || !same_entries(*after, expected))
    throw cannot_stamp(name,
                       "its frontmatter is not written as one 'key: value' entry per key (flow style, or a "
                       "key inside another value)");

  std::string delimiter = "---" + eol;
  // A byte order mark stays ahead of the opening delimiter, which is written anew as "---", like
  // the closing one.
  std::string opener = std::string(bom_of(text)) + delimiter;
  std::vector<std::string_view> all;
  all.reserve(lines.size() + 2);
  all.push_back(opener);
  all.insert(all.end(), out.begin(), out.end());
  all.push_back(delimiter);
  all.insert(all.end(), lines.begin() + static_cast<std::ptrdiff_t>(*close) + 1, lines.end());
  result = {!has_created, true};
  // `out` and `all` point into opener, delimiter, created_line and modified_line, so they must be
  // joined while those strings still live.
  return join_lines(all);
}

StampResult stamp_file(const std::string& path, std::optional<DateTime> today) {
  // A file with the schema's name is refused by its name alone, before it is read.
  if (file_name(path) == SCHEMA_FILE)
    throw Error(ErrorKind::Other,
                fmt::format("Cannot stamp {}: it is a table schema or database config, not a record", path));
  DateTime when = today ? *today : now_local();
  std::string text = read_text_file(path);
  StampResult result;
  std::optional<std::string> stamped = stamped_text(text, when, path, result);
  // A file without frontmatter is not written, and the returned result is the default-constructed
  // one.
  if (stamped) atomic_write(path, *stamped);
  return result;
}

}  // namespace vesk
