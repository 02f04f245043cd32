/*
 * Judges one parsed record against its schema and returns every finding as data rather than
 * throwing. validate_file stops early on parse errors. Otherwise it checks, in this order:
 * declared frontmatter fields (presence, type, allowed values), undeclared created and modified
 * stamps, unknown keys, the H1, duplicate, required and unknown sections, and loose body text,
 * appending findings in that order. check_type, scalar_text, stamp_type and yaml_type_name serve
 * both the checks and the message texts. parse_date and parse_datetime_field decide what counts as
 * a date or a datetime.
 */
#include "vesk/table/validator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "vesk/util/number.hpp"

namespace vesk {

namespace {

// Every finding carries the record's path; field and line stay empty for findings about the whole
// file, such as a missing H1.
ValidationError finding(const ParsedFile& p, ErrorType type, std::string message,
                        std::optional<std::string> field = std::nullopt,
                        std::optional<uint64_t> line = std::nullopt) {
  return ValidationError{p.path, type, std::move(message), std::move(field), line};
}

// The text an allowed-values list is compared with.
std::string enum_text(const YamlNode& n) {
  // Scalars compare by their plain text, so an int 3 matches the allowed value "3"; a list or
  // mapping compares by what render_yaml produces for it.
  if (auto text = scalar_text(n)) return *text;
  return render_yaml(n);
}

bool is_scalar(const YamlNode& n) {
  return n.is_string() || n.is_number() || n.kind == YamlNode::Kind::Bool;
}

// A string[] field under the note-app rule: a scalar is a one-item list, and list items may be any scalar.
std::optional<std::string> check_note_app_list(const YamlNode& v, const std::string& name) {
  // Null and a lone scalar both pass. A mapping fails as a whole, and a list fails at its first
  // non-scalar item, which the message names by index, such as 'tags[2]'.
  if (v.is_null() || is_scalar(v)) return std::nullopt;
  if (!v.is_sequence()) return fmt::format("Field '{}' expected string[], got {}", name, yaml_type_name(v));
  for (size_t i = 0; i < v.children.size(); ++i)
    if (!is_scalar(v.children[i]))
      return fmt::format("Field '{}[{}]' expected string, got {}", name, i, yaml_type_name(v.children[i]));
  return std::nullopt;
}

// Values {"a", "b"} give ["a", "b"]; an empty list gives [].
std::string bracket_list(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += values[i];
    out += '"';
  }
  return out + "]";
}

}  // namespace

std::optional<std::string> scalar_text(const YamlNode& n) {
  // Tags are looked through first, so a tagged scalar still yields its text.
  const YamlNode& u = n.untag();
  switch (u.kind) {
    case YamlNode::Kind::Bool:
      return u.boolean ? "true" : "false";
    case YamlNode::Kind::Int:
      // The negative flag selects which member holds the integer, signed or unsigned.
      return u.negative ? std::to_string(u.int_value) : std::to_string(u.uint_value);
    case YamlNode::Kind::Float:
      return format_float(u.float_value);
    case YamlNode::Kind::String:
      return u.text;
    default:
      return std::nullopt;
  }
}

std::string_view yaml_type_name(const YamlNode& n) {
  // No untag here, so a tagged node shows as unknown in messages.
  switch (n.kind) {
    case YamlNode::Kind::Null:
      return "null";
    case YamlNode::Kind::Bool:
      return "bool";
    case YamlNode::Kind::Int:
      return "int";
    case YamlNode::Kind::Float:
      return "float";
    case YamlNode::Kind::String:
      return "str";
    case YamlNode::Kind::Sequence:
      return "list";
    case YamlNode::Kind::Mapping:
      return "mapping";
    case YamlNode::Kind::Tagged:
      return "unknown";
  }
  return "unknown";
}

std::optional<std::string> check_type(const YamlNode& v, FieldType type, const std::string& name) {
  // Null passes every type: a present null is neither a type mismatch nor, since the key exists, a
  // missing field.
  if (v.is_null()) return std::nullopt;
  auto kind = yaml_type_name(v);
  switch (type) {
    case FieldType::String:
      if (v.is_string()) return std::nullopt;
      return fmt::format("Field '{}' expected string, got {}", name, kind);
    case FieldType::Int:
      if (v.kind == YamlNode::Kind::Int) return std::nullopt;
      return fmt::format("Field '{}' expected int, got {}", name, kind);
    case FieldType::Float:
      // Float accepts an int node as well, while Int accepts only Int nodes, so 2.0 fails an int
      // field.
      if (v.is_number()) return std::nullopt;
      return fmt::format("Field '{}' expected float, got {}", name, kind);
    case FieldType::Bool:
      if (v.kind == YamlNode::Kind::Bool) return std::nullopt;
      return fmt::format("Field '{}' expected bool, got {}", name, kind);
    case FieldType::Date:
      if (v.is_string()) {
        // The whole string must be a date; a date followed by a time fails here.
        if (parse_date(v.text)) return std::nullopt;
        return fmt::format("Field '{}' expected date (YYYY-MM-DD), got string '{}'", name, v.text);
      }
      return fmt::format("Field '{}' expected date, got {}", name, kind);
    case FieldType::DateTime:
      if (v.is_string()) {
        if (parse_datetime_field(v.text)) return std::nullopt;
        return fmt::format("Field '{}' expected datetime (ISO 8601), got string '{}'", name, v.text);
      }
      return fmt::format("Field '{}' expected datetime, got {}", name, kind);
    case FieldType::StringArray:
      // The strict list form: every item must be a string, so a number item fails here (though the
      // note-app rule would take it), and a lone string fails too.
      if (v.is_sequence()) {
        for (size_t i = 0; i < v.children.size(); ++i)
          if (!v.children[i].is_string())
            return fmt::format("Field '{}[{}]' expected string, got {}", name, i,
                               yaml_type_name(v.children[i]));
        return std::nullopt;
      }
      return fmt::format("Field '{}' expected string[], got {}", name, kind);
    case FieldType::Dict:
      if (v.is_mapping()) return std::nullopt;
      return fmt::format("Field '{}' expected dict (mapping), got {}", name, kind);
  }
  return std::nullopt;
}

std::optional<Value> stamp_value(const YamlNode& v) {
  // Date is tried first, so a bare date reads as a Date; parse_date needs the whole text, so a
  // string with a time falls through to the datetime parser.
  if (!v.is_string()) return std::nullopt;
  if (auto date = parse_date(v.text)) return Value(*date);
  if (auto datetime = parse_datetime_field(v.text)) return Value(*datetime);
  return std::nullopt;
}

std::optional<FieldType> stamp_type(const YamlNode& v) {
  std::optional<Value> stamp = stamp_value(v);
  if (!stamp) return std::nullopt;
  return stamp->kind() == Value::Kind::Date ? FieldType::Date : FieldType::DateTime;
}

std::vector<ValidationError> validate_file(const ParsedFile& p, const Schema& schema) {
  std::vector<ValidationError> out;
  bool fields_optional = p.missing_frontmatter && !schema.rules.require_frontmatter;
  // With frontmatter absent and not required, one parse error is tolerated and validation goes on
  // with empty fields. With more errors, all are reported except NO_FRONTMATTER. Any reported
  // parse error ends validation with parse findings only.
  if (p.parse_errors.size() > (fields_optional ? 1u : 0u)) {
    for (const auto& e : p.parse_errors)
      if (!fields_optional || e != NO_FRONTMATTER) out.push_back(finding(p, ErrorType::ParseError, e));
    return out;
  }
  const YamlNode& f = p.raw_frontmatter.untag();

  for (const auto& [name, def] : schema.frontmatter) {
    const YamlNode* v = f.get(name);
    if (!v) {
      if (def.required)
        out.push_back(finding(p, ErrorType::MissingField,
                              fmt::format("Missing required frontmatter field '{}'", name), name));
      continue;
    }
    // The note-app rule changes only string[] fields; every other type keeps the strict check.
    bool note_app_list = def.field_type == FieldType::StringArray && schema.rules.note_app_lists;
    if (auto msg = note_app_list ? check_note_app_list(*v, name) : check_type(*v, def.field_type, name))
      out.push_back(finding(p, ErrorType::TypeMismatch, *msg, name));
    // One field can yield both a type finding and an enum finding, type first; a null value skips
    // the enum check.
    if (def.enum_values && !v->is_null()) {
      std::string text = enum_text(*v);
      const auto& allowed = *def.enum_values;
      if (std::find(allowed.begin(), allowed.end(), text) == allowed.end())
        out.push_back(finding(
            p, ErrorType::EnumViolation,
            fmt::format("Field '{}' value '{}' not in allowed values: {}", name, text, bracket_list(allowed)),
            name));
    }
  }

  // An undeclared stamp holds a date or a datetime; a declared one was judged by its type above, once.
  for (const char* stamp : {"created", "modified"}) {
    const YamlNode* v = f.get(stamp);
    // A stamp that reads as a date or any datetime form passes. Otherwise check_type gives the
    // datetime message, and a null yields none.
    if (!v || schema.frontmatter.contains(stamp) || stamp_type(*v)) continue;
    if (auto msg = check_type(*v, FieldType::DateTime, stamp))
      out.push_back(finding(p, ErrorType::TypeMismatch, *msg, std::string(stamp)));
  }

  if (schema.rules.reject_unknown_frontmatter) {
    for (const auto& key : f.keys) {
      const std::string* k = key.as_string();
      // Keys that are not strings are skipped, and created and modified are never unknown even
      // when undeclared.
      if (!k || schema.frontmatter.contains(*k) || *k == "created" || *k == "modified") continue;
      out.push_back(finding(p, ErrorType::UnknownField,
                            fmt::format("Unknown frontmatter field '{}' (not in schema)", *k), *k));
    }
  }

  if (schema.h1_required && !p.h1)
    out.push_back(finding(p, ErrorType::MissingH1, "Missing required H1 heading"));

  if (schema.rules.reject_duplicate_sections) {
    // Counted in first-occurrence order so that the findings come out stable.
    std::vector<std::pair<std::string_view, size_t>> counts;
    counts.reserve(p.sections.size());
    for (const auto& s : p.sections) {
      auto it = std::find_if(counts.begin(), counts.end(),
                             [&](const auto& c) { return c.first == s.normalized_heading; });
      if (it == counts.end())
        counts.emplace_back(s.normalized_heading, 1);
      else
        ++it->second;
    }
    // Each repeated heading yields one finding with its count; 'Notes' written three times reports
    // "appears 3 times".
    for (const auto& [name, n] : counts)
      if (n > 1)
        out.push_back(finding(p, ErrorType::DuplicateSection,
                              fmt::format("Duplicate section '{}' (appears {} times)", name, n),
                              std::string(name)));
  }

  for (const auto& [name, def] : schema.sections) {
    if (!def.required) continue;
    // A plain reference: clang before 16 cannot capture a structured binding in a lambda.
    const std::string& wanted = name;
    bool present = std::any_of(p.sections.begin(), p.sections.end(),
                               [&](const Section& s) { return s.normalized_heading == wanted; });
    if (!present)
      out.push_back(
          finding(p, ErrorType::MissingSection, fmt::format("Missing required section '{}'", name), name));
  }

  // Reported per occurrence with its line number, so an unknown heading written twice gives two
  // findings.
  if (schema.rules.reject_unknown_sections) {
    for (const auto& s : p.sections)
      if (!schema.sections.contains(s.normalized_heading))
        out.push_back(finding(p, ErrorType::UnknownSection,
                              fmt::format("Unknown section '{}' (not in schema)", s.normalized_heading),
                              s.normalized_heading, s.line_number));
  }

  // A schema with an intro column accepts text before the first H2.
  if (p.has_loose_body && !schema.intro_column)
    out.push_back(finding(p, ErrorType::LooseBody,
                          "Body content not under an H2 section is not allowed; wrap in ## heading"));
  return out;
}

}  // namespace vesk
