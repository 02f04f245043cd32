#include "vesk/format/record_writer.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "vesk/format/frontmatter.hpp"
#include "vesk/util/error.hpp"
#include "vesk/format/record_parser.hpp"
#include "vesk/util/datetime.hpp"
#include "vesk/util/fs.hpp"
#include "vesk/util/number.hpp"
#include "vesk/util/text.hpp"
#include "vesk/format/yaml.hpp"

namespace vesk {

namespace {

// Characters a YAML reader takes as line breaks or refuses raw: they are written only as escapes.
bool is_yaml_special(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF ||
         cp == 0xFFFE || cp == 0xFFFF;
}

bool has_yaml_special(std::string_view text) {
  for (size_t pos = 0; pos < text.size();)
    if (is_yaml_special(decode_utf8(text, pos))) return true;
  return false;
}

// Reads a small probe document; none when it is not valid YAML.
std::optional<YamlNode> read_probe(const std::string& text) {
  try {
    return read_yaml(text);
  } catch (const YamlError&) {
    return std::nullopt;
  }
}

// The value under the only key of a one-entry mapping.
const YamlNode* only_value(const std::optional<YamlNode>& doc) {
  if (!doc || !doc->is_mapping() || doc->keys.size() != 1) return nullptr;
  return &doc->children[0];
}

// Whether a list item written bare after "- " reads back as the same string.
bool stays_bare_item(std::string_view item) {
  if (has_yaml_special(item)) return false;
  auto doc = read_probe(fmt::format("k:\n  - {}\n", item));
  const YamlNode* v = only_value(doc);
  return v && v->is_sequence() && v->children.size() == 1 && v->children[0].is_string() &&
         v->children[0].text == item;
}

// A YAML reader takes a key on the line of its value only within 1024 characters of the key's start; a
// longer one is written as an explicit key, "? key" on its own line.
constexpr size_t MAX_INLINE_KEY = 1000;

// "{indent}{key}:", the key quoted when it would not read back as itself.
std::string key_prefix(const std::string& indent, const std::string& key) {
  if (stays_bare_key(key)) return indent + key + ":";
  std::string quoted = quote_yaml(key);
  if (quoted.size() > MAX_INLINE_KEY) return fmt::format("{}? {}\n{}:", indent, quoted, indent);
  return indent + quoted + ":";
}

std::string item_text(const std::string& item) {
  return stays_bare_item(item) ? item : quote_yaml(item);
}

bool is_block(const Value& v) {
  if (auto l = v.get_if<List>()) return !l->empty();
  if (auto d = v.get_if<Dict>()) return !d->empty();
  return false;
}

// The text of a date or datetime that reads back as one without a declared type: bare, as the core
// schema's timestamps are written.
std::string timestamp_text(const std::string& text) {
  return reads_as_timestamp(text) && stays_bare_scalar(text) ? text : quote_yaml(text);
}

// The text after "key:" and its separator, for a value `level` steps deep; strings always quoted. With
// `self_typed` (no declared type reads the value back) a float keeps a fraction or exponent and a date is
// bare, so that each reads back as its own kind; else they are written as a declared field has them.
std::string value_text(const Value& v, size_t level, bool self_typed) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::String:
      return quote_yaml(*v.get_if<std::string>());
    case Value::Kind::Int:
      return std::to_string(*v.get_if<int64_t>());
    case Value::Kind::Float:
      return self_typed ? yaml_float_text(*v.get_if<double>()) : format_float(*v.get_if<double>());
    case Value::Kind::Bool:
      return *v.get_if<bool>() ? "true" : "false";
    case Value::Kind::Date: {
      std::string text = format_date(*v.get_if<Date>());
      return self_typed ? timestamp_text(text) : quote_yaml(text);
    }
    case Value::Kind::DateTime: {
      std::string text = format_datetime(*v.get_if<DateTime>());
      return self_typed ? timestamp_text(text) : quote_yaml(text);
    }
    case Value::Kind::List: {
      const List& items = *v.get_if<List>();
      if (items.empty()) return "[]";
      std::string indent(level * 2, ' ');
      std::string out;
      for (const auto& item : items) out += fmt::format("\n{}  - {}", indent, item_text(item));
      return out;
    }
    case Value::Kind::Dict: {
      const Dict& d = *v.get_if<Dict>();
      return d.empty() ? "{}" : format_yaml_dict(d, level + 1);
    }
  }
  return "null";
}

// Whether a frontmatter node is written back as it reads by way of its value: scalars, lists of strings,
// and mappings with string keys of such nodes. Others (a list of numbers or of mappings, a tag, a key
// that is not a string) are written from the node itself.
bool value_writes_back(const YamlNode& n) {
  switch (n.kind) {
    case YamlNode::Kind::Int:
      return n.as_i64().has_value();
    case YamlNode::Kind::Sequence:
      return std::all_of(n.children.begin(), n.children.end(),
                         [](const YamlNode& c) { return c.is_string(); });
    case YamlNode::Kind::Mapping:
      for (size_t i = 0; i < n.keys.size(); ++i)
        if (!n.keys[i].is_string() || !value_writes_back(n.children[i])) return false;
      return true;
    case YamlNode::Kind::Tagged:
      return false;
    default:
      return true;
  }
}

// "key: value" of a node the engine did not make, in YAML's own block style (LF-joined lines).
std::string node_entry(const std::string& key, const YamlNode& value) {
  YamlNode entry = YamlNode::mapping();
  entry.keys.push_back(YamlNode::string(key));
  entry.children.push_back(value);
  std::string text = write_yaml(entry);
  if (text.ends_with("...\n")) text.resize(text.size() - 4);
  while (text.ends_with('\n')) text.pop_back();
  return text;
}

// A declared field's value: a string goes between quotes only in the text-like types, so that a string
// written to a number field reads back as a number.
std::string field_value_text(const Value& v, FieldType declared) {
  const std::string* s = v.get_if<std::string>();
  if (!s) return value_text(v, 0, false);
  bool text_like =
      declared == FieldType::String || declared == FieldType::Date || declared == FieldType::DateTime;
  return !text_like && stays_bare_scalar(*s) ? *s : quote_yaml(*s);
}

// Whether a code point belongs to the Unicode word class: alphabetic, marks, decimal digits, connector
// punctuation and the joining controls.
bool is_word_char(char32_t cp) {
  auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL)) return true;
  return (U_GET_GC_MASK(c) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

}  // namespace

bool stays_bare_scalar(std::string_view text) {
  if (has_yaml_special(text)) return false;
  auto doc = read_probe(fmt::format("k: {}\n", text));
  const YamlNode* v = only_value(doc);
  if (!v) return false;
  switch (v->kind) {
    case YamlNode::Kind::String:
      return v->text == text;
    case YamlNode::Kind::Null:
    case YamlNode::Kind::Bool:
    case YamlNode::Kind::Int:
    case YamlNode::Kind::Float:
      return text.find('#') == std::string_view::npos;
    default:
      return false;
  }
}

bool stays_bare_key(std::string_view key) {
  if (has_yaml_special(key)) return false;
  auto doc = read_probe(fmt::format("{}: x\n", key));
  return only_value(doc) && doc->keys[0].is_string() && doc->keys[0].text == key;
}

std::string quote_yaml(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t pos = 0; pos < text.size();) {
    size_t start = pos;
    char32_t cp = decode_utf8(text, pos);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (cp <= 0xFF && is_yaml_special(cp))
          out += fmt::format("\\x{:02X}", static_cast<uint32_t>(cp));
        else if (is_yaml_special(cp))
          out += fmt::format("\\u{:04X}", static_cast<uint32_t>(cp));
        else if (cp == 0xFFFD)
          append_utf8(out, cp);  // also what an invalid sequence decodes to
        else
          out.append(text, start, pos - start);
    }
  }
  out += '"';
  return out;
}

std::string frontmatter_entry(const std::string& key, const Value& v, std::optional<FieldType> declared) {
  // Only a list in a list field and a dict in a dict field begin their block right after the colon; an
  // undeclared list or dict is a block of its own kind.
  bool block = is_block(v) && (!declared || (*declared == FieldType::StringArray && v.get_if<List>()) ||
                               (*declared == FieldType::Dict && v.get_if<Dict>()));
  std::string out = key_prefix("", key);
  if (!block) out += ' ';
  out += declared ? field_value_text(v, *declared) : value_text(v, 0, true);
  return out;
}

bool reads_back_bare_string(std::string_view text) {
  if (text.empty() || has_yaml_special(text)) return false;
  auto doc = read_probe(fmt::format("k: {}\n", text));
  const YamlNode* v = only_value(doc);
  return v && v->is_string() && v->text == text;
}

std::string flow_list_text(const List& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    const std::string& item = items[i];
    bool bare = false;
    if (!item.empty() && !has_yaml_special(item)) {
      auto doc = read_probe(fmt::format("k: [{}]\n", item));
      const YamlNode* v = only_value(doc);
      bare = v && v->is_sequence() && v->children.size() == 1 && v->children[0].is_string() &&
             v->children[0].text == item;
    }
    out += bare ? item : quote_yaml(item);
  }
  return out + "]";
}

std::string format_yaml_dict(const Dict& dict, size_t level) {
  std::string indent(level * 2, ' ');
  std::string out = "\n";
  for (size_t i = 0; i < dict.size(); ++i) {
    if (i > 0) out += '\n';
    const Value& v = dict.value(i);
    out += key_prefix(indent, dict.key(i));
    if (!is_block(v)) out += ' ';
    out += value_text(v, level, true);
  }
  return out;
}

std::string serialize_frontmatter(const Row& row, const Schema& schema,
                                  const std::optional<std::string>& created) {
  return serialize_frontmatter(row, schema, created, format_datetime(now_local()));
}

std::string serialize_frontmatter(const Row& row, const Schema& schema,
                                  const std::optional<std::string>& created, const std::string& now,
                                  const YamlNode* kept) {
  // Found once: most files keep none, and a frontmatter may hold thousands of keys.
  std::map<std::string_view, const YamlNode*> as_nodes;
  for (size_t i = 0; kept && i < kept->keys.size(); ++i)
    if (const std::string* key = kept->keys[i].as_string(); key && !value_writes_back(kept->children[i]))
      as_nodes.emplace(*key, &kept->children[i]);
  std::string out = "---\n";
  for (const auto& [name, def] : schema.frontmatter) {
    if (name == "created" || name == "modified") continue;
    const Value* v = row.get(name);
    if (!v) continue;
    out += frontmatter_entry(name, *v, def.field_type);
    out += '\n';
  }
  for (const auto& [key, v] : row) {
    if (schema.frontmatter.contains(key) || schema.sections.contains(key) || key == "created" ||
        key == "modified" || key == "h1" || key == "path" || key == schema.intro_column)
      continue;
    auto node = as_nodes.find(key);
    out += node != as_nodes.end() ? node_entry(key, *node->second) : frontmatter_entry(key, v, std::nullopt);
    out += '\n';
  }
  std::string stamp = now;
  if (created)
    stamp = *created;
  else if (const Value* c = row.get("created"))
    stamp = c->to_display_string();
  out += "created: " + quote_yaml(stamp) + "\n";
  out += "modified: " + quote_yaml(now) + "\n";
  out += "---\n";
  return out;
}

ExistingRecord read_existing(const std::string& path, bool fields_optional) {
  return existing_record(read_file(path), path, fields_optional);
}

ExistingRecord existing_record(std::string_view text, const std::string& path, bool fields_optional) {
  if (!is_valid_utf8(text)) throw Error(ErrorKind::Io, path + ": not valid UTF-8 text");
  std::vector<std::string_view> pieces = split_lines(text);
  if (fields_optional && !opens_frontmatter(pieces)) return ExistingRecord{{}, std::string(skip_bom(text))};
  if (!opens_frontmatter(pieces))
    throw Error(ErrorKind::Other, fmt::format("No frontmatter in {}", utf8_lossy(file_name(path))));
  std::optional<size_t> found = frontmatter_close(pieces);
  if (!found)
    throw Error(ErrorKind::Other, fmt::format("Unclosed frontmatter in {}", utf8_lossy(file_name(path))));
  size_t close = *found;

  auto join_pieces = [&](size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i) {
      if (i > from) out += '\n';
      out += pieces[i];
    }
    return out;
  };
  ExistingRecord record;
  record.body = join_pieces(close + 1, pieces.size());
  auto doc = read_probe(join_pieces(1, close));
  if (!doc || !doc->is_mapping()) return record;
  for (size_t i = 0; i < doc->keys.size(); ++i) {
    const std::string* key = doc->keys[i].as_string();
    if (!key) continue;
    const YamlNode& v = doc->children[i];
    std::string text_form;
    switch (v.kind) {
      case YamlNode::Kind::Bool:
        text_form = v.boolean ? "true" : "false";
        break;
      case YamlNode::Kind::Int:
        text_form = v.negative ? std::to_string(v.int_value) : std::to_string(v.uint_value);
        break;
      case YamlNode::Kind::Float:
        text_form = format_float(v.float_value);
        break;
      case YamlNode::Kind::String:
        text_form = v.text;
        break;
      default:
        text_form = render_yaml(v);
    }
    record.frontmatter.insert_or_assign(*key, std::move(text_form));
  }
  return record;
}

std::string replace_h1(std::string_view body, std::string_view title) {
  if (title.find_first_of("\r\n") != std::string_view::npos || trim(title).empty())
    throw Error(ErrorKind::Other, "The H1 title must be one non-empty line of text");
  std::string line = fmt::format("# {}", trim(title));
  FenceTracker fences;
  for (std::string_view old : split_lines(body)) {
    if (fences.fenced(old) || !match_h1(old)) continue;
    size_t at = static_cast<size_t>(old.data() - body.data());
    std::string_view kept_end = old.ends_with('\r') ? "\r" : "";
    return fmt::format("{}{}{}{}", body.substr(0, at), line, kept_end, body.substr(at + old.size()));
  }
  return fmt::format("\n{}\n{}", line, body);
}

std::string slugify(std::string_view text, size_t max_length) {
  std::string lower = to_lower(text);
  // Deleted characters are skipped as if absent; what remains of every run of white space, "_" and "-"
  // becomes one "-", and a run at either end none.
  std::string out;
  bool separator = false;
  for (size_t pos = 0; pos < lower.size();) {
    size_t start = pos;
    char32_t cp = decode_utf8(lower, pos);
    if (cp == '-' || cp == '_' || is_unicode_space(cp)) {
      separator = true;
      continue;
    }
    if (!is_word_char(cp)) continue;
    if (separator && !out.empty()) out += '-';
    separator = false;
    out.append(lower, start, pos - start);
  }
  if (out.size() > max_length) {
    size_t cut = max_length;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    while (!out.empty() && out.back() == '-') out.pop_back();
  }
  return out;
}

}  // namespace vesk
