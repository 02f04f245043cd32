/*
 * Module functions that each run one engine operation on files or folders. Each reads and
 * type-checks its Python arguments first, while the interpreter lock is still held, then runs the
 * engine call through run_released, then converts the engine's result into plain Python dicts,
 * lists, tuples, ints or bools once the call returns. parsed_to_py is the shared converter for a
 * parsed record file. atomic_write goes through write_in_table rather than writing to the path
 * directly.
 */
#include "file_functions.hpp"

#include "convert.hpp"
#include "release.hpp"
#include "vesk/table/checksums.hpp"
#include "vesk/table/loader.hpp"
#include "vesk/format/record_parser.hpp"
#include "vesk/format/schema.hpp"
#include "vesk/util/fs.hpp"
#include "vesk/table/validator.hpp"
#include "vesk/format/record_writer.hpp"
#include "vesk/table/txn.hpp"

namespace vesk::py {

namespace {

// Fields the parser may leave unset (h1 and its line number) become None. Each section's
// normalized heading is stored twice, under "normalized_heading" and "heading".
pyb::dict parsed_to_py(const ParsedFile& p) {
  pyb::dict d;
  d["path"] = p.path;
  d["raw_frontmatter"] = yaml_value_to_py(p.raw_frontmatter);
  // Wrapping both branches in pyb::object gives the conditional one common type; a str and a None
  // object would not mix otherwise.
  d["h1"] = p.h1 ? pyb::object(pyb::str(*p.h1)) : pyb::none();
  d["h1_line_number"] = p.h1_line_number ? pyb::object(pyb::int_(*p.h1_line_number)) : pyb::none();
  pyb::list sections;
  for (const auto& s : p.sections) {
    pyb::dict sd;
    sd["raw_heading"] = s.raw_heading;
    sd["normalized_heading"] = s.normalized_heading;
    sd["heading"] = s.normalized_heading;
    sd["body"] = s.body;
    sd["line_number"] = s.line_number;
    sections.append(sd);
  }
  d["sections"] = sections;
  pyb::list errors;
  for (const auto& e : p.parse_errors) errors.append(e);
  d["parse_errors"] = errors;
  return d;
}

}  // namespace

// The arguments are extracted before run_released because reading Python objects needs the lock;
// only the parse itself runs inside.
pyb::object parse_file(pyb::object path, pyb::object relative_to, pyb::object normalize) {
  std::string p = arg_path(path, "path");
  auto rel = arg_opt_path(relative_to, "relative_to");
  bool norm = arg_bool(normalize, "normalize");
  return parsed_to_py(run_released([&] { return vesk::parse_file(p, rel, norm); }));
}

pyb::object normalize_heading(pyb::object raw) {
  return pyb::str(vesk::normalize_heading(arg_str(raw, "raw")));
}

pyb::object load_schema(pyb::object folder) {
  std::string path = arg_path(folder, "folder");
  return schema_to_py(run_released([&] { return vesk::load_schema(path); }));
}

pyb::object validate_file(pyb::object parsed_dict, pyb::object schema_folder) {
  pyb::dict parsed = arg_dict(parsed_dict, "parsed_dict");
  std::string folder = arg_path(schema_folder, "schema_folder");
  // PyDict_GetItemString returns a borrowed pointer, or null without raising, so a missing key and
  // a non-str value both reach the ValueError below before any file is touched.
  pyb::handle path = PyDict_GetItemString(parsed.ptr(), "path");
  if (!path || !PyUnicode_Check(path.ptr())) throw pyb::value_error("parsed_dict must hold 'path' as a str");
  std::string rel = utf8_of(path);
  return validation_errors_to_py(run_released([&] {
    Schema schema = vesk::load_schema(folder);
    // Only 'path' is read from parsed_dict: the file is parsed again from disk, using the schema's
    // normalize_numbered_headings rule. A path starting with '/' is used as it is. Any other path
    // is joined onto the schema folder, so "notes/a.md" with folder "/t" is read from
    // join_path("/t", "notes/a.md").
    std::string full = !rel.empty() && rel[0] == '/' ? rel : join_path(folder, rel);
    ParsedFile file = vesk::parse_file(full, folder, schema.rules.normalize_numbered_headings);
    return vesk::validate_file(file, schema);
  }));
}

pyb::object load_table(pyb::object folder) {
  std::string path = arg_path(folder, "folder");
  TableLoad t = run_released([&] { return vesk::load_table(path); });
  // The rows are converted only after run_released returns, since building Python objects needs
  // the lock again.
  pyb::list rows = rows_to_py(t.rows);
  return pyb::make_tuple(schema_to_py(t.schema), rows, validation_errors_to_py(t.findings));
}

pyb::object atomic_write(pyb::object path, pyb::object content) {
  std::string p = arg_path(path, "path");
  std::string c = arg_str(content, "content");
  run_released([&] {
    // The engine writes to whichever path write_in_table passes to the callback, not directly to
    // p.
    write_in_table(p, [&](const std::string& t) { vesk::atomic_write(t, c); });
    return true;
  });
  return pyb::none();
}

pyb::object recover_journal(pyb::object folder) {
  std::string path = arg_path(folder, "folder");
  return pyb::bool_(run_released([&] { return vesk::recover_journal(path); }));
}

pyb::object slugify(pyb::object text, pyb::object max_length) {
  std::string t = arg_str(text, "text");
  // None falls back to SLUG_MAX_LENGTH; a negative value has already raised OverflowError in
  // arg_opt_size.
  size_t max = arg_opt_size(max_length, "max_length").value_or(SLUG_MAX_LENGTH);
  return pyb::str(vesk::slugify(t, max));
}

pyb::object regenerate_checksums(pyb::object table_dir) {
  std::string path = arg_path(table_dir, "table_dir");
  return pyb::int_(run_released([&] { return vesk::regenerate_checksums(path); }));
}

}  // namespace vesk::py
