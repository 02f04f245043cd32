// The module functions that edit record and schema files in place: stamping and the schema-evolution
// editors.
#pragma once

#include <pybind11/pybind11.h>

namespace vesk::py {

namespace pyb = pybind11;

// Returns a dict with "created_set" and "modified_updated". The editors below return the engine's
// result as a bool, and update_schema returns None.
pyb::object stamp_file(pyb::object path, pyb::object today);
pyb::object rename_frontmatter_key_in_file(pyb::object path, pyb::object old_key, pyb::object new_key);
pyb::object drop_frontmatter_key_in_file(pyb::object path, pyb::object key);
pyb::object rename_section_in_file(pyb::object path, pyb::object old_name, pyb::object new_name,
                                   pyb::object normalize);
pyb::object drop_section_in_file(pyb::object path, pyb::object name, pyb::object normalize);
pyb::object merge_sections_in_file(pyb::object path, pyb::object sources, pyb::object into,
                                   pyb::object normalize);
// A rename is applied only when both its old and new names are given, and a merge only when both
// sources and target are given. A half given alone is ignored without an error.
pyb::object update_schema(pyb::object schema_path, pyb::object rename_fm_old, pyb::object rename_fm_new,
                          pyb::object drop_fm, pyb::object rename_sec_old, pyb::object rename_sec_new,
                          pyb::object drop_sec, pyb::object merge_sources, pyb::object merge_into);

}  // namespace vesk::py
