/*
 * Checks one table folder without changing it: loads the schema, lints the schema file's
 * frontmatter for keys and values that loading passes over, then loads the records and places each
 * record finding under the table with a folder-relative path and, where possible, a line. KeyLint
 * appends every problem it finds to a vector the caller owns, taking each line number from the
 * schema text it was given. check_table fills its findings in a fixed order: schema lint first,
 * then record findings in the order the record load returns them.
 */
#include "vesk/table/findings.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vesk/format/line_edit.hpp"
#include "vesk/format/record_parser.hpp"
#include "vesk/format/schema.hpp"
#include "vesk/util/error.hpp"
#include "vesk/util/fs.hpp"
#include "vesk/util/text.hpp"

namespace vesk {

namespace {

// Joins the parts with dots, e.g. {"frontmatter", "title", "type"} gives "frontmatter.title.type";
// an empty path gives "".
std::string dotted(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& p : path) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

// Edits between two keys, a swap of two neighbouring letters counting as one (the commonest typo).
size_t edit_distance(std::string_view a, std::string_view b) {
  // Row 0 and column 0 hold the cost of inserting or deleting every letter up to that point; each
  // inner cell takes the cheapest of delete, insert or substitute.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] =
          std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // Two letters swapped cost one edit: for "tpye" against "type", d[3][3] becomes d[1][1] + 1
      // = 1, so the total is 1 rather than 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// A known key close enough to be the one meant: at most a third of its letters differ.
std::optional<std::string_view> nearest(std::string_view key, std::initializer_list<std::string_view> known) {
  std::optional<std::string_view> best;
  size_t best_d = 0;
  for (std::string_view k : known) {
    size_t d = edit_distance(key, k);
    // With "type" (4 letters) a key may differ by at most 1 edit (3 <= 4, but 6 > 4); keys shorter
    // than 3 are treated as length 3, which still allows 1 edit. A later key must be strictly
    // closer to win, so the earlier one in `known` is kept on a tie.
    if (d * 3 <= std::max(k.size(), size_t{3}) && (!best || d < best_d)) {
      best = k;
      best_d = d;
    }
  }
  return best;
}

// Where a record finding names one frontmatter field, the field's line in the file helps more than none.
bool about_a_field(ErrorType t) {
  // Only these four types name a single frontmatter field whose key line can be looked up in the
  // record.
  return t == ErrorType::TypeMismatch || t == ErrorType::EnumViolation || t == ErrorType::UnknownField ||
         t == ErrorType::FkViolation;
}

// The schema file's problems that loading it ignores.
std::vector<ValidationError> lint_schema(const YamlNode& f, std::string_view text) {
  // The last argument of each bad_value and want_bool call is the value the message reports as
  // read in place of the bad one.
  std::vector<ValidationError> out;
  KeyLint lint(text, out);
  lint.unknown_keys(f,
                    {"type", "table", "primary_key", "frontmatter", "sections", "h1", "intro", "write",
                     "recursive", "rules"},
                    {}, std::nullopt);
  if (const YamlNode* intro = f.get("intro"); intro && !intro->as_string())
    lint.bad_value({"intro"}, std::nullopt, "a column name", *intro, "no intro column");
  if (const YamlNode* write = f.get("write")) {
    const std::string* mode = write->as_string();
    if (!mode || (*mode != "layout" && *mode != "preserve"))
      lint.bad_value({"write"}, std::nullopt, "layout or preserve", *write, "layout");
  }
  lint.want_bool(f, "recursive", {}, std::nullopt, false);
  if (const YamlNode* pk = f.get("primary_key"); pk && !pk->as_string())
    lint.bad_value({"primary_key"}, std::nullopt, "a field name", *pk, "path");
  // A frontmatter field may also carry "enum"; a section only "type" and "required". The reported
  // type default differs too: "string" for fields, "markdown" for sections.
  for (const char* group : {"frontmatter", "sections"}) {
    const YamlNode* defs = f.get(group);
    if (!defs || !defs->untag().is_mapping()) continue;
    const YamlNode& m = defs->untag();
    bool fields = std::string_view(group) == "frontmatter";
    // keys and children are matched by index; a definition whose key is not a string is skipped.
    for (size_t i = 0; i < m.keys.size(); ++i) {
      const std::string* name = m.keys[i].as_string();
      if (!name) continue;
      const YamlNode& def = m.children[i].untag();
      std::vector<std::string> path{group, *name};
      if (fields) {
        lint.unknown_keys(def, {"type", "required", "enum"}, path, *name);
        if (const YamlNode* e = def.get("enum"); e && !e->untag().is_sequence())
          lint.bad_value({group, *name, "enum"}, *name, "a list of allowed values", *e, "no list");
      } else {
        lint.unknown_keys(def, {"type", "required"}, path, *name);
      }
      if (const YamlNode* t = def.get("type"); t && !t->as_string())
        lint.bad_value({group, *name, "type"}, *name, "a type name", *t, fields ? "string" : "markdown");
      lint.want_bool(def, "required", path, *name, false);
    }
  }
  // "h1" must be a mapping; inside it "required" is reported as defaulting to true and "column" to
  // false.
  if (const YamlNode* h1 = f.get("h1")) {
    if (!h1->untag().is_mapping()) {
      lint.bad_value({"h1"}, std::nullopt, "a mapping such as {required: false}", *h1, "h1 required");
    } else {
      lint.unknown_keys(h1->untag(), {"required", "column"}, {"h1"}, std::nullopt);
      lint.want_bool(h1->untag(), "required", {"h1"}, std::nullopt, true);
      lint.want_bool(h1->untag(), "column", {"h1"}, std::nullopt, false);
    }
  }
  if (const YamlNode* rules = f.get("rules")) {
    if (!rules->untag().is_mapping()) {
      lint.bad_value({"rules"}, std::nullopt, "a mapping of rule flags", *rules, "the default rules");
    } else {
      const YamlNode& r = rules->untag();
      lint.unknown_keys(r,
                        {"reject_unknown_frontmatter", "reject_unknown_sections", "reject_duplicate_sections",
                         "normalize_numbered_headings", "require_frontmatter", "note_app_lists"},
                        {"rules"}, std::nullopt);
      // These four flags are reported with a default of true; the two after the loop with false.
      for (const char* flag : {"reject_unknown_frontmatter", "reject_unknown_sections", "reject_duplicate_sections",
                               "require_frontmatter"})
        lint.want_bool(r, flag, {"rules"}, std::nullopt, true);
      lint.want_bool(r, "normalize_numbered_headings", {"rules"}, std::nullopt, false);
      lint.want_bool(r, "note_app_lists", {"rules"}, std::nullopt, false);
    }
  }
  return out;
}

}  // namespace

void KeyLint::unknown_keys(const YamlNode& map, std::initializer_list<std::string_view> known,
                           const std::vector<std::string>& path, const std::optional<std::string>& field) {
  const YamlNode& m = map.untag();
  // A value that is not a mapping yields nothing here; its shape is judged by the caller's own
  // checks.
  if (!m.is_mapping()) return;
  for (const YamlNode& k : m.keys) {
    const std::string* key = k.as_string();
    if (!key || std::find(known.begin(), known.end(), *key) != known.end()) continue;
    // Gives e.g. "Unknown key 'requird' in frontmatter.title (ignored; did you mean 'required'?)";
    // the line is looked up with the unknown key appended to the path.
    std::string where = path.empty() ? "" : fmt::format(" in {}", dotted(path));
    auto guess = nearest(*key, known);
    std::string hint = guess ? fmt::format("; did you mean '{}'?", *guess) : std::string();
    std::vector<std::string> at = path;
    at.push_back(*key);
    out_.push_back(ValidationError{SCHEMA_FILE, ErrorType::SchemaUnknownKey,
                                   fmt::format("Unknown key '{}'{} (ignored{})", *key, where, hint), field,
                                   frontmatter_key_line(text_, at)});
  }
}

void KeyLint::bad_value(const std::vector<std::string>& path, const std::optional<std::string>& field,
                        std::string_view wanted, const YamlNode& got, std::string_view read_as) {
  // Gives e.g. "write must be layout or preserve, got … (read as layout)", with the line found
  // from the full dotted path.
  out_.push_back(ValidationError{
      SCHEMA_FILE, ErrorType::SchemaBadValue,
      fmt::format("{} must be {}, got {} (read as {})", dotted(path), wanted, render_yaml(got), read_as),
      field, frontmatter_key_line(text_, path)});
}

void KeyLint::want_bool(const YamlNode& map, const std::string& key, std::vector<std::string> path,
                        const std::optional<std::string>& field, bool fallback) {
  const YamlNode* v = map.untag().get(key);
  // A missing key or a boolean is fine; `path` is a copy, so appending the key leaves the caller's
  // vector alone.
  if (!v || v->untag().kind == YamlNode::Kind::Bool) return;
  path.push_back(key);
  bad_value(path, field, "true or false", *v, fallback ? "true" : "false");
}

Finding place_record_finding(const std::string& table, const std::string& folder, ValidationError e) {
  // Record paths are relative to the folder already, but an unreadable record is reported under its full
  // path.
  if (e.file_path.size() > folder.size() && e.file_path.starts_with(folder) &&
      e.file_path[folder.size()] == '/')
    e.file_path.erase(0, folder.size() + 1);
  // A finding that already has a line, has no field, or has another error type is left as it is;
  // otherwise the record file is read again to find that field's key line.
  if (!e.line_number && e.field && about_a_field(e.error_type)) {
    try {
      e.line_number = frontmatter_key_line(read_file(join_path(folder, e.file_path)), {*e.field});
    } catch (const Error&) {
      // A file gone since the load keeps its finding, without a line.
    }
  }
  return Finding{table, std::move(e)};
}

TableCheck check_table(const std::string& folder) {
  std::string path = join_path(folder, SCHEMA_FILE);
  TableCheck out;
  Schema schema;
  try {
    schema = load_schema(folder);
  } catch (const Error& e) {
    // A missing schema file is still an error for the caller. Any other Error becomes the only
    // finding, and since no table name was loaded, it is named after the folder's last path
    // component.
    if (e.kind() == ErrorKind::SchemaNotFound) throw;
    out.findings.push_back(Finding{
        file_name(absolute_path(folder)),
        ValidationError{SCHEMA_FILE, ErrorType::SchemaInvalid, e.what(), std::nullopt, std::nullopt}});
    return out;
  }
  // The schema file is read again here because the lint needs both its parsed frontmatter and its
  // raw text to find line numbers.
  std::string text = read_file(path);
  ParsedFile parsed = parse_text(text, SCHEMA_FILE, false);
  for (ValidationError& e : lint_schema(parsed.raw_frontmatter.untag(), text))
    out.findings.push_back(Finding{schema.table, std::move(e)});
  LoadedRecords records = load_md_files(folder, schema, nullptr);
  for (ValidationError& e : records.findings)
    out.findings.push_back(place_record_finding(schema.table, folder, std::move(e)));
  // The records found are kept alongside the findings, so a caller of check_table gets the load as
  // well.
  out.load = TableLoad{std::move(schema), std::move(records.rows), {}};
  return out;
}

std::vector<Finding> table_findings(const std::string& folder) {
  // Runs the whole check and keeps only the findings; the load is discarded.
  return check_table(folder).findings;
}

}  // namespace vesk
