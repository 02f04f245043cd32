#include "vesk/format/preserve.hpp"

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "vesk/format/frontmatter.hpp"
#include "vesk/format/line_edit.hpp"
#include "vesk/format/record_writer.hpp"
#include "vesk/format/yaml.hpp"
#include "vesk/util/text.hpp"

namespace vesk {

namespace {

// One top-level entry of the block: its key and the block lines [first, end) it spans.
struct BlockEntry {
  std::string key;
  size_t first = 0;
  size_t end = 0;
  YamlNode value;
};

bool is_blank(std::string_view line) {
  return trim(line).empty();
}

// A line that belongs to the entry above it: indented, or a list item at the key's column (YAML allows
// both for a mapping's block value).
bool continues_entry(std::string_view line) {
  if (is_blank(line)) return false;
  if (line[0] == ' ' || line[0] == '\t') return true;
  std::string_view t = trim_end(line);
  return t == "-" || t.starts_with("- ") || t.starts_with("-\t");
}

std::optional<YamlNode> read_entry(std::string_view text) {
  try {
    return read_yaml(text);
  } catch (const YamlError&) {
    return std::nullopt;
  }
}

// The block's entries; none when a line cannot be placed or an entry does not read as one key, with the
// reason in `why`.
std::optional<std::vector<BlockEntry>> block_entries(const std::vector<std::string_view>& lines,
                                                     std::string& why) {
  std::vector<BlockEntry> entries;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (continues_entry(line)) {
      // Blank lines and comments between an entry and its continuation belong to the entry.
      if (entries.empty()) {
        why = fmt::format("line {} of the block is indented but belongs to no key", i + 2);
        return std::nullopt;
      }
      entries.back().end = i + 1;
      continue;
    }
    if (is_blank(line) || line[0] == '#') continue;
    entries.push_back(BlockEntry{std::string(), i, i + 1, YamlNode()});
  }
  // The block read whole gives each entry's key and value in order; an entry read alone must agree, unless
  // it cannot be read alone (an alias of an anchor in another entry).
  std::optional<YamlNode> whole = read_entry(join_lines(lines));
  const YamlNode* block = whole ? &whole->untag() : nullptr;
  bool in_order = block && (block->is_mapping() ? block->keys.size() : 0) == entries.size();
  for (size_t n = 0; n < entries.size(); ++n) {
    BlockEntry& e = entries[n];
    std::vector<std::string_view> own(lines.begin() + static_cast<std::ptrdiff_t>(e.first),
                                      lines.begin() + static_cast<std::ptrdiff_t>(e.end));
    std::optional<YamlNode> doc = read_entry(join_lines(own));
    const YamlNode* alone =
        doc && doc->untag().is_mapping() && doc->untag().keys.size() == 1 ? &doc->untag() : nullptr;
    const std::string* key = alone ? alone->keys[0].as_string() : nullptr;
    const std::string* placed = in_order ? block->keys[n].as_string() : nullptr;
    bool by_place = placed && (key ? *key == *placed : !doc);
    if (by_place) key = placed;
    if (!key) {
      why = fmt::format("the entry on line {} is not one key with its value", e.first + 2);
      return std::nullopt;
    }
    for (const auto& other : entries)
      if (&other != &e && other.key == *key) {
        why = fmt::format("the key '{}' appears twice", *key);
        return std::nullopt;
      }
    e.key = *key;
    e.value = by_place ? block->children[n] : alone->children[0];
  }
  return entries;
}

// The text of a value that YAML holds as a string: strings, dates and datetimes.
std::optional<std::string> string_form(const Value& v) {
  if (const auto* s = v.get_if<std::string>()) return *s;
  if (const auto* d = v.get_if<Date>()) return format_date(*d);
  if (const auto* dt = v.get_if<DateTime>()) return format_datetime(*dt);
  return std::nullopt;
}

// "key: " as the engine writes the key.
std::string key_text(const std::string& key) {
  std::string prefix = frontmatter_entry(key, Value(), std::nullopt);  // "key: null"
  prefix.resize(prefix.size() - 4);
  return prefix;
}

// A trailing " # comment" of a one-line entry: the white space before the first "#" whose removal leaves
// a line that reads the same, with everything after it.
std::string_view trailing_comment(std::string_view line, const YamlNode& value) {
  std::string whole = render_yaml(value);
  for (size_t at = line.find('#'); at != std::string_view::npos; at = line.find('#', at + 1)) {
    if (at == 0 || (line[at - 1] != ' ' && line[at - 1] != '\t')) continue;
    size_t start = at;
    while (start > 0 && (line[start - 1] == ' ' || line[start - 1] == '\t')) --start;
    std::optional<YamlNode> doc = read_entry(line.substr(0, start));
    if (doc && doc->untag().is_mapping() && doc->untag().keys.size() == 1 &&
        render_yaml(doc->untag().children[0]) == whole)
      return line.substr(start);
  }
  return {};
}

// The new text of a changed entry, in the old entry's style where that is kept (LF-joined lines).
std::string entry_text(const FrontmatterChange& c, const std::vector<std::string_view>& old_lines,
                       const YamlNode* old_value) {
  std::string engine = frontmatter_entry(c.key, c.value, c.declared);
  if (old_lines.size() != 1 || !old_value) return engine;
  std::string_view old_line = trim_end(old_lines[0]);
  std::string head = key_text(c.key);
  if (!old_line.starts_with(head)) return engine;
  std::string_view part = trim(old_line.substr(head.size()));
  std::string_view comment = trailing_comment(old_line, *old_value);
  auto one_line = [&](std::string_view value) { return head + std::string(value) + std::string(comment); };

  bool text_like = !c.declared || *c.declared == FieldType::String || *c.declared == FieldType::Date ||
                   *c.declared == FieldType::DateTime;
  if (auto text = string_form(c.value); text && text_like) {
    char opener = part.empty() ? '\0' : part[0];
    // Without a declared type a bare date reads as a date: only a date value may be written so.
    bool bare = reads_back_bare_string(*text) &&
                (c.declared || !c.value.get_if<std::string>() || !reads_as_timestamp(*text));
    if (opener != '"' && opener != '\'' && bare) return one_line(*text);
    if (opener == '\'' && text->find_first_of("\r\n\t") == std::string::npos) {
      std::string quoted = "'";
      for (char ch : *text) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
      quoted += "'";
      if (auto doc = read_entry("k: " + quoted);
          doc && doc->get("k") && doc->get("k")->is_string() && doc->get("k")->text == *text)
        return one_line(quoted);
    }
  }
  if (const auto* items = c.value.get_if<List>(); items && part.starts_with('['))
    return one_line(flow_list_text(*items));
  if (engine.starts_with(head) && engine.find('\n') == std::string::npos)
    return one_line(std::string_view(engine).substr(head.size()));
  return engine;
}

}  // namespace

std::optional<size_t> body_offset(std::string_view text) {
  std::optional<FrontmatterSpan> span = find_frontmatter(text);
  if (!span) return std::nullopt;
  size_t nl = text.find('\n', span->close_begin);
  return nl == std::string_view::npos ? text.size() : nl + 1;
}

std::optional<std::string> edit_frontmatter_lines(std::string_view text,
                                                  const std::vector<FrontmatterChange>& changes,
                                                  std::string* why_out) {
  std::string ignored;
  std::string& why = why_out ? *why_out : ignored;
  std::optional<FrontmatterSpan> span = find_frontmatter(text);
  if (!span) {
    why = "it has no complete frontmatter block";
    return std::nullopt;
  }
  std::string_view opener = text.substr(0, span->yaml_begin);
  std::string_view line_end = line_end_of(opener);
  bool empty_block = span->yaml_begin == span->close_begin;
  std::vector<std::string_view> lines;
  if (!empty_block) lines = split_lines(text.substr(span->yaml_begin, span->yaml_end - span->yaml_begin));
  std::optional<std::vector<BlockEntry>> entries = block_entries(lines, why);
  if (!entries) return std::nullopt;

  // New texts live here while `lines` points at them; a line's own CR goes with it (the LF joins them).
  std::deque<std::string> storage;
  auto own = [&](const std::string& s) -> std::string_view {
    std::string line = with_line_end(s, line_end);
    if (line_end == "\r\n") line += '\r';
    return storage.emplace_back(std::move(line));
  };
  // Replacements by first line; the other lines of a replaced entry are dropped.
  std::vector<std::optional<std::string_view>> replaced(lines.size());
  std::vector<bool> dropped(lines.size(), false);
  std::vector<std::string_view> added;
  for (const auto& c : changes) {
    const BlockEntry* entry = nullptr;
    for (const auto& e : *entries)
      if (e.key == c.key) entry = &e;
    if (!entry) {
      added.push_back(own(entry_text(c, {}, nullptr)));
      continue;
    }
    if (yaml_to_value(entry->value, c.declared) == c.value) continue;
    std::vector<std::string_view> old_lines(lines.begin() + static_cast<std::ptrdiff_t>(entry->first),
                                            lines.begin() + static_cast<std::ptrdiff_t>(entry->end));
    replaced[entry->first] = own(entry_text(c, old_lines, &entry->value));
    for (size_t i = entry->first + 1; i < entry->end; ++i) dropped[i] = true;
  }
  if (added.empty() && std::none_of(replaced.begin(), replaced.end(), [](const auto& r) { return r; }))
    return std::string(text);

  size_t insert_at = entries->empty() ? 0 : entries->back().end;
  if (!added.empty() && !entries->empty() && !replaced[entries->back().first]) {
    // A block scalar that ends the block reads without its last line break; a key after it would add one,
    // so new keys then go before it.
    const BlockEntry& last = entries->back();
    std::vector<std::string_view> own(lines.begin() + static_cast<std::ptrdiff_t>(last.first),
                                      lines.begin() + static_cast<std::ptrdiff_t>(last.end));
    std::optional<YamlNode> followed = read_entry(join_lines(own) + "\n" + std::string(added.front()));
    const YamlNode* now = followed ? followed->get(last.key) : nullptr;
    if (followed && (!now || !(*now == last.value))) insert_at = last.first;
  }
  std::vector<std::string_view> out;
  for (size_t i = 0; i <= lines.size(); ++i) {
    if (i == insert_at) out.insert(out.end(), added.begin(), added.end());
    if (i == lines.size()) break;
    if (replaced[i])
      out.push_back(*replaced[i]);
    else if (!dropped[i])
      out.push_back(lines[i]);
  }
  std::string result(opener);
  if (empty_block) {
    for (auto l : out) result.append(l).append("\n");
    result.append(text.substr(span->close_begin));
    return result;
  }
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) result += '\n';
    result += out[i];
  }
  result.append(text.substr(span->yaml_end));
  return result;
}

}  // namespace vesk
