// Conversions between Python objects and engine values, argument extraction, and the error mapping.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "vesk/format/model.hpp"
#include "vesk/format/schema.hpp"
#include "vesk/format/yaml.hpp"
#include "vesk/sql/parser.hpp"
#include "vesk/util/error.hpp"

namespace vesk::py {

namespace pyb = pybind11;

// The UTF-8 text of a str; one that cannot be encoded (a lone surrogate) raises UnicodeEncodeError.
std::string utf8_of(pyb::handle str);

// Argument extraction: a value of the wrong Python type raises TypeError naming the parameter.
std::string arg_str(pyb::handle obj, const char* name);
std::optional<std::string> arg_opt_str(pyb::handle obj, const char* name);
// A path: a str, or an os.PathLike whose path is a str (pathlib.Path); bytes paths are refused.
std::string arg_path(pyb::handle obj, const char* name);
std::optional<std::string> arg_opt_path(pyb::handle obj, const char* name);
bool arg_bool(pyb::handle obj, const char* name);
// Seconds to wait for a lock: None (as long as it takes) or a number, 0 or more.
std::optional<double> arg_timeout(pyb::handle obj, const char* name);
// Where a handle keeps its row cache between processes: None is the default folder (default_cache_dir),
// "" none; a relative path is taken from the working directory now.
std::string arg_cache_dir(pyb::handle obj, const char* name);
pyb::dict arg_dict(pyb::handle obj, const char* name);
// A non-negative int, or none for None; a negative one raises OverflowError.
std::optional<size_t> arg_opt_size(pyb::handle obj, const char* name);
// A list of str; a single str is rejected rather than read as a list of characters.
std::vector<std::string> arg_str_list(pyb::handle obj, const char* name);

// Query parameters: a list or tuple binds `?` placeholders in order, a dict binds `:name` ones. Values may be
// None, bool, int, float, str, date or datetime (as their ISO text); anything else is a TypeError.
sql::QueryParams arg_params(pyb::handle obj, const char* name);

// Python object to Value, in the fixed order: None, bool, 64-bit int, float, date-like str, str, dict,
// list of str, then anything else as its str().
Value py_to_value(pyb::handle obj);
Row dict_to_map(pyb::handle obj);

// Converts dicts to rows one after another for a query that reads only some keys: a key whose lower-cased
// name is not in `read` is left out of the row (every key is kept without `read`), but its value is still
// checked as dict_to_map would convert it, so a dict fails alike whatever the query reads. Rows with the
// same keys in the same order share one shape.
class DictRows {
 public:
  explicit DictRows(std::optional<std::set<std::string>> read) : read_(std::move(read)) {}
  Row operator()(pyb::handle dict);

 private:
  std::optional<std::set<std::string>> read_;
  std::shared_ptr<RowShape> shape_;  // the last row's
  std::vector<std::string> names_;
  std::vector<Value> values_;
  std::string lowered_;
};
pyb::object value_to_py(const Value& v);

// Converts rows to dicts one after another, making the str of each column name once per row shape: rows
// built alike share their key objects, interned so that lookups by a literal name compare pointers.
class RowDicts {
 public:
  RowDicts() = default;
  // Dicts whose keys come in the order `order` gives its table's columns (`ordered_columns`), not the file's.
  explicit RowDicts(const Schema& order) : order_(&order) {}
  pyb::dict operator()(const Row& row);
  // Exactly `columns`, in their order, None where the row has no such cell.
  pyb::dict projected(const Row& row, const std::vector<std::string>& columns);

 private:
  struct Keys {
    std::shared_ptr<RowShape> shape;  // keeps the address the keys are found by taken
    std::vector<size_t> slots;        // the cells in the order of `names`
    std::vector<pyb::object> names;
  };
  const Keys& keys_of(const std::shared_ptr<RowShape>& shape);

  const Schema* order_ = nullptr;
  std::unordered_map<const RowShape*, Keys> keys_;
  const std::vector<std::string>* columns_of_ = nullptr;  // one result's columns, as projected lately
  std::vector<pyb::object> columns_;  // their names, made once
  std::shared_ptr<RowShape> columns_shape_;  // a shape whose visible names are exactly the columns
};
pyb::list rows_to_py(const std::vector<Row>& rows);
pyb::object yaml_value_to_py(const YamlNode& node);
pyb::dict validation_error_to_py(const ValidationError& e);
pyb::list validation_errors_to_py(const std::vector<ValidationError>& errors);
pyb::dict schema_to_py(const Schema& schema);

// Sets the Python error for an engine failure: the `vesk.errors` class of its kind (the constraint class
// when the error is so marked), with the display text as message and the parse offset when there is one.
void set_engine_error(const Error& e);

// Installs the translator that turns engine errors into the mapped Python exceptions.
void register_error_mapping();

// Makes the class `cls` (registered with a pybind11 __init__) construct each instance inside __new__, so
// that none ever exists unconstructed: `T.__new__(T)` runs the constructor and raises its TypeError for the
// missing arguments, and the __init__ a normal call runs afterwards finds the work done. `Tag` keeps each
// class's original slots apart (the class itself serves).
template <class Tag>
void construct_in_new(pyb::handle cls) {
  static newfunc base_new = nullptr;
  static initproc base_init = nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  base_new = type->tp_new;
  base_init = type->tp_init;
  type->tp_new = [](PyTypeObject* t, PyObject* args, PyObject* kwargs) -> PyObject* {
    PyObject* self = base_new(t, args, kwargs);
    if (self && base_init(self, args, kwargs) < 0) Py_CLEAR(self);
    return self;
  };
  type->tp_init = [](PyObject*, PyObject*, PyObject*) -> int { return 0; };
}

}  // namespace vesk::py
