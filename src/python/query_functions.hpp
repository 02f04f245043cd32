// The query entry points: SQL over in-memory rows, over a folder, over a table or a database.
#pragma once

#include <pybind11/pybind11.h>

namespace vesk::py {

namespace pyb = pybind11;

pyb::object execute_query_rows(pyb::object sql, pyb::object rows);
pyb::object execute_query_folder(pyb::object sql, pyb::object folder);

}  // namespace vesk::py
