/*
 * Module functions that edit record and schema files in place. Each one extracts and checks every
 * argument first, then hands an engine editor to in_table. in_table runs the editor as a write of
 * the table holding the file, with the interpreter lock released. The file editors return the
 * engine's result as a bool, and stamp_file returns it as a dict. update_schema first gathers its
 * optional arguments into a single SchemaChanges and applies them all in one write.
 */
#include "migrate_functions.hpp"

#include "convert.hpp"
#include "release.hpp"
#include "vesk/format/migrate.hpp"
#include "vesk/format/stamp.hpp"
#include "vesk/table/txn.hpp"
#include "vesk/util/datetime.hpp"

namespace vesk::py {

namespace {

// A time text in any of the accepted forms; anything else means "now", not an error.
std::optional<DateTime> parse_today(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // Forms are tried in a fixed order: whole seconds, then fractional seconds, then a bare date. A
  // bare date gets a zero time of day and zero in the remaining field.
  if (auto dt = parse_datetime_seconds(*text)) return dt;
  if (auto dt = parse_datetime_fraction(*text)) return dt;
  if (auto d = parse_date(*text)) return DateTime{*d, 0, 0, 0, 0};
  return std::nullopt;
}

// Both halves of a paired argument, or none when either is missing.
std::optional<std::pair<std::string, std::string>> both(pyb::handle first, const char* first_name,
                                                        pyb::handle second, const char* second_name) {
  // Both halves are extracted before either is checked, so a wrong-typed second half still raises
  // TypeError even when the first is None. When one half is None the whole pair is dropped without
  // an error, e.g. old "a" with new None means no rename.
  auto a = arg_opt_str(first, first_name);
  auto b = arg_opt_str(second, second_name);
  if (!a || !b) return std::nullopt;
  return std::make_pair(std::move(*a), std::move(*b));
}

// Runs a file editor as a write of the table that holds the file (see write_in_table), without the
// interpreter lock.
template <class Edit>
auto in_table(const std::string& path, const Edit& edit) {
  // The editor is captured by reference. That holds up because run_released returns only after the
  // editor has finished, while path and edit are still alive.
  return run_released([&] { return write_in_table(path, edit); });
}

}  // namespace

pyb::object stamp_file(pyb::object path, pyb::object today) {
  std::string p = arg_path(path, "path");
  // An unparseable or missing today gives nullopt, and the engine is passed nullopt in that case.
  std::optional<DateTime> when = parse_today(arg_opt_str(today, "today"));
  StampResult r = in_table(p, [&](const std::string& t) { return vesk::stamp_file(t, when); });
  pyb::dict d;
  d["created_set"] = r.created_set;
  d["modified_updated"] = r.modified_updated;
  return d;
}

pyb::object rename_frontmatter_key_in_file(pyb::object path, pyb::object old_key, pyb::object new_key) {
  std::string p = arg_path(path, "path");
  std::string o = arg_str(old_key, "old_key");
  std::string n = arg_str(new_key, "new_key");
  return pyb::bool_(
      in_table(p, [&](const std::string& t) { return vesk::rename_frontmatter_key_in_file(t, o, n); }));
}

pyb::object drop_frontmatter_key_in_file(pyb::object path, pyb::object key) {
  std::string p = arg_path(path, "path");
  std::string k = arg_str(key, "key");
  return pyb::bool_(
      in_table(p, [&](const std::string& t) { return vesk::drop_frontmatter_key_in_file(t, k); }));
}

pyb::object rename_section_in_file(pyb::object path, pyb::object old_name, pyb::object new_name,
                                   pyb::object normalize) {
  std::string p = arg_path(path, "path");
  std::string o = arg_str(old_name, "old_name");
  std::string n = arg_str(new_name, "new_name");
  bool norm = arg_bool(normalize, "normalize");
  return pyb::bool_(
      in_table(p, [&](const std::string& t) { return vesk::rename_section_in_file(t, o, n, norm); }));
}

pyb::object drop_section_in_file(pyb::object path, pyb::object name, pyb::object normalize) {
  std::string p = arg_path(path, "path");
  std::string n = arg_str(name, "name");
  bool norm = arg_bool(normalize, "normalize");
  return pyb::bool_(
      in_table(p, [&](const std::string& t) { return vesk::drop_section_in_file(t, n, norm); }));
}

pyb::object merge_sections_in_file(pyb::object path, pyb::object sources, pyb::object into,
                                   pyb::object normalize) {
  std::string p = arg_path(path, "path");
  // A single str is refused here rather than being split into one-character section names.
  std::vector<std::string> s = arg_str_list(sources, "sources");
  std::string target = arg_str(into, "into");
  bool norm = arg_bool(normalize, "normalize");
  return pyb::bool_(
      in_table(p, [&](const std::string& t) { return vesk::merge_sections_in_file(t, s, target, norm); }));
}

pyb::object update_schema(pyb::object schema_path, pyb::object rename_fm_old, pyb::object rename_fm_new,
                          pyb::object drop_fm, pyb::object rename_sec_old, pyb::object rename_sec_new,
                          pyb::object drop_sec, pyb::object merge_sources, pyb::object merge_into) {
  std::string path = arg_path(schema_path, "schema_path");
  SchemaChanges changes;
  changes.rename_frontmatter = both(rename_fm_old, "rename_fm_old", rename_fm_new, "rename_fm_new");
  changes.drop_frontmatter = arg_opt_str(drop_fm, "drop_fm");
  changes.rename_section = both(rename_sec_old, "rename_sec_old", rename_sec_new, "rename_sec_new");
  changes.drop_section = arg_opt_str(drop_sec, "drop_sec");
  std::optional<std::vector<std::string>> sources;
  // Without merge_sources, sources stays empty. A merge is recorded only when both sources and
  // merge_into are given; either one alone is ignored.
  if (!merge_sources.is_none()) sources = arg_str_list(merge_sources, "merge_sources");
  auto target = arg_opt_str(merge_into, "merge_into");
  if (sources && target) changes.merge_sections.emplace(std::move(*sources), std::move(*target));
  // All the recorded changes go to the engine in one update_schema call within a single table
  // write. The lambda's true result is discarded.
  in_table(path, [&](const std::string& t) {
    vesk::update_schema(t, changes);
    return true;
  });
  return pyb::none();
}

}  // namespace vesk::py
