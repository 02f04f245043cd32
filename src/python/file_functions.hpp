// The file-level module functions: one engine operation each, arguments and results converted.
#pragma once

#include <pybind11/pybind11.h>

namespace vesk::py {

namespace pyb = pybind11;

pyb::object parse_file(pyb::object path, pyb::object relative_to, pyb::object normalize);
pyb::object normalize_heading(pyb::object raw);
pyb::object load_schema(pyb::object folder);
pyb::object validate_file(pyb::object parsed_dict, pyb::object schema_folder);
pyb::object load_table(pyb::object folder);
pyb::object atomic_write(pyb::object path, pyb::object content);
pyb::object recover_journal(pyb::object folder);
pyb::object slugify(pyb::object text, pyb::object max_length);
pyb::object regenerate_checksums(pyb::object table_dir);

}  // namespace vesk::py
