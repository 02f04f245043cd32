/*
 * Turns a parsed `_vesk.md` into a Schema. schema_from_parsed first checks the keys that must be
 * present and the shapes of 'frontmatter' and 'sections'. It then reads each optional setting, and
 * a missing or wrongly typed value keeps the struct's default. load_schema and schema_from_text
 * only find or take the file's text and parse it before passing it on. ordered_columns sorts a
 * table's column names by the places that a built Schema gives them.
 */
#include "vesk/format/schema.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "vesk/util/error.hpp"
#include "vesk/format/record_parser.hpp"
#include "vesk/util/fs.hpp"
#include "vesk/util/text.hpp"

namespace vesk {

namespace {

Error invalid(std::string msg) {
  return Error(ErrorKind::SchemaInvalid, std::move(msg));
}

// Only a YAML boolean, tagged or not, counts. A missing key or any other kind (a string, a number)
// gives none, so each caller's value_or default applies.
std::optional<bool> as_bool(const YamlNode* n) {
  if (!n) return std::nullopt;
  const YamlNode& u = n->untag();
  if (u.kind != YamlNode::Kind::Bool) return std::nullopt;
  return u.boolean;
}

// A key that as_string does not give as a string becomes the empty name.
std::string def_name(const YamlNode& key) {
  const std::string* s = key.as_string();
  return s ? *s : std::string();
}

}  // namespace

Schema schema_from_parsed(const ParsedFile& parsed, const std::string& schema_path) {
  // Parse errors are checked before anything else, and all of them go into one message, joined
  // with "; ".
  if (!parsed.parse_errors.empty())
    throw invalid(fmt::format("Cannot parse {}: {}", SCHEMA_FILE, join(parsed.parse_errors, "; ")));
  const YamlNode& f = parsed.raw_frontmatter.untag();

  const YamlNode* type = f.get("type");
  const std::string* type_s = type ? type->as_string() : nullptr;
  if (!type_s || *type_s != "schema")
    throw invalid(fmt::format("{}: frontmatter must have 'type: schema'", schema_path));
  const YamlNode* table = f.get("table");
  const std::string* table_s = table ? table->as_string() : nullptr;
  if (!table_s) throw invalid(fmt::format("{}: frontmatter must have 'table' as a string", schema_path));

  const YamlNode* fields = f.get("frontmatter");
  const YamlNode* sections = f.get("sections");
  // An absent or null 'frontmatter' or 'sections' means that nothing is declared; only another
  // kind is an error.
  if (fields && !fields->untag().is_mapping() && !fields->untag().is_null())
    throw invalid(fmt::format("{}: 'frontmatter' must be a mapping", schema_path));
  if (sections && !sections->untag().is_mapping() && !sections->untag().is_null())
    throw invalid(fmt::format("{}: 'sections' must be a mapping", schema_path));

  Schema schema;
  schema.table = *table_s;

  if (fields && fields->untag().is_mapping()) {
    const YamlNode& m = fields->untag();
    for (size_t i = 0; i < m.keys.size(); ++i) {
      std::string name = def_name(m.keys[i]);
      const YamlNode& def = m.children[i].untag();
      if (!def.is_mapping())
        throw invalid(fmt::format("{}: frontmatter.{} must be a mapping", SCHEMA_FILE, name));
      FieldDef fd;
      const YamlNode* t = def.get("type");
      const std::string* t_s = t ? t->as_string() : nullptr;
      // A field with no type, or with a type that is not a string, is a string field.
      std::string type_name = t_s ? *t_s : "string";
      auto ft = field_type_from_str(type_name);
      if (!ft)
        throw invalid(fmt::format("{}: frontmatter.{} has invalid type '{}'. Valid types: {}", SCHEMA_FILE,
                                  name, type_name, field_type_names()));
      fd.field_type = *ft;
      fd.required = as_bool(def.get("required")).value_or(false);
      // An 'enum' that is not a sequence is ignored, and the field then has no allowed values.
      if (const YamlNode* e = def.get("enum"); e && e->untag().is_sequence()) {
        std::vector<std::string> values;
        for (const auto& item : e->untag().children) {
          // A non-string allowed value is kept in a rendering no record value can equal.
          const std::string* s = item.as_string();
          values.push_back(s ? *s : fmt::format("<{}>", render_yaml(item)));
        }
        fd.enum_values = std::move(values);
      }
      // If a name comes again, set replaces the earlier definition but keeps its first position.
      schema.frontmatter.set(std::move(name), std::move(fd));
    }
  }

  if (sections && sections->untag().is_mapping()) {
    const YamlNode& m = sections->untag();
    for (size_t i = 0; i < m.keys.size(); ++i) {
      std::string name = def_name(m.keys[i]);
      const YamlNode& def = m.children[i].untag();
      if (!def.is_mapping())
        throw invalid(fmt::format("{}: sections.{} must be a mapping", SCHEMA_FILE, name));
      SectionDef sd;
      const YamlNode* t = def.get("type");
      if (const std::string* t_s = t ? t->as_string() : nullptr) sd.section_type = *t_s;
      sd.required = as_bool(def.get("required")).value_or(false);
      schema.sections.set(std::move(name), std::move(sd));
    }
  }

  // Without an 'h1' mapping the struct defaults stand. Inside one, 'required' defaults to true and
  // 'column' to false, the same values.
  if (const YamlNode* h1 = f.get("h1"); h1 && h1->untag().is_mapping()) {
    schema.h1_required = as_bool(h1->untag().get("required")).value_or(true);
    schema.h1_column = as_bool(h1->untag().get("column")).value_or(false);
  }

  if (const YamlNode* rules = f.get("rules"); rules && rules->untag().is_mapping()) {
    const YamlNode& r = rules->untag();
    Rules& out = schema.rules;
    // These defaults repeat the Rules member defaults, so a 'rules' mapping that lacks a key
    // behaves as if there were no mapping.
    out.reject_unknown_frontmatter = as_bool(r.get("reject_unknown_frontmatter")).value_or(true);
    out.reject_unknown_sections = as_bool(r.get("reject_unknown_sections")).value_or(true);
    out.reject_duplicate_sections = as_bool(r.get("reject_duplicate_sections")).value_or(true);
    out.normalize_numbered_headings = as_bool(r.get("normalize_numbered_headings")).value_or(false);
    out.require_frontmatter = as_bool(r.get("require_frontmatter")).value_or(true);
    out.note_app_lists = as_bool(r.get("note_app_lists")).value_or(false);
  }
  schema.recursive = as_bool(f.get("recursive")).value_or(false);

  // Like every other key, a value of the wrong kind falls back to the default: a schema that used these
  // names for something else before still loads.
  if (const YamlNode* intro = f.get("intro"))
    if (const std::string* name = intro->as_string(); name && !name->empty()) schema.intro_column = *name;
  // Any 'write' value other than the string "preserve" leaves the Layout default.
  if (const YamlNode* write = f.get("write"))
    if (const std::string* mode = write->as_string(); mode && *mode == "preserve")
      schema.write_mode = WriteMode::Preserve;

  // A non-string 'primary_key' keeps the default "path".
  if (const YamlNode* pk = f.get("primary_key"))
    if (const std::string* s = pk->as_string()) schema.primary_key = *s;
  return schema;
}

std::vector<std::string> ordered_columns(const Schema& schema, std::vector<std::string> columns) {
  // Columns named by the schema rank by their place in it; all others rank after them, by name.
  constexpr size_t LAST = SIZE_MAX;
  // Ranks are: "path" 0, a visible "h1" 1, then the declared fields and sections counted on from
  // 2, and the intro column the index after the last section. Every other name gets LAST - 1, and
  // "_modified_externally" gets LAST. A name that matches a field takes that field's rank. Sorting
  // the (rank, name) pairs breaks ties by name. Example: with fields status, due and section
  // Notes, due is 3 and Notes is 4. So {zeta, due, path, _modified_externally, alpha, Notes} sorts
  // to path, due, Notes, alpha, zeta, _modified_externally.
  auto rank = [&](const std::string& c) -> size_t {
    if (c == "path") return 0;
    if (c == H1_COLUMN && schema.h1_column) return 1;
    size_t at = 2;
    for (const auto& f : schema.frontmatter) {
      if (f.first == c) return at;
      ++at;
    }
    for (const auto& sec : schema.sections) {
      if (sec.first == c) return at;
      ++at;
    }
    if (schema.intro_column && c == *schema.intro_column) return at;
    return c == "_modified_externally" ? LAST : LAST - 1;
  };
  std::vector<std::pair<size_t, std::string>> ranked;
  ranked.reserve(columns.size());
  for (auto& c : columns) ranked.emplace_back(rank(c), std::move(c));
  std::sort(ranked.begin(), ranked.end());
  // The names are moved into the pairs and then back into the same vector, whose size never
  // changes.
  for (size_t i = 0; i < ranked.size(); ++i) columns[i] = std::move(ranked[i].second);
  return columns;
}

Schema load_schema(const std::string& folder) {
  std::string path = join_path(folder, SCHEMA_FILE);
  // This check comes first, so a missing file gives SchemaNotFound with the folder in its message.
  if (!path_exists(path))
    throw Error(ErrorKind::SchemaNotFound, fmt::format("No {} in {}", SCHEMA_FILE, folder));
  ParsedFile parsed = parse_file(path, folder, false);
  return schema_from_parsed(parsed, path);
}

Schema schema_from_text(std::string_view text, const std::string& folder) {
  std::string path = join_path(folder, SCHEMA_FILE);
  // The parser gets the path relative to the folder, while schema messages name the full path.
  return schema_from_parsed(parse_file_content(text, relative_path(path, folder), false), path);
}

}  // namespace vesk
