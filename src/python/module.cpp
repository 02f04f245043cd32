// The module entry: the registry of classes and functions, in their fixed order. Every function carries
// a CPython-style "signature\n--\n\ndocstring" so that introspection shows exactly its parameters.
#include <pybind11/pybind11.h>

#include "convert.hpp"
#include "file_functions.hpp"
#include "query_functions.hpp"
#include "table_classes.hpp"

namespace pyb = pybind11;
using namespace pybind11::literals;

PYBIND11_MODULE(_native, m) {
  pyb::options options;
  options.disable_function_signatures();
  vesk::py::register_error_mapping();

  vesk::py::register_table_transaction(m);

  m.def("parse_file", &vesk::py::parse_file, "path"_a, "relative_to"_a = pyb::none(), "normalize"_a = false,
        "parse_file(path, relative_to=None, normalize=False)\n--\n\n"
        "parse_file(path, relative_to=None, normalize=False) -> dict");
  m.def("normalize_heading", &vesk::py::normalize_heading, "raw"_a, "normalize_heading(raw)\n--\n\n");
  m.def("load_schema", &vesk::py::load_schema, "folder"_a, "load_schema(folder)\n--\n\n");
  m.def("validate_file", &vesk::py::validate_file, "parsed_dict"_a, "schema_folder"_a,
        "validate_file(parsed_dict, schema_folder)\n--\n\n");
  m.def("execute_query_rows", &vesk::py::execute_query_rows, "sql"_a, "rows"_a,
        "execute_query_rows(sql, rows)\n--\n\nExecute a SQL SELECT on in-memory rows. Returns (rows, "
        "columns).");
  m.def("atomic_write", &vesk::py::atomic_write, "path"_a, "content"_a,
        "atomic_write(path, content)\n--\n\nAtomic write: write content to file via tempfile + rename.");
  m.def("recover_journal", &vesk::py::recover_journal, "folder"_a,
        "recover_journal(folder)\n--\n\nRecover journal if one exists. Returns true if recovery was "
        "performed.");
  m.def("slugify", &vesk::py::slugify, "text"_a, "max_length"_a = pyb::none(),
        "slugify(text, max_length=None)\n--\n\n");
}
