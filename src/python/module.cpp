// The module entry: the registry of classes and functions, in their fixed order. Every function carries
// a CPython-style "signature\n--\n\ndocstring" so that introspection shows exactly its parameters.
#include <pybind11/pybind11.h>

#include "convert.hpp"
#include "file_functions.hpp"
#include "migrate_functions.hpp"
#include "query_classes.hpp"
#include "query_functions.hpp"
#include "table_classes.hpp"

namespace pyb = pybind11;
using namespace pybind11::literals;

// Builds the importable module _native. The error mapping and the classes are registered before
// any function is defined.
PYBIND11_MODULE(_native, m) {
  m.doc() = "The vesk engine: table, database and transaction handles, SQL, record files and their editors.";
  pyb::options options;
  // This stops pybind11 from prepending its own generated signature to each docstring. The
  // hand-written "name(args)\n--\n\n" first line is left for CPython to read as the text
  // signature.
  options.disable_function_signatures();
  // The translator is installed once, at import, so engine errors from every class and function
  // below become the mapped Python exceptions.
  vesk::py::register_error_mapping();

  // Classes are registered in this order before the functions. Their registration code lives in
  // the class files.
  vesk::py::register_table(m);
  vesk::py::register_database(m);
  vesk::py::register_table_transaction(m);
  vesk::py::register_query_classes(m);

  // The None and False defaults are the values arg_opt_path and arg_bool accept as "no folder" and
  // "no normalizing".
  m.def("parse_file", &vesk::py::parse_file, "path"_a, "relative_to"_a = pyb::none(), "normalize"_a = false,
        "parse_file(path, relative_to=None, normalize=False)\n--\n\n"
        "parse_file(path, relative_to=None, normalize=False) -> dict");
  // Nothing follows the signature marker, so introspection shows the parameters but the help text
  // is empty.
  m.def("normalize_heading", &vesk::py::normalize_heading, "raw"_a, "normalize_heading(raw)\n--\n\n");
  m.def("load_schema", &vesk::py::load_schema, "folder"_a, "load_schema(folder)\n--\n\n");
  m.def("validate_file", &vesk::py::validate_file, "parsed_dict"_a, "schema_folder"_a,
        "validate_file(parsed_dict, schema_folder)\n--\n\n");
  m.def("load_table", &vesk::py::load_table, "folder"_a, "load_table(folder)\n--\n\n");
  m.def("parse_query", &vesk::py::parse_query, "sql"_a,
        "parse_query(sql)\n--\n\nParse a SQL query string into an AST object.");
  m.def("execute_query_rows", &vesk::py::execute_query_rows, "sql"_a, "rows"_a,
        "execute_query_rows(sql, rows)\n--\n\nExecute a SQL SELECT on in-memory rows. Returns (rows, "
        "columns).");
  m.def("execute_query_folder", &vesk::py::execute_query_folder, "sql"_a, "folder"_a,
        "execute_query_folder(sql, folder)\n--\n\nExecute a SQL query against a folder on disk.");
  m.def(
      "stamp_file", &vesk::py::stamp_file, "path"_a, "today"_a = pyb::none(),
      "stamp_file(path, today=None)\n--\n\nStamp a single file: add/update created and modified timestamps.");
  m.def("atomic_write", &vesk::py::atomic_write, "path"_a, "content"_a,
        "atomic_write(path, content)\n--\n\nAtomic write: write content to file via tempfile + rename.");
  m.def("recover_journal", &vesk::py::recover_journal, "folder"_a,
        "recover_journal(folder)\n--\n\nRecover journal if one exists. Returns true if recovery was "
        "performed.");
  m.def("rename_frontmatter_key_in_file", &vesk::py::rename_frontmatter_key_in_file, "path"_a, "old_key"_a,
        "new_key"_a,
        "rename_frontmatter_key_in_file(path, old_key, new_key)\n--\n\nMigrate: rename frontmatter key in "
        "file.");
  m.def("drop_frontmatter_key_in_file", &vesk::py::drop_frontmatter_key_in_file, "path"_a, "key"_a,
        "drop_frontmatter_key_in_file(path, key)\n--\n\n");
  // normalize has no default here, unlike in parse_file, so callers must pass it.
  m.def("rename_section_in_file", &vesk::py::rename_section_in_file, "path"_a, "old_name"_a, "new_name"_a,
        "normalize"_a, "rename_section_in_file(path, old_name, new_name, normalize)\n--\n\n");
  m.def("drop_section_in_file", &vesk::py::drop_section_in_file, "path"_a, "name"_a, "normalize"_a,
        "drop_section_in_file(path, name, normalize)\n--\n\n");
  m.def("merge_sections_in_file", &vesk::py::merge_sections_in_file, "path"_a, "sources"_a, "into"_a,
        "normalize"_a, "merge_sections_in_file(path, sources, into, normalize)\n--\n\n");
  // Every change argument defaults to None. A call with only schema_path still performs one table
  // write, with no changes recorded.
  m.def("update_schema", &vesk::py::update_schema, "schema_path"_a, "rename_fm_old"_a = pyb::none(),
        "rename_fm_new"_a = pyb::none(), "drop_fm"_a = pyb::none(), "rename_sec_old"_a = pyb::none(),
        "rename_sec_new"_a = pyb::none(), "drop_sec"_a = pyb::none(), "merge_sources"_a = pyb::none(),
        "merge_into"_a = pyb::none(),
        "update_schema(schema_path, rename_fm_old=None, rename_fm_new=None, drop_fm=None, "
        "rename_sec_old=None, rename_sec_new=None, drop_sec=None, merge_sources=None, merge_into=None)"
        "\n--\n\n");
  // max_length None selects SLUG_MAX_LENGTH inside slugify.
  m.def("slugify", &vesk::py::slugify, "text"_a, "max_length"_a = pyb::none(),
        "slugify(text, max_length=None)\n--\n\n");
  m.def("regenerate_checksums", &vesk::py::regenerate_checksums, "table_dir"_a,
        "regenerate_checksums(table_dir)\n--\n\n");
}
