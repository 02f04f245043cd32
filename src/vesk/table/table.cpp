#include "vesk/table/table.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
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
    if (!found || count != 1 || found->body != trim(text))
      throw other(
          fmt::format("Cannot set section '{}' of {}: the text would not read back as written (a "
                      "heading or an unclosed code fence in it, or the section appears twice)",
                      section, name));
  }
}

}  // namespace

std::string Table::retitled(std::string body, const Row& fields) const {
  // An "h1" that names a declared field or section is that field's value, written in its own place.
  const Value* title = fields.get(H1_COLUMN);
  if (!title || schema_.frontmatter.contains(H1_COLUMN) || schema_.sections.contains(H1_COLUMN)) return body;
  return replace_h1(body, title->to_display_string());
}

std::optional<std::string> Table::preserved_content(const std::string& previous, const Row& intended,
                                                    const Row& fields,
                                                    const std::optional<std::string>& body) const {
  bool title_column = !schema_.frontmatter.contains(H1_COLUMN) && !schema_.sections.contains(H1_COLUMN);
  auto outside_frontmatter = [&](const std::string& key) {
    return key == "path" || (key == H1_COLUMN && title_column) || key == schema_.intro_column;
  };
  std::vector<FrontmatterChange> changes;
  for (const auto& [key, value] : fields) {
    // Section texts change through the engine's layout path.
    if (schema_.sections.contains(key)) return std::nullopt;
    if (outside_frontmatter(key)) continue;
    std::optional<FieldType> declared;
    if (const FieldDef* def = schema_.frontmatter.get(key))
      declared = def->field_type;
    else if (key == "created" || key == "modified")
      declared = FieldType::DateTime;
    changes.push_back({key, value, declared});
  }
  std::optional<size_t> old_body = body_offset(previous);
  if (!old_body) return std::nullopt;
  // The stamp a file keeps is refreshed; a file without one gets none.
  ParsedFile before = parse_text(std::string_view(previous).substr(0, *old_body), "", false);
  if (!fields.contains("modified") && before.raw_frontmatter.untag().get("modified"))
    changes.push_back({"modified", Value(format_datetime(now_local())), FieldType::DateTime});

  std::optional<std::string> edited = edit_frontmatter_lines(previous, changes);
  if (!edited) return std::nullopt;
  size_t at = *body_offset(*edited);
  std::string content =
      edited->substr(0, at) + retitled(body ? format_body(*body) : edited->substr(at), fields);

  // The file must read back to exactly the intended frontmatter, or the engine's layout is used instead.
  Row reread = to_row(parse_text(content, "", schema_.rules.normalize_numbered_headings), schema_);
  size_t expected = 0;
  for (const auto& [key, value] : intended) {
    if (outside_frontmatter(key) || schema_.sections.contains(key) ||
        (key == "modified" && !fields.contains("modified")))
      continue;
    ++expected;
    const Value* now = reread.get(key);
    if (!now || (*now != value && now->to_display_string() != value.to_display_string())) return std::nullopt;
  }
  size_t found = 0;
  for (const auto& [key, value] : reread)
    if (!outside_frontmatter(key) && !schema_.sections.contains(key) &&
        (key != "modified" || fields.contains("modified")))
      ++found;
  if (found != expected) return std::nullopt;
  return content;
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
  recover_journal(folder_);
  reload_schema_if_changed();
}

bool Table::reload_schema_if_changed() {
  std::string text;
  try {
    text = read_file(join_path(folder_, SCHEMA_FILE));
  } catch (const Error&) {
    // A missing or unreadable schema file is for load_schema to report in its own words.
  }
  if (!schema_text_.empty() && text == schema_text_) return false;
  schema_ = load_schema(folder_);
  schema_text_ = std::move(text);
  clear_cache();
  return true;
}

std::string Table::record_path(const std::string& name) const {
  return join_path(folder_, name);
}

void Table::clear_cache() {
  std::lock_guard lock(cache_mutex_);
  cache_.clear();
}

std::pair<std::vector<Row>, std::vector<ValidationError>> Table::load() {
  // The cache mutex is taken inside the shared lock, never around it: a writer of this handle holds the
  // table lock when it empties the cache.
  TableLoad loaded = read_unchanged(folder_, [this] {
    std::lock_guard lock(cache_mutex_);
    TableLoad load = load_table_locked(folder_, &cache_);
    left_out_ = left_out_of(folder_, load);
    return load;
  });
  return {std::move(loaded.rows), std::move(loaded.findings)};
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
  if (path_exists(path)) {
    if (!replace) throw other(fmt::format("File already exists: {}", name));
    ExistingRecord existing = read_existing(path);
    if (auto it = existing.frontmatter.find("created"); it != existing.frontmatter.end())
      created = it->second;
    previous = read_file(path);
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
  write_and_validate(path, content, schema_, folder_);
  sync_checksums(folder_, {name});
  clear_cache();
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

  std::optional<std::string> created;
  if (auto it = existing.frontmatter.find("created"); it != existing.frontmatter.end()) created = it->second;
  std::string content = std::string(bom_of(previous)) + serialize_frontmatter(row, schema_, created);
  content += retitled(body ? format_body(*body) : existing.body, fields);
  if (!section_texts.empty()) {
    for (const auto& [section, text] : section_texts)
      content = set_section_text(content, section, text, normalize);
    check_sections_read_back(content, name, section_texts, normalize);
  } else if (schema_.write_mode == WriteMode::Preserve) {
    // A section's new text takes the layout path above; everything else keeps the file's own bytes.
    if (auto kept = preserved_content(previous, row, fields, body)) content = std::move(*kept);
  }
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
  std::string content = updated_text(name, path, read_file(path), fields, body);
  atomic_write(path, content);
  sync_checksums(folder_, {name});
  clear_cache();
  return path;
}

std::string Table::delete_record(const std::string& filename) {
  TableLock lock = lock_for_writing(folder_);
  std::string name = checked_record_name(filename, schema_.recursive);
  std::string path = record_path(name);
  if (!path_exists(path)) throw other(fmt::format("File not found: {}", name));
  remove_file(path);
  sync_checksums(folder_, {name});
  clear_cache();
  return path;
}

std::vector<Row> Table::load_no_lock() {
  std::lock_guard lock(cache_mutex_);
  return load_table_locked(folder_, &cache_).rows;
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
    clear_cache();
    sync_checksums(folder_, names);
    txn.commit();
  } catch (...) {
    txn.abort();
    clear_cache();
    throw;
  }
}

std::string Table::exec_delete_matched(const std::vector<std::string>& names) {
  if (names.empty()) return "DELETE 0";
  TableLock lock = lock_for_writing(folder_);
  delete_matched_no_lock(names);
  return fmt::format("DELETE {}", names.size());
}

std::string Table::delete_where(const RowMatcher& match) {
  TableLock lock = lock_for_writing(folder_);
  std::vector<std::string> names = match(load_no_lock());
  if (names.empty()) return "DELETE 0";
  delete_matched_no_lock(names);
  return fmt::format("DELETE {}", names.size());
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
    std::vector<std::string> previous;
    previous.reserve(paths.size());
    for (const auto& path : paths) previous.push_back(read_text_file(path));
    // A record named twice is changed twice, the second time from the first change's result.
    std::set<std::string> seen;
    std::vector<size_t> unique;
    std::vector<bool> repeated(paths.size(), false);
    for (size_t i = 0; i < paths.size(); ++i) {
      if (seen.insert(paths[i]).second)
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
      if (repeated[i]) made[i] = make(i, made[latest.at(paths[i])].content);
      current = &names[i];
      if (made[i].error) throw *made[i].error;
      latest[paths[i]] = i;
    }
    current = nullptr;

    std::vector<FileWrite> writes;
    std::vector<std::string> written;
    for (size_t u : unique) {
      written.push_back(relative_path(paths[u], folder_));
      writes.push_back({paths[u], std::move(made[latest.at(paths[u])].content)});
    }
    TableTransaction txn(folder_, "UPDATE");
    try {
      std::vector<JournalEntry> entries;
      for (size_t i = 0; i < paths.size(); ++i)
        entries.push_back(JournalEntry::modify(paths[i], std::move(previous[i])));
      for (const auto& path : journaled_checksums(folder_))
        entries.push_back(JournalEntry::modify(path, read_text_file(path)));
      txn.announce(std::move(entries));
      atomic_write_many(writes);
      std::vector<std::string_view> contents;
      for (const auto& w : writes) contents.push_back(w.content);
      sync_checksums(folder_, written, contents);
      txn.commit();
    } catch (...) {
      txn.abort();
      throw;
    }
  } catch (const Error& e) {
    clear_cache();
    if (current && name_failures) throw Error(ErrorKind::Other, fmt::format("{}: {}", *current, e.what()));
    throw;
  } catch (...) {
    clear_cache();
    throw;
  }
  clear_cache();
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

std::string Table::update_where(const RowMatcher& match, const Row& fields) {
  TableLock lock = lock_for_writing(folder_);
  std::vector<std::string> names = match(load_no_lock());
  if (names.empty()) return "UPDATE 0";
  update_matched_no_lock(names, fields, false);
  return fmt::format("UPDATE {}", names.size());
}

size_t Table::evolve(const std::string& operation, const MigrationSteps& steps) {
  TableLock lock = lock_for_writing(folder_);
  // The checksums of the changed records are brought in step inside the change, and the journal holds the
  // checksum file, so an undone change restores both.
  size_t changed = with_multi_file_txn(folder_, operation, steps.record_edit, steps.schema_step);
  schema_ = load_schema(folder_);
  clear_cache();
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
