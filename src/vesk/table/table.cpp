#include "vesk/table/table.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>

#include "vesk/table/checksums.hpp"
#include "vesk/table/record_files.hpp"
#include "vesk/util/error.hpp"
#include "vesk/format/frontmatter.hpp"
#include "vesk/format/preserve.hpp"
#include "vesk/format/record_parser.hpp"
#include "vesk/util/fs.hpp"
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

std::string checked_record_name(const std::string& name) {
  bool bad = name.empty() || name == "." || name == ".." ||
             name.find_first_of(std::string("/\\\0", 3)) != std::string::npos;
  if (bad)
    throw other(fmt::format(
        "Invalid file name '{}': a record is named by a file directly inside the table folder", name));
  return with_md(name);
}

Table::Table(std::string folder) : folder_(std::move(folder)) {
  recover_journal(folder_);
  schema_ = load_schema(folder_);
}

std::string Table::record_path(const std::string& name) const {
  return join_path(folder_, name);
}

void Table::clear_cache() {
  std::lock_guard lock(cache_mutex_);
  cache_.clear();
}

void Table::after_valid_write(const std::string& path, std::string_view content) {
  // A write never creates the checksums file; it only keeps an existing one in step.
  if (load_checksums(folder_)) update_checksum(folder_, file_name(path), content);
}

std::pair<std::vector<Row>, std::vector<ValidationError>> Table::load() {
  std::lock_guard lock(cache_mutex_);
  TableLoad loaded = load_table_cached(folder_, cache_);
  return {std::move(loaded.rows), std::move(loaded.findings)};
}

std::vector<ValidationError> Table::validate() {
  return load().second;
}

std::vector<std::string> Table::data_files() const {
  return vesk::data_files(folder_);
}

std::string Table::insert(const Row& data, const std::optional<std::string>& body,
                          const std::optional<std::string>& filename, bool replace) {
  std::string name;
  if (filename) {
    name = checked_record_name(*filename);
  } else if (const Value* title = data.get("title")) {
    name = checked_record_name(slugify(title->to_display_string(), SLUG_MAX_LENGTH));
  } else {
    throw other("Cannot derive filename: provide 'title' in data or pass filename");
  }
  std::string path = record_path(name);
  TableLock lock = TableLock::acquire(folder_);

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
  write_and_validate(path, content, previous, schema_, folder_,
                     [this](const std::string& p, std::string_view c) { after_valid_write(p, c); });
  clear_cache();
  return path;
}

std::string Table::update_no_lock(const std::string& filename, const Row& fields,
                                  const std::optional<std::string>& body) {
  std::string name = checked_record_name(filename);
  std::string path = record_path(name);
  if (!path_exists(path)) throw other(fmt::format("File not found: {}", name));
  refuse_intro_field(schema_, fields);
  std::string previous = read_file(path);
  ExistingRecord existing = read_existing(path, !schema_.rules.require_frontmatter);
  ParsedFile parsed = parse_file(path, folder_, schema_.rules.normalize_numbered_headings);
  std::vector<std::string> sections;
  for (const auto& s : parsed.sections) sections.push_back(s.normalized_heading);
  Row row = to_row(parsed, schema_);
  for (const auto& [k, v] : fields) row.set(k, v);
  // Sections change only through a new body.
  for (const auto& s : sections) row.erase(s);

  std::optional<std::string> created;
  if (auto it = existing.frontmatter.find("created"); it != existing.frontmatter.end()) created = it->second;
  std::string content = std::string(bom_of(previous)) + serialize_frontmatter(row, schema_, created);
  content += retitled(body ? format_body(*body) : existing.body, fields);
  if (schema_.write_mode == WriteMode::Preserve)
    if (auto kept = preserved_content(previous, row, fields, body)) content = std::move(*kept);
  write_and_validate(path, content, previous, schema_, folder_,
                     [this](const std::string& p, std::string_view c) { after_valid_write(p, c); });
  clear_cache();
  return path;
}

std::string Table::update(const std::string& filename, const Row& fields,
                          const std::optional<std::string>& body) {
  TableLock lock = TableLock::acquire(folder_);
  return update_no_lock(filename, fields, body);
}

std::string Table::delete_no_lock(const std::string& filename) {
  std::string name = checked_record_name(filename);
  std::string path = record_path(name);
  if (!path_exists(path)) throw other(fmt::format("File not found: {}", name));
  if (::unlink(path.c_str()) != 0) throw io_error(path, errno);
  remove_checksum(folder_, name);
  clear_cache();
  return path;
}

std::string Table::delete_record(const std::string& filename) {
  TableLock lock = TableLock::acquire(folder_);
  return delete_no_lock(filename);
}

std::string Table::exec_delete_matched(const std::vector<std::string>& names) {
  if (names.empty()) return "DELETE 0";
  TableLock lock = TableLock::acquire(folder_);
  TableTransaction txn(folder_, "DELETE");
  try {
    // Every file is announced, with its content, in one journal write before the first is deleted.
    std::vector<JournalEntry> entries;
    for (const auto& name : names) {
      std::string path = record_path(name);
      entries.push_back(JournalEntry::remove(path, read_text_file(path)));
    }
    txn.announce(std::move(entries));
    for (const auto& name : names) delete_no_lock(name);
  } catch (...) {
    txn.abort();
    clear_cache();
    throw;
  }
  txn.commit();
  return fmt::format("DELETE {}", names.size());
}

std::string Table::update_matched(const std::vector<std::string>& names, const Row& fields) {
  if (names.empty()) return "UPDATE 0";
  TableLock lock = TableLock::acquire(folder_);
  TableTransaction txn(folder_, "UPDATE");
  try {
    std::vector<std::string> paths;
    for (const auto& f : names) paths.push_back(record_path(f));
    txn.backup_all(paths);
    for (const auto& f : names) update_no_lock(f, fields, std::nullopt);
  } catch (...) {
    txn.abort();
    clear_cache();
    throw;
  }
  txn.commit();
  return fmt::format("UPDATE {}", names.size());
}

template <class Step>
size_t Table::evolve(const std::string& operation, const Step& steps) {
  TableLock lock = TableLock::acquire(folder_);
  size_t changed = with_multi_file_txn(folder_, operation, steps.file_step, steps.schema_step);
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
  return evolve(fmt::format("RENAME FIELD {} -> {}", old_name, new_name),
                rename_field_steps(place, old_name, new_name, schema_.rules.normalize_numbered_headings));
}

size_t Table::drop_field(const std::string& name) {
  FieldPlace place = classify(schema_, name);
  return evolve(fmt::format("DROP FIELD {}", name),
                drop_field_steps(place, name, schema_.rules.normalize_numbered_headings));
}

size_t Table::merge_fields(const std::vector<std::string>& sources, const std::string& into) {
  for (const auto& s : sources) {
    if (schema_.frontmatter.contains(s))
      throw other(fmt::format(
          "Cannot merge frontmatter field '{}' \u2014 merge is only supported for section fields", s));
    classify(schema_, s);
  }
  return evolve(fmt::format("MERGE FIELDS -> {}", into),
                merge_fields_steps(sources, into, schema_.rules.normalize_numbered_headings));
}

}  // namespace vesk
