#include "vesk/table/table.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "vesk/table/checksums.hpp"
#include "vesk/table/record_files.hpp"
#include "vesk/util/error.hpp"
#include "vesk/format/frontmatter.hpp"
#include "vesk/format/preserve.hpp"
#include "vesk/format/record_parser.hpp"
#include "vesk/util/fs.hpp"
#include "vesk/util/parallel.hpp"
#include "vesk/util/text.hpp"
#include "vesk/format/migrate.hpp"
#include "vesk/format/record_writer.hpp"
#include "vesk/format/yaml.hpp"
#include "vesk/table/record_write.hpp"
#include "vesk/table/txn.hpp"

namespace vesk {


namespace {

Error other(std::string msg) {
  return Error(ErrorKind::Other, std::move(msg));
}

std::string with_md(const std::string& name) {
  return name.ends_with(".md") ? name : name + ".md";
}

// A given body is set off from the frontmatter by a line break and ends with one.
std::string format_body(const std::string& body) {
  std::string out;
  if (!body.starts_with('\n')) out += '\n';
  out += body;
  if (!body.ends_with('\n')) out += '\n';
  return out;
}

// The intro text is kept as the body holds it: setting its column through fields would be lost.
void refuse_intro_field(const Schema& schema, const Row& fields) {
  const std::optional<std::string>& intro = schema.intro_column;
  if (!intro || !fields.contains(*intro) || schema.frontmatter.contains(*intro) ||
      schema.sections.contains(*intro))
    return;
  throw other(fmt::format("'{}' is the text before the first section: change it through the body", *intro));
}

// The engine keeps a record's stamps: "created" once written, "modified" at every write (a table that
// preserves its files writes a given "modified" as it is). A value for them that would be dropped is
// refused rather than ignored; the record's own value, as a row read and handed back holds it, passes.
void refuse_dropped_stamps(const std::string& name, const ExistingRecord& existing, const Row& fields,
                           bool preserve) {
  // A datetime handed in from Python reads "date time"; the file holds "dateTtime".
  auto stamp_text = [](std::string text) {
    if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
    return text;
  };
  for (const char* stamp : {"created", "modified"}) {
    const Value* given = fields.get(stamp);
    auto held = existing.frontmatter.find(stamp);
    bool own = held != existing.frontmatter.end() && given &&
               stamp_text(given->to_display_string()) == stamp_text(held->second);
    bool written = std::string_view(stamp) == "created" ? held == existing.frontmatter.end() : preserve;
    if (given && !own && !written)
      throw other(
          fmt::format("Cannot set '{}' of {}: the engine keeps 'created' as first written and sets "
                      "'modified' at every write; leave '{}' out of the update",
                      stamp, name, stamp));
  }
}

std::string display_of(const Row& row, std::string_view key) {
  const Value* v = row.get(key);
  return v ? v->to_display_string() : std::string();
}

// A section text holding a heading of its own, or an open code fence, would not come back as written: the
// change is refused instead of writing something else.
void check_sections_read_back(const std::string& content, const std::string& name,
                              const std::vector<std::pair<std::string, std::string>>& section_texts,
                              bool normalize) {
  ParsedFile parsed = parse_text(content, name, normalize);
  for (const auto& [section, text] : section_texts) {
    const Section* found = nullptr;
    size_t count = 0;
    for (const auto& s : parsed.sections)
      if (s.normalized_heading == section && count++ == 0) found = &s;
    // A section read from a CRLF file keeps CR LF between its lines.
    if (!found || count != 1 ||
        (found->body != trim(text) && found->body != with_line_end(trim(text), "\r\n")))
      throw other(
          fmt::format("Cannot set section '{}' of {}: the text would not read back as written (a "
                      "heading or an unclosed code fence in it, or the section appears twice)",
                      section, name));
  }
}

std::string_view kind_name(const Value& v) {
  static constexpr std::string_view NAMES[] = {"null", "string",   "int",  "float", "bool",
                                               "date", "datetime", "list", "dict"};
  return NAMES[static_cast<size_t>(v.kind())];
}

// Equality as a value reads back: NaN is the same NaN.
bool same_value(const Value& a, const Value& b) {
  const double* x = a.get_if<double>();
  const double* y = b.get_if<double>();
  if (x && y && std::isnan(*x) && std::isnan(*y)) return true;
  const Dict* c = a.get_if<Dict>();
  const Dict* d = b.get_if<Dict>();
  if (!c || !d) return a == b;
  if (c->size() != d->size()) return false;
  for (size_t i = 0; i < c->size(); ++i) {
    const Value* other = d->get(c->key(i));
    if (!other || !same_value(c->value(i), *other)) return false;
  }
  return true;
}

// The record's new text must read back with every frontmatter value of `intended` as it is (a declared
// field may take a value by its text, as a string written to an int field) and no other key: a write
// changes only what it was asked to, or is refused before anything is written. `skip` names the keys that
// are not frontmatter values, or that the write sets by itself (the stamps).
void check_fields_read_back(const std::string& content, const std::string& name, const Row& intended,
                            const Schema& schema, const std::function<bool(const std::string&)>& skip) {
  Row reread = to_row(parse_text(content, name, schema.rules.normalize_numbered_headings), schema);
  auto refuse = [&](const std::string& key, const std::string& what) {
    return other(fmt::format(
        "Cannot write {}: the value of '{}' would not read back as written ({}); nothing was changed. "
        "Pass the value as text, or declare the field's type in the schema",
        name, key, what));
  };
  for (const auto& [key, value] : intended) {
    if (skip(key)) continue;
    const Value* now = reread.get(key);
    if (!now) throw refuse(key, "the key would be missing");
    if (same_value(*now, value)) continue;
    if (schema.frontmatter.contains(key) && now->to_display_string() == value.to_display_string()) continue;
    throw refuse(key, fmt::format("{} {} would become {} {}", kind_name(value), value.to_display_string(),
                                  kind_name(*now), now->to_display_string()));
  }
  for (const auto& [key, value] : reread)
    if (!skip(key) && !intended.contains(key))
      throw refuse(key, "the text would hold a key that was not written");
}

// The checksum entries a write to the record `name` at `path` changes when it went to `target` (the file
// its symlink resolves to): the record's, and the target's when that is another record of the folder.
std::vector<std::string> written_names(const std::string& folder, const std::string& name,
                                       const std::string& path, const std::string& target) {
  std::vector<std::string> names{name};
  if (target != path && parent_path(target) == folder && is_record_file_name(file_name(target)))
    names.push_back(file_name(target));
  return names;
}

// Runs `write`, a change of one record that ends by bringing its checksum entry in step, as one unit. In a
// folder without a checksum file the record's atomic write is the whole change. With one, a crash between
// the two writes would leave the engine's own write flagged as edited by hand: both files are announced in
// a journal first (`record` says how the record's file is undone), and a failure rolls both back.
template <class Write>
void with_checksum_entry(const std::string& folder, const std::string& operation, JournalEntry record,
                         const Write& write) {
  std::vector<std::string> checksums = journaled_checksums(folder);
  if (checksums.empty()) {
    write();
    return;
  }
  TableTransaction txn(folder, operation);
  try {
    txn.announce({std::move(record), JournalEntry::modify(checksums[0], read_text_file(checksums[0]))});
    write();
    txn.commit();
  } catch (...) {
    txn.abort();
    throw;
  }
}

}  // namespace

std::string Table::retitled(std::string body, const Row& fields) const {
  // An "h1" that names a declared field or section is that field's value, written in its own place.
  const Value* title = fields.get(H1_COLUMN);
  if (!title || schema_.frontmatter.contains(H1_COLUMN) || schema_.sections.contains(H1_COLUMN)) return body;
  return replace_h1(body, title->to_display_string());
}

std::string Table::preserved_content(const std::string& name, const std::string& previous,
                                     const std::vector<FrontmatterChange>& changes, const Row& fields,
                                     const std::optional<std::string>& body) const {
  auto refuse = [&](const std::string& why) {
    return other(fmt::format(
        "Cannot update {} in place: {}. The table keeps files as written (write: preserve): mend the "
        "frontmatter by hand, or set 'write: layout' in the schema to have it rewritten",
        name, why));
  };
  std::string content;
  if (!body_offset(previous)) {
    // A record without frontmatter (allowed by the schema) gets a block for the keys set, first in the file.
    content = previous;
    if (!changes.empty()) {
      std::string block = "---\n";
      for (const auto& c : changes) block += frontmatter_entry(c.key, c.value, c.declared) + "\n";
      block += "---\n";
      size_t at = bom_of(previous).size();
      content = previous.substr(0, at) + with_line_end(block, line_end_of(previous)) + previous.substr(at);
    }
  } else {
    std::vector<FrontmatterChange> edits = changes;
    // The stamp a file keeps is refreshed; a file without one gets none.
    ParsedFile before = parse_text(std::string_view(previous).substr(0, *body_offset(previous)), "", false);
    if (!fields.contains("modified") && before.raw_frontmatter.untag().get("modified"))
      edits.push_back({"modified", Value(format_datetime(now_local())), FieldType::DateTime});
    std::string why;
    std::optional<std::string> edited = edit_frontmatter_lines(previous, edits, &why);
    if (!edited) throw refuse(why);
    content = std::move(*edited);
  }
  size_t at = body_offset(content).value_or(bom_of(content).size());
  return content.substr(0, at) + retitled(body ? format_body(*body) : content.substr(at), fields);
}

std::string checked_record_name(const std::string& name, bool subfolders) {
  // In a table that reads subfolders a record may be named by its path below the folder, each step a
  // plain folder name that the table reads.
  std::string_view forbidden(subfolders ? "\\\0" : "/\\\0", subfolders ? 2 : 3);
  bool bad = name.empty() || name.find_first_of(forbidden) != std::string::npos;
  size_t last = subfolders ? name.rfind('/') : std::string::npos;
  std::string_view base =
      last == std::string::npos ? std::string_view(name) : std::string_view(name).substr(last + 1);
  bad = bad || base.empty() || base == "." || base == "..";
  for (size_t start = 0; !bad && last != std::string::npos && start <= last;) {
    size_t end = name.find('/', start);
    std::string_view part = std::string_view(name).substr(start, end - start);
    bad = part.empty() || part == ".." || is_ignored_folder_name(part);
    start = end + 1;
  }
  if (bad && subfolders)
    throw other(
        fmt::format("Invalid file name '{}': a record is named by its path inside the table folder, "
                    "through folders the table reads",
                    name));
  if (bad)
    throw other(fmt::format(
        "Invalid file name '{}': a record is named by a file directly inside the table folder", name));
  // A line break in a name written into another record's frontmatter would become a key of its own.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F)
      throw other(
          fmt::format("Invalid file name {}: a record name cannot hold a line break or other "
                      "control character",
                      quote_yaml(name)));
  return with_md(name);
}

Table::Table(std::string folder) : folder_(std::move(folder)) {
  // Only a dead writer's leftovers call for the exclusive lock: an open that finds none takes no lock and
  // creates no file, so readers never queue behind each other.
  if (needs_recovery(folder_)) recover_journal(folder_);
  reload_schema_if_changed();
}

Table::Table(std::string folder, Recovered) : folder_(std::move(folder)) {
  reload_schema_if_changed();
}

void Table::set_cache_dir(std::string dir) {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  cache_.disk_dir = std::move(dir);
}

bool Table::reload_schema_if_changed() {
  if (!schema_file_.refresh(folder_)) return false;
  schema_ = *schema_file_.schema;
  return true;
}

std::string Table::record_path(const std::string& name) const {
  return join_path(folder_, name);
}

std::pair<std::vector<Row>, std::vector<ValidationError>> Table::load() {
  // The cache mutex is taken inside the shared lock, never around it: a writer of this handle loads
  // through the cache while it holds the table lock.
  TableLoad loaded = read_unchanged(folder_, [this] {
    std::lock_guard lock(cache_mutex_);
    TableLoad load = load_table_locked(folder_, &cache_);
    left_out_ = left_out_of(folder_, load);
    return load;
  });
  return {std::move(loaded.rows), std::move(loaded.findings)};
}

std::shared_ptr<const TableLoad> Table::load_shared(const Projection& columns) {
  return read_unchanged(folder_, [&] {
    std::lock_guard lock(cache_mutex_);
    std::shared_ptr<const TableLoad> load = load_table_locked_shared(folder_, cache_, columns);
    left_out_ = left_out_of(folder_, *load);
    return load;
  });
}

LeftOut Table::left_out() {
  std::lock_guard lock(cache_mutex_);
  return left_out_;
}

std::vector<ValidationError> Table::validate() {
  return load().second;
}

std::vector<std::string> Table::data_files() const {
  return vesk::data_files(folder_);
}

std::string Table::insert(const Row& given, const std::optional<std::string>& body,
                          const std::optional<std::string>& filename, bool replace) {
  std::string name;
  Row named;  // `given` without the "path" that names its file
  const Row* fields = &given;
  const Value* path_value = given.get("path");
  if (filename) {
    name = checked_record_name(*filename, schema_.recursive);
  } else if (path_value && !path_value->is_null()) {
    // The column every row names its file by names the file of a new one too (SQL INSERT has no other way).
    name = checked_record_name(path_value->to_display_string(), schema_.recursive);
    named = given;
    named.erase("path");
    fields = &named;
  } else if (const Value* title = given.get("title")) {
    name = checked_record_name(slugify(title->to_display_string(), SLUG_MAX_LENGTH));
  } else if (const Value* h1 = given.get(H1_COLUMN)) {
    name = checked_record_name(slugify(h1->to_display_string(), SLUG_MAX_LENGTH));
  } else {
    throw other("Cannot derive filename: provide 'title' in data or pass filename");
  }
  const Row& data = *fields;
  std::string path = record_path(name);
  TableLock lock = lock_for_writing(folder_);

  std::optional<std::string> created, previous;
  // A symlinked record is written where it points, inside the folder, or refused.
  std::string target = path_exists(path) || is_symlink(path) ? write_target(path, folder_) : path;
  if (path_exists(path)) {
    if (!replace) throw other(fmt::format("File already exists: {}", name)).mark_constraint();
    ExistingRecord existing = read_existing(target);
    if (auto it = existing.frontmatter.find("created"); it != existing.frontmatter.end())
      created = it->second;
    previous = read_file(target);
  }

  std::string content =
      std::string(bom_of(previous.value_or(""))) + serialize_frontmatter(data, schema_, created);
  if (body) {
    content += format_body(*body);
  } else {
    if (schema_.h1_required) {
      std::string title = data.get("h1") ? display_of(data, "h1") : display_of(data, "title");
      content += fmt::format("\n# {}\n", title);
    }
    for (const auto& [section, def] : schema_.sections) {
      std::string text = display_of(data, section);
      if (def.required || !text.empty()) content += fmt::format("\n## {}\n\n{}\n", section, text);
    }
  }
  check_fields_read_back(content, name, data, schema_, [&](const std::string& key) {
    return key == "path" || key == H1_COLUMN || key == "created" || key == "modified" ||
           key == schema_.intro_column || schema_.sections.contains(key);
  });
  check_record(target, content, schema_, folder_);
  JournalEntry undo = previous ? JournalEntry::modify(target, *previous) : JournalEntry::create(target);
  with_checksum_entry(folder_, "INSERT " + name, std::move(undo), [&] {
    atomic_write(target, content);
    sync_checksums(folder_, written_names(folder_, name, path, target));
  });
  return path;
}

std::string Table::updated_text(const std::string& name, const std::string& path, const std::string& previous,
                                const Row& fields, const std::optional<std::string>& body) const {
  ExistingRecord existing = existing_record(previous, path, !schema_.rules.require_frontmatter);
  ParsedFile parsed =
      parse_file_content(previous, relative_path(path, folder_), schema_.rules.normalize_numbered_headings);
  std::vector<std::string> sections;
  for (const auto& s : parsed.sections) sections.push_back(s.normalized_heading);
  Row row = to_row(parsed, schema_);
  // A key naming a section (declared, or present in the record) sets that section's text in the body;
  // every other key is a frontmatter field.
  bool normalize = schema_.rules.normalize_numbered_headings;
  std::vector<std::pair<std::string, std::string>> section_texts;
  for (const auto& [k, v] : fields) {
    std::string text = v.is_null() ? std::string() : v.to_display_string();
    if (k == "path" && text != name)
      throw other(
          fmt::format("Cannot set 'path' of {} to '{}': a record's path is its file name; rename "
                      "the record instead",
                      name, text));
    bool is_section =
        schema_.sections.contains(k) || std::find(sections.begin(), sections.end(), k) != sections.end();
    if (!is_section) {
      row.set(k, v);
      continue;
    }
    // A row read and handed back unchanged leaves its sections byte for byte as they are.
    // A plain reference: clang before 16 cannot capture a structured binding in a lambda.
    const std::string& heading = k;
    auto current = std::find_if(parsed.sections.begin(), parsed.sections.end(),
                                [&](const Section& s) { return s.normalized_heading == heading; });
    if (!body && current != parsed.sections.end() && current->body == trim(text)) continue;
    section_texts.emplace_back(k, std::move(text));
  }
  for (const auto& s : sections) row.erase(s);

  bool title_column = !schema_.frontmatter.contains(H1_COLUMN) && !schema_.sections.contains(H1_COLUMN);
  bool preserve = schema_.write_mode == WriteMode::Preserve;
  refuse_dropped_stamps(name, existing, fields, preserve);
  // Keys that are no frontmatter value, and the stamps: the layout writes both anew, preserve refreshes a
  // "modified" the file keeps.
  auto not_checked = [&](const std::string& key) {
    if (key == "path" || (key == H1_COLUMN && title_column) || key == schema_.intro_column ||
        schema_.sections.contains(key) || std::find(sections.begin(), sections.end(), key) != sections.end())
      return true;
    if (key == "created" || key == "modified") return !preserve || !fields.contains(key);
    return false;
  };
  std::string content;
  if (preserve) {
    std::vector<FrontmatterChange> changes;
    for (const auto& [key, value] : fields) {
      if (not_checked(key) && key != "created" && key != "modified") continue;
      std::optional<FieldType> declared;
      if (const FieldDef* def = schema_.frontmatter.get(key))
        declared = def->field_type;
      else if (key == "created" || key == "modified")
        declared = FieldType::DateTime;
      changes.push_back({key, value, declared});
    }
    content = preserved_content(name, previous, changes, fields, body);
  } else {
    std::optional<std::string> created;
    if (auto it = existing.frontmatter.find("created"); it != existing.frontmatter.end())
      created = it->second;
    // The file's own values for the keys the write leaves alone, so that each is written back as it was.
    YamlNode kept = YamlNode::mapping();
    const YamlNode& fm = parsed.raw_frontmatter.untag();
    for (size_t i = 0; fm.is_mapping() && i < fm.keys.size(); ++i) {
      const std::string* key = fm.keys[i].as_string();
      if (!key || fields.contains(*key)) continue;
      kept.keys.push_back(fm.keys[i]);
      kept.children.push_back(fm.children[i]);
    }
    content = std::string(bom_of(previous)) +
              with_line_end(serialize_frontmatter(row, schema_, created, format_datetime(now_local()), &kept),
                            line_end_of(previous));
    content += retitled(body ? format_body(*body) : existing.body, fields);
  }
  for (const auto& [section, text] : section_texts)
    content = set_section_text(content, section, text, normalize);
  if (!section_texts.empty()) check_sections_read_back(content, name, section_texts, normalize);
  check_fields_read_back(content, name, row, schema_, not_checked);
  check_record(path, content, schema_, folder_);
  return content;
}

std::string Table::update(const std::string& filename, const Row& fields,
                          const std::optional<std::string>& body) {
  TableLock lock = lock_for_writing(folder_);
  std::string name = checked_record_name(filename, schema_.recursive);
  std::string path = record_path(name);
  if (!path_exists(path)) throw other(fmt::format("File not found: {}", name));
  refuse_intro_field(schema_, fields);
  std::string target = write_target(path, folder_);
  std::string previous = read_file(target);
  std::string content = updated_text(name, path, previous, fields, body);
  with_checksum_entry(folder_, "UPDATE " + name, JournalEntry::modify(target, std::move(previous)), [&] {
    atomic_write(target, content);
    sync_checksums(folder_, written_names(folder_, name, path, target));
  });
  return path;
}

std::string Table::delete_record(const std::string& filename) {
  TableLock lock = lock_for_writing(folder_);
  std::string name = checked_record_name(filename, schema_.recursive);
  std::string path = record_path(name);
  if (!path_exists(path)) throw other(fmt::format("File not found: {}", name));
  auto remove = [&] {
    remove_file(path);
    sync_checksums(folder_, {name});
  };
  // A symlinked record is unlinked, not its target: there is no content of its own to announce.
  if (is_symlink(path))
    remove();
  else
    with_checksum_entry(folder_, "DELETE " + name, JournalEntry::remove(path, read_file(path)), remove);
  return path;
}

std::vector<Row> Table::load_no_lock() {
  std::lock_guard lock(cache_mutex_);
  struct HeldSaves {
    TableCache& cache;
    explicit HeldSaves(TableCache& c) : cache(c) { cache.hold_saves = true; }
    ~HeldSaves() { cache.hold_saves = false; }
  } held(cache_);
  TableLoad load = load_table_locked(folder_, &cache_);
  // A change matches only the rows it can see: the records it could not are reported like a query's.
  left_out_ = left_out_of(folder_, load);
  left_out_.change = true;
  return std::move(load.rows);
}

void Table::delete_matched_no_lock(const std::vector<std::string>& names) {
  TableTransaction txn(folder_, "DELETE");
  try {
    // Every file is announced, with its content, in one journal write before the first is deleted.
    std::vector<JournalEntry> entries;
    for (const auto& name : names) {
      std::string path = record_path(name);
      entries.push_back(JournalEntry::remove(path, read_text_file(path)));
    }
    for (const auto& path : journaled_checksums(folder_))
      entries.push_back(JournalEntry::modify(path, read_text_file(path)));
    txn.announce(std::move(entries));
    // The files go together: one sync of the folder for all of them.
    std::vector<std::string> paths;
    std::set<std::string> seen;
    for (const auto& name : names) {
      std::string checked = checked_record_name(name, schema_.recursive);
      std::string path = record_path(checked);
      if (!seen.insert(path).second || !path_exists(path))
        throw other(fmt::format("File not found: {}", checked));
      paths.push_back(std::move(path));
    }
    remove_files(paths);
    sync_checksums(folder_, names);
    txn.commit();
  } catch (...) {
    txn.abort();
    throw;
  }
}

std::string Table::exec_delete_matched(const std::vector<std::string>& names) {
  if (names.empty()) return "DELETE 0";
  TableLock lock = lock_for_writing(folder_);
  delete_matched_no_lock(names);
  return fmt::format("DELETE {}", names.size());
}

std::vector<std::string> Table::delete_where(const RowMatcher& match) {
  TableLock lock = lock_for_writing(folder_);
  std::vector<std::string> names = match(load_no_lock());
  if (!names.empty()) delete_matched_no_lock(names);
  return names;
}

void Table::update_matched_no_lock(const std::vector<std::string>& names, const Row& fields,
                                   bool name_failures) {
  const std::string* current = nullptr;
  try {
    std::vector<std::string> paths;
    for (const auto& name : names) {
      current = &name;
      std::string checked = checked_record_name(name, schema_.recursive);
      std::string path = record_path(checked);
      if (!path_exists(path)) throw other(fmt::format("File not found: {}", checked));
      paths.push_back(std::move(path));
    }
    current = nullptr;
    // Each record is read once, and every new text is made and judged before anything is written: a record
    // that would fail leaves the table untouched, and the texts read go into the journal as they are.
    std::vector<std::string> previous, targets;
    previous.reserve(paths.size());
    for (const auto& path : paths) {
      targets.push_back(write_target(path, folder_));
      previous.push_back(read_text_file(targets.back()));
    }
    // A record named twice (or two links to one file) is changed twice, the second time from the first
    // change's result.
    std::set<std::string> seen;
    std::vector<size_t> unique;
    std::vector<bool> repeated(paths.size(), false);
    for (size_t i = 0; i < paths.size(); ++i) {
      if (seen.insert(targets[i]).second)
        unique.push_back(i);
      else
        repeated[i] = true;
    }
    struct Made {
      std::string content;
      std::optional<Error> error;
    };
    auto make = [&](size_t i, const std::string& from) {
      Made out;
      try {
        refuse_intro_field(schema_, fields);
        out.content = updated_text(relative_path(paths[i], folder_), paths[i], from, fields, std::nullopt);
      } catch (const Error& e) {
        out.error = e;
      }
      return out;
    };
    std::vector<Made> made(paths.size());
    std::vector<Made> firsts = parallel_map(unique, [&](size_t i) { return make(i, previous[i]); });
    for (size_t k = 0; k < unique.size(); ++k) made[unique[k]] = std::move(firsts[k]);
    std::map<std::string, size_t> latest;
    for (size_t i = 0; i < paths.size(); ++i) {
      if (repeated[i]) made[i] = make(i, made[latest.at(targets[i])].content);
      current = &names[i];
      if (made[i].error) throw *made[i].error;
      latest[targets[i]] = i;
    }
    current = nullptr;

    std::vector<FileWrite> writes;
    std::vector<std::string> written;
    for (size_t u : unique) {
      written.push_back(relative_path(paths[u], folder_));
      writes.push_back({targets[u], std::move(made[latest.at(targets[u])].content)});
    }
    TableTransaction txn(folder_, "UPDATE");
    try {
      std::vector<JournalEntry> entries;
      for (size_t i = 0; i < paths.size(); ++i)
        entries.push_back(JournalEntry::modify(targets[i], std::move(previous[i])));
      for (const auto& path : journaled_checksums(folder_))
        entries.push_back(JournalEntry::modify(path, read_text_file(path)));
      txn.announce(std::move(entries));
      atomic_write_many(writes);
      std::vector<std::string_view> contents;
      for (const auto& w : writes) contents.push_back(w.content);
      sync_checksums(folder_, written, contents);
      for (size_t u : unique)
        if (auto names = written_names(folder_, file_name(paths[u]), paths[u], targets[u]); names.size() > 1)
          sync_checksums(folder_, {names[1]});
      txn.commit();
    } catch (...) {
      txn.abort();
      throw;
    }
  } catch (const Error& e) {
    if (current && name_failures) {
      Error named(ErrorKind::Other, fmt::format("{}: {}", *current, e.what()));
      if (e.constraint()) named.mark_constraint();
      throw named;
    }
    throw;
  }
}

std::string Table::update_matched(const std::vector<std::string>& names, const Row& fields) {
  if (names.empty()) return "UPDATE 0";
  TableLock lock = lock_for_writing(folder_);
  update_matched_no_lock(names, fields, false);
  return fmt::format("UPDATE {}", names.size());
}

std::vector<std::string> Table::update_many(const std::vector<std::string>& names, const Row& fields) {
  std::vector<std::string> paths;
  if (names.empty()) return paths;
  TableLock lock = lock_for_writing(folder_);
  update_matched_no_lock(names, fields, true);
  for (const auto& name : names) paths.push_back(record_path(checked_record_name(name, schema_.recursive)));
  return paths;
}

std::vector<std::string> Table::update_where(const RowMatcher& match, const Row& fields) {
  TableLock lock = lock_for_writing(folder_);
  std::vector<std::string> names = match(load_no_lock());
  if (!names.empty()) update_matched_no_lock(names, fields, false);
  return names;
}

size_t Table::evolve(const std::string& operation, const MigrationSteps& steps) {
  TableLock lock = lock_for_writing(folder_);
  // The checksums of the changed records are brought in step inside the change, and the journal holds the
  // checksum file, so an undone change restores both.
  size_t changed = with_multi_file_txn(folder_, operation, steps.record_edit, steps.schema_step);
  reload_schema_if_changed();
  return changed;
}

namespace {

FieldPlace classify(const Schema& schema, const std::string& name) {
  if (schema.frontmatter.contains(name)) return FieldPlace::Frontmatter;
  if (schema.sections.contains(name)) return FieldPlace::Section;
  throw other(fmt::format("Field '{}' not found in schema (not a frontmatter field or section)", name));
}

}  // namespace

size_t Table::rename_field(const std::string& old_name, const std::string& new_name) {
  FieldPlace place = classify(schema_, old_name);
  bool normalize = schema_.rules.normalize_numbered_headings;
  check_field_name(old_name, place, normalize);
  check_field_name(new_name, place, normalize);
  return evolve(fmt::format("RENAME FIELD {} -> {}", old_name, new_name),
                rename_field_steps(place, old_name, new_name, schema_.rules.normalize_numbered_headings));
}

size_t Table::drop_field(const std::string& name) {
  FieldPlace place = classify(schema_, name);
  check_field_name(name, place, schema_.rules.normalize_numbered_headings);
  return evolve(fmt::format("DROP FIELD {}", name),
                drop_field_steps(place, name, schema_.rules.normalize_numbered_headings));
}

size_t Table::merge_fields(const std::vector<std::string>& sources, const std::string& into) {
  for (const auto& s : sources) {
    if (schema_.frontmatter.contains(s))
      throw other(fmt::format(
          "Cannot merge frontmatter field '{}' \u2014 merge is only supported for section fields", s));
    check_field_name(s, classify(schema_, s), schema_.rules.normalize_numbered_headings);
  }
  check_field_name(into, FieldPlace::Section, schema_.rules.normalize_numbered_headings);
  return evolve(fmt::format("MERGE FIELDS -> {}", into),
                merge_fields_steps(sources, into, schema_.rules.normalize_numbered_headings));
}

}  // namespace vesk
