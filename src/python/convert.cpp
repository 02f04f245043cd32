/*
 * Converts between Python objects and the engine's values in both directions for the extension
 * module. Argument readers check one Python argument's type and return a C++ string, path, bool,
 * timeout, size, list or query parameters, raising TypeError, ValueError or OverflowError with the
 * argument's name in the message. Record values go in through convert_value, which caps nesting
 * and total node count at the YAML reader's limits, and come out through value_to_py. DictRows and
 * RowDicts convert many rows in a row: they keep scratch buffers, a RowShape, or interned key
 * strings per shape between calls, so consecutive rows of one shape share work. Engine errors
 * become vesk.errors classes through a translator that register_error_mapping installs.
 */
#include "convert.hpp"

#include <datetime.h>

#include <algorithm>

#include "vesk/util/error.hpp"
#include "vesk/util/datetime.hpp"
#include "vesk/format/yaml.hpp"
#include "vesk/util/text.hpp"
#include "vesk/table/disk_cache.hpp"
#include "vesk/util/fs.hpp"

namespace vesk::py {

namespace {

std::string type_name(pyb::handle obj) {
  return Py_TYPE(obj.ptr())->tp_name;
}

[[noreturn]] void type_error(const char* name, const char* expected, pyb::handle obj) {
  throw pyb::type_error("argument '" + std::string(name) + "': expected " + expected + ", got " +
                        type_name(obj));
}

// A str element of a list or a dict key, as a view of the str's own UTF-8 (good while the str lives);
// anything else is the string conversion's TypeError.
std::string_view str_view(pyb::handle obj) {
  if (!PyUnicode_Check(obj.ptr()))
    throw pyb::type_error("'" + type_name(obj) + "' object cannot be converted to 'str'");
  Py_ssize_t size = 0;
  // The pointer is Python's UTF-8 copy cached inside the str object, so the view is only good
  // while the str lives; a str holding lone surrogates cannot encode and gives null with the error
  // set.
  const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
  if (!data) throw pyb::error_already_set();
  return {data, static_cast<size_t>(size)};
}

std::string require_str(pyb::handle obj) {
  return std::string(str_view(obj));
}

// PyDateTime_IMPORT fills the PyDateTimeAPI pointer that every datetime macro below dereferences;
// each user of that API calls this first.
void ensure_datetime_api() {
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw pyb::error_already_set();
  }
}

// The built-in fallback per kind: a missing schema is FileNotFoundError, a bad schema, config or
// argument is ValueError, anything else RuntimeError.
PyObject* exception_for(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::SchemaNotFound:
      return PyExc_FileNotFoundError;
    case ErrorKind::SchemaInvalid:
    case ErrorKind::DatabaseConfig:
    case ErrorKind::InvalidArgument:
      return PyExc_ValueError;
    default:
      return PyExc_RuntimeError;
  }
}

}  // namespace

// Copies the bytes, so unlike str_view the result outlives the Python object; a non-str or an
// unencodable str raises the Python error already set.
std::string utf8_of(pyb::handle str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
  if (!data) throw pyb::error_already_set();
  return std::string(data, static_cast<size_t>(size));
}

std::string arg_str(pyb::handle obj, const char* name) {
  if (!PyUnicode_Check(obj.ptr())) type_error(name, "str", obj);
  return utf8_of(obj);
}

std::optional<std::string> arg_opt_str(pyb::handle obj, const char* name) {
  if (obj.is_none()) return std::nullopt;
  return arg_str(obj, name);
}

std::string arg_path(pyb::handle obj, const char* name) {
  // A str goes straight through; bytes and objects whose type has no __fspath__ also take arg_str,
  // so they get the TypeError that names the argument.
  if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) ||
      !PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())), "__fspath__"))
    return arg_str(obj, name);
  // PyOS_FSPath returns a new reference, stolen here, or null with an error set; a PathLike whose
  // path is bytes is refused below.
  pyb::object path = pyb::reinterpret_steal<pyb::object>(PyOS_FSPath(obj.ptr()));
  if (!path) throw pyb::error_already_set();
  if (!PyUnicode_Check(path.ptr())) type_error(name, "str or os.PathLike[str]", obj);
  return utf8_of(path);
}

std::optional<std::string> arg_opt_path(pyb::handle obj, const char* name) {
  if (obj.is_none()) return std::nullopt;
  return arg_path(obj, name);
}

std::string arg_cache_dir(pyb::handle obj, const char* name) {
  if (obj.is_none()) return default_cache_dir();
  std::string dir = arg_path(obj, name);
  // None gives the default directory; an empty path stays empty rather than being made absolute.
  return dir.empty() ? dir : absolute_path(dir);
}

bool arg_bool(pyb::handle obj, const char* name) {
  if (!PyBool_Check(obj.ptr())) type_error(name, "bool", obj);
  // PyBool_Check refuses ints, so 1 and 0 are a TypeError; True is a singleton, so comparing
  // pointers decides the value.
  return obj.ptr() == Py_True;
}

std::optional<double> arg_timeout(pyb::handle obj, const char* name) {
  if (obj.is_none()) return std::nullopt;
  // bool is a subclass of int, so it is refused explicitly; otherwise True would pass as one
  // second.
  if (PyBool_Check(obj.ptr()) || !(PyLong_Check(obj.ptr()) || PyFloat_Check(obj.ptr())))
    type_error(name, "int, float or None", obj);
  double seconds = PyFloat_AsDouble(obj.ptr());
  if (PyErr_Occurred()) throw pyb::error_already_set();
  // Written as a negation so NaN, for which every comparison is false, is refused with the
  // negatives: -0.5 and nan raise, 0, 2.5 and inf pass.
  if (!(seconds >= 0))
    throw pyb::value_error(std::string(name) + " must be a number of seconds, 0 or more, or None to wait as long as it takes");
  return seconds;
}

pyb::dict arg_dict(pyb::handle obj, const char* name) {
  if (!PyDict_Check(obj.ptr())) type_error(name, "dict", obj);
  return pyb::reinterpret_borrow<pyb::dict>(obj);
}

std::optional<size_t> arg_opt_size(pyb::handle obj, const char* name) {
  if (obj.is_none()) return std::nullopt;
  if (!PyLong_Check(obj.ptr())) type_error(name, "int", obj);
  // PyLong_AsSize_t returns (size_t)-1 with OverflowError set for negatives and values above
  // SIZE_MAX; that error is swapped for one naming the argument, while a true SIZE_MAX has no
  // error set and passes.
  size_t v = PyLong_AsSize_t(obj.ptr());
  if (v == static_cast<size_t>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_SetString(
        PyExc_OverflowError,
        ("argument '" + std::string(name) + "': expected a non-negative int of machine size").c_str());
    throw pyb::error_already_set();
  }
  return v;
}

std::vector<std::string> arg_str_list(pyb::handle obj, const char* name) {
  // A str is itself a sequence of str, so it is refused first; otherwise 'ab' would read as ['a',
  // 'b']. The item error names the whole argument.
  if (PyUnicode_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) type_error(name, "a list of str", obj);
  std::vector<std::string> out;
  for (pyb::handle item : pyb::reinterpret_borrow<pyb::sequence>(obj)) {
    if (!PyUnicode_Check(item.ptr())) type_error(name, "a list of str", obj);
    out.push_back(utf8_of(item));
  }
  return out;
}

namespace {

Value convert_value(pyb::handle obj, size_t depth, size_t& nodes);

// Keeps the SQL kinds; a date or naive datetime becomes its isoformat text, an aware datetime is
// refused, and `which` labels the parameter in messages, as 'parameter 2' or 'parameter :id'.
sql::SqlValue param_value(pyb::handle obj, const std::string& which) {
  PyObject* o = obj.ptr();
  if (o == Py_None) return sql::SqlValue{sql::SqlValue::Null{}};
  if (PyBool_Check(o)) return sql::SqlValue{o == Py_True};
  if (PyLong_Check(o)) {
    int overflow = 0;
    // On overflow v is -1 with no error set, so the first test catches only real failures and the
    // flag catches 2**63 and beyond.
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) throw pyb::error_already_set();
    if (overflow) throw pyb::value_error(which + ": int out of the 64-bit range");
    return sql::SqlValue{static_cast<int64_t>(v)};
  }
  if (PyFloat_Check(o)) return sql::SqlValue{PyFloat_AS_DOUBLE(o)};
  if (PyUnicode_Check(o)) return sql::SqlValue{utf8_of(obj)};
  ensure_datetime_api();
  // datetime is a subclass of date, so it is tested before PyDate_Check; otherwise a datetime
  // would be written as a bare date.
  if (PyDateTime_Check(o) && pyb::getattr(obj, "tzinfo").is_none())
    return sql::SqlValue{utf8_of(obj.attr("isoformat")())};
  if (PyDateTime_Check(o))
    throw pyb::value_error(which +
                           ": a datetime with a time zone; pass a naive datetime (local or UTC time)");
  if (PyDate_Check(o)) return sql::SqlValue{utf8_of(obj.attr("isoformat")())};
  throw pyb::type_error(which + ": unsupported type " + type_name(obj) +
                        " (expected None, bool, int, float, str, date or datetime)");
}

}  // namespace

sql::QueryParams arg_params(pyb::handle obj, const char* name) {
  sql::QueryParams params;
  if (PyDict_Check(obj.ptr())) {
    for (auto item : pyb::reinterpret_borrow<pyb::dict>(obj)) {
      if (!PyUnicode_Check(item.first.ptr()))
        throw pyb::type_error("argument '" + std::string(name) + "': parameter names must be str, got " +
                              type_name(item.first));
      std::string key = utf8_of(item.first);
      params.named.emplace_back(key, param_value(item.second, "parameter :" + key));
    }
    return params;
  }
  // Only a list, tuple or dict: any other sequence, a str among them, is refused rather than split
  // into items.
  if (!PyList_Check(obj.ptr()) && !PyTuple_Check(obj.ptr())) type_error(name, "a list, tuple or dict", obj);
  size_t i = 0;
  for (pyb::handle item : pyb::reinterpret_borrow<pyb::sequence>(obj))
    params.positional.push_back(param_value(item, "parameter " + std::to_string(++i)));
  return params;
}

Value py_to_value(pyb::handle obj) {
  // Each value starts a fresh count, shared down through all its nested dicts and lists.
  size_t nodes = 0;
  return convert_value(obj, 0, nodes);
}

namespace {

// A value holds as many nodes as a frontmatter may (counted as the YAML reader counts them: each value,
// each dict key, each list item), so that what is written reads back.
void count_nodes(size_t& nodes, size_t n) {
  // Adds before comparing, so conversion stops midway as soon as the running total passes
  // MAX_YAML_NODES.
  nodes += n;
  if (nodes > MAX_YAML_NODES)
    throw pyb::value_error("value holds more than " + std::to_string(MAX_YAML_NODES) +
                           " items in all: a record's frontmatter cannot hold it; store the bulk as text");
}

// Dicts nest as deep as a frontmatter may (the YAML reader's cap): deeper values, a dict holding itself
// among them, are refused on the way down, before the C stack or the time spent copying them runs out.
Value convert_value(pyb::handle obj, size_t depth, size_t& nodes) {
  // Every value counts one node, a dict or list included; list items are then counted in bulk and
  // dict keys one each.
  count_nodes(nodes, 1);
  PyObject* o = obj.ptr();
  if (o == Py_None) return Value();
  if (PyBool_Check(o)) return Value(o == Py_True);
  // Ints and objects with __index__ go through PyNumber_Index, and only results that fit int64
  // become Int; a failure or overflow clears the error and falls through, so 2**70 becomes a Float
  // below.
  if (PyLong_Check(o) || PyIndex_Check(o)) {
    pyb::object index = pyb::reinterpret_steal<pyb::object>(PyNumber_Index(o));
    if (index) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
      if (!(v == -1 && PyErr_Occurred()) && overflow == 0) return Value(static_cast<int64_t>(v));
    }
    PyErr_Clear();
  }
  // PyLong_Check appears again so an int too big for int64 becomes a double; other objects with
  // __float__ convert too, and a failing __float__ clears its error and ends in str().
  if (PyFloat_Check(o) || PyLong_Check(o) ||
      (Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_float)) {
    double d = PyFloat_AsDouble(o);
    if (!(d == -1.0 && PyErr_Occurred())) return Value(d);
    PyErr_Clear();
  }
  if (PyUnicode_Check(o)) {
    std::string s = utf8_of(obj);
    // A str that parses as a datetime is stored as one, else one that parses as a date; only the
    // rest stays text.
    if (auto dt = parse_datetime(s)) return Value(*dt);
    if (auto d = parse_date(s)) return Value(*d);
    return Value(std::move(s));
  }
  if (PyDict_Check(o)) {
    // depth counts dicts only: the top value is depth 0, and a dict reached at depth
    // MAX_NESTING_DEPTH is refused before its items are read.
    if (depth >= MAX_NESTING_DEPTH)
      throw pyb::value_error("value nested deeper than " + std::to_string(MAX_NESTING_DEPTH) +
                             " levels: flatten the dicts or store the deep part as text");
    Dict d;
    for (auto item : pyb::reinterpret_borrow<pyb::dict>(obj)) {
      count_nodes(nodes, 1);
      // Keys must be str, else require_str raises TypeError; each key counts a node besides its
      // value.
      d.set(require_str(item.first), convert_value(item.second, depth + 1, nodes));
    }
    return Value(std::move(d));
  }
  if (PyList_Check(o)) {
    // A list value holds texts: any other item is refused before anything is written, never turned into
    // something that reads back different.
    count_nodes(nodes, static_cast<size_t>(PyList_GET_SIZE(o)));
    List items;
    for (pyb::handle item : pyb::reinterpret_borrow<pyb::list>(obj)) {
      if (!PyUnicode_Check(item.ptr()))
        throw pyb::type_error("a list value holds only str items, got " + type_name(item) + " " +
                              utf8_of(pyb::repr(item)) +
                              ": store the items as text (['1', '2']), or the values under keys of a dict");
      items.push_back(utf8_of(item));
    }
    return Value(std::move(items));
  }
  // Anything else, a tuple or a set for one, is stored as its str() text.
  return Value(utf8_of(pyb::str(obj)));
}

}  // namespace

Row dict_to_map(pyb::handle obj) {
  Row row;
  // Starts at 1 for the row's own mapping, as the YAML reader counts the root; values start at
  // depth 0, so a row nests as far as a dict value does.
  size_t nodes = 1;  // the mapping itself
  for (auto item : pyb::reinterpret_borrow<pyb::dict>(obj)) {
    count_nodes(nodes, 1);
    row.set(require_str(item.first), convert_value(item.second, 0, nodes));
  }
  return row;
}

// names_, values_ and lowered_ are reused between calls to keep their storage; values_ is moved
// into the returned Row, which is why both are cleared first.
Row DictRows::operator()(pyb::handle dict) {
  names_.clear();
  values_.clear();
  size_t nodes = 1;  // the mapping itself
  ensure_datetime_api();
  for (auto item : pyb::reinterpret_borrow<pyb::dict>(dict)) {
    count_nodes(nodes, 1);
    std::string_view key = str_view(item.first);
    PyObject* o = item.second.ptr();
    // Lowercasing happens only when a read set is given: an ASCII fold in place, replaced by
    // to_lower when any byte is 0x80 or above.
    if (read_) {
      lowered_.assign(key);
      for (char& c : lowered_)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (std::any_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        lowered_ = to_lower(key);
    }
    if (read_ && !read_->contains(lowered_)) {
      // Left out, but checked: a plain scalar or a date (without a zone, whose offset may raise) cannot
      // fail, a str only by not encoding; the rest converts.
      if (PyUnicode_CheckExact(o)) {
        count_nodes(nodes, 1);
        if (!PyUnicode_AsUTF8AndSize(o, nullptr)) throw pyb::error_already_set();
      } else if (o == Py_None || PyBool_Check(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) ||
                 PyDate_CheckExact(o) || (PyDateTime_CheckExact(o) && !_PyDateTime_HAS_TZINFO(o))) {
        count_nodes(nodes, 1);
      } else {
        // Converted only to raise the same nesting, node-count and list-item errors a kept key
        // would; the result is dropped.
        convert_value(item.second, 0, nodes);
      }
      continue;
    }
    // A kept key keeps its own case; lowered_ serves only the lookup.
    names_.emplace_back(key);
    values_.push_back(convert_value(item.second, 0, nodes));
  }
  // The cached shape is reused when the names match in order, so consecutive rows with the same
  // keys share one RowShape; the same keys in another order get a new one, and names_ is moved out
  // into it.
  bool same = shape_ && shape_->size() == names_.size();
  for (size_t i = 0; same && i < names_.size(); ++i) same = shape_->name(i) == names_[i];
  if (!same) {
    shape_ = std::make_shared<RowShape>();
    for (auto& name : names_) shape_->add(std::move(name), false);
  }
  return Row(shape_, std::move(values_));
}

pyb::object value_to_py(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return pyb::none();
    case Value::Kind::String:
      return pyb::str(*v.get_if<std::string>());
    case Value::Kind::Int:
      return pyb::int_(*v.get_if<int64_t>());
    case Value::Kind::Float:
      return pyb::float_(*v.get_if<double>());
    case Value::Kind::Bool:
      return pyb::bool_(*v.get_if<bool>());
    case Value::Kind::Date: {
      ensure_datetime_api();
      const Date& d = *v.get_if<Date>();
      PyObject* o = PyDate_FromDate(d.year, static_cast<int>(d.month), static_cast<int>(d.day));
      if (!o) throw pyb::error_already_set();
      return pyb::reinterpret_steal<pyb::object>(o);
    }
    case Value::Kind::DateTime: {
      ensure_datetime_api();
      const DateTime& dt = *v.get_if<DateTime>();
      // A datetime written with a zone comes out aware.
      pyb::object tz = pyb::none();
      if (dt.zone != Zone::None) {
        // Offset minutes become timedelta seconds: +05:30 is 330 minutes, 19800 seconds.
        PyObject* delta = PyDelta_FromDSU(0, dt.offset_minutes * 60, 0);
        if (!delta) throw pyb::error_already_set();
        PyObject* zone = PyTimeZone_FromOffset(delta);
        Py_DECREF(delta);
        if (!zone) throw pyb::error_already_set();
        tz = pyb::reinterpret_steal<pyb::object>(zone);
      }
      // The fraction goes along whether or not a zone was written.
      int micros = static_cast<int>(dt.nanosecond / 1000);
      PyObject* o = PyDateTimeAPI->DateTime_FromDateAndTime(
          dt.date.year, static_cast<int>(dt.date.month), static_cast<int>(dt.date.day),
          static_cast<int>(dt.hour), static_cast<int>(dt.minute), static_cast<int>(dt.second), micros,
          tz.ptr(), PyDateTimeAPI->DateTimeType);
      if (!o) throw pyb::error_already_set();
      return pyb::reinterpret_steal<pyb::object>(o);
    }
    case Value::Kind::List: {
      const List& l = *v.get_if<List>();
      pyb::list out(l.size());
      for (size_t i = 0; i < l.size(); ++i) out[i] = pyb::str(l[i]);
      return out;
    }
    case Value::Kind::Dict: {
      const Dict& d = *v.get_if<Dict>();
      pyb::dict out;
      // Keys go in the Dict's own order, which the Python dict keeps.
      for (size_t i = 0; i < d.size(); ++i) out[pyb::str(d.key(i))] = value_to_py(d.value(i));
      return out;
    }
  }
  return pyb::none();
}

namespace {

// Interned so one str object per column name is reused by every dict built with it.
pyb::object interned(const std::string& name) {
  PyObject* o = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  if (!o) throw pyb::error_already_set();
  PyUnicode_InternInPlace(&o);
  return pyb::reinterpret_steal<pyb::object>(o);
}

void set_item(pyb::dict& d, const pyb::object& key, const Value& v) {
  // PyDict_SetItem takes its own references to key and value; the temporary from value_to_py is
  // released at the end of the statement.
  if (PyDict_SetItem(d.ptr(), key.ptr(), value_to_py(v).ptr()) != 0) throw pyb::error_already_set();
}

}  // namespace

// Computed once per shape: which visible slots to read, in what order, and their interned names.
// The map is keyed by raw pointer, and keys.shape holds a shared_ptr so a cached shape is never
// freed and its address reused.
const RowDicts::Keys& RowDicts::keys_of(const std::shared_ptr<RowShape>& shape) {
  auto [it, fresh] = keys_.try_emplace(shape.get());
  if (fresh) {
    Keys& keys = it->second;
    keys.shape = shape;
    for (size_t i = 0; i < shape->visible(); ++i) keys.slots.push_back(i);
    if (order_) {
      std::vector<std::string> names;
      for (size_t i = 0; i < shape->visible(); ++i) names.push_back(shape->name(i));
      // With an order set, ordered_columns reorders the visible names and each slot is looked up
      // again by name.
      names = ordered_columns(*order_, std::move(names));
      for (size_t i = 0; i < names.size(); ++i) keys.slots[i] = shape->find(names[i]);
    }
    for (size_t slot : keys.slots) keys.names.push_back(interned(shape->name(slot)));
  }
  return it->second;
}

pyb::dict RowDicts::operator()(const Row& row) {
  pyb::dict out;
  if (!row.shape()) return out;
  const Keys& keys = keys_of(row.shape());
  for (size_t i = 0; i < keys.names.size(); ++i) set_item(out, keys.names[i], row.value(keys.slots[i]));
  return out;
}

pyb::dict RowDicts::projected(const Row& row, const std::vector<std::string>& columns) {
  // Cached by the address of the columns vector: the same vector reuses its interned names, while
  // another vector, even with equal contents, rebuilds them and forgets the matched shape.
  if (columns_of_ != &columns) {
    columns_of_ = &columns;
    columns_.clear();
    for (const auto& c : columns) columns_.push_back(interned(c));
    columns_shape_.reset();
  }
  const std::shared_ptr<RowShape>& shape = row.shape();
  // A shape whose visible names equal the columns in order lets values be read by index; any other
  // row is looked up by name, and a missing column gives None.
  if (shape && shape != columns_shape_ && shape->visible() == columns.size()) {
    bool same = true;
    for (size_t i = 0; i < columns.size() && same; ++i) same = shape->name(i) == columns[i];
    if (same) columns_shape_ = shape;
  }
  pyb::dict out;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (shape && shape == columns_shape_) {
      set_item(out, columns_[i], row.value(i));
    } else {
      const Value* v = row.get(columns[i]);
      set_item(out, columns_[i], v ? *v : Value());
    }
  }
  return out;
}

pyb::list rows_to_py(const std::vector<Row>& rows) {
  // One converter for the whole list, so rows that share a shape share its interned keys.
  RowDicts dicts;
  pyb::list out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) out[i] = dicts(rows[i]);
  return out;
}

pyb::object yaml_value_to_py(const YamlNode& n) {
  switch (n.kind) {
    case YamlNode::Kind::Null:
      return pyb::none();
    case YamlNode::Kind::Bool:
      return pyb::bool_(n.boolean);
    case YamlNode::Kind::Int:
      // Negative values come from int_value and the rest from uint_value; those above INT64_MAX
      // come out as float, 2**64-1 as about 1.8446744073709552e19.
      if (n.negative) return pyb::int_(n.int_value);
      if (n.uint_value <= static_cast<uint64_t>(INT64_MAX))
        return pyb::int_(static_cast<int64_t>(n.uint_value));
      return pyb::float_(static_cast<double>(n.uint_value));
    case YamlNode::Kind::Float:
      return pyb::float_(n.float_value);
    case YamlNode::Kind::String:
      return pyb::str(n.text);
    case YamlNode::Kind::Sequence: {
      pyb::list out;
      for (const auto& c : n.children) out.append(yaml_value_to_py(c));
      return out;
    }
    case YamlNode::Kind::Mapping: {
      pyb::dict out;
      // Only entries whose key is a string are kept.
      for (size_t i = 0; i < n.keys.size(); ++i)
        if (const std::string* k = n.keys[i].as_string()) out[pyb::str(*k)] = yaml_value_to_py(n.children[i]);
      return out;
    }
    // Tagged nodes come out as None.
    case YamlNode::Kind::Tagged:
      return pyb::none();
  }
  return pyb::none();
}

pyb::dict validation_error_to_py(const ValidationError& e) {
  pyb::dict d;
  d["file_path"] = e.file_path;
  d["error_type"] = std::string(error_type_code(e.error_type));
  d["message"] = e.message;
  d["field"] = e.field ? pyb::object(pyb::str(*e.field)) : pyb::none();
  // Field and line number are None when the error carries none.
  d["line_number"] = e.line_number ? pyb::object(pyb::int_(*e.line_number)) : pyb::none();
  return d;
}

pyb::list validation_errors_to_py(const std::vector<ValidationError>& errors) {
  pyb::list out;
  for (const auto& e : errors) out.append(validation_error_to_py(e));
  return out;
}

pyb::dict schema_to_py(const Schema& schema) {
  pyb::dict d;
  d["table"] = schema.table;
  d["primary_key"] = schema.primary_key;
  d["h1_required"] = schema.h1_required;
  pyb::dict fields;
  for (const auto& [name, def] : schema.frontmatter) {
    pyb::dict f;
    f["type"] = std::string(field_type_name(def.field_type));
    f["required"] = def.required;
    if (def.enum_values) {
      pyb::list values;
      for (const auto& v : *def.enum_values) values.append(v);
      f["enum"] = values;
    }
    fields[pyb::str(name)] = f;
  }
  d["frontmatter"] = fields;
  pyb::dict sections;
  for (const auto& [name, def] : schema.sections) {
    pyb::dict s;
    s["type"] = def.section_type;
    s["required"] = def.required;
    sections[pyb::str(name)] = s;
  }
  d["sections"] = sections;
  pyb::dict rules;
  rules["reject_unknown_frontmatter"] = schema.rules.reject_unknown_frontmatter;
  rules["reject_unknown_sections"] = schema.rules.reject_unknown_sections;
  rules["reject_duplicate_sections"] = schema.rules.reject_duplicate_sections;
  rules["normalize_numbered_headings"] = schema.rules.normalize_numbered_headings;
  d["rules"] = rules;
  return d;
}

namespace {

// The class `vesk.errors` names for the error (each derives from the built-in `exception_for` gives), or that
// built-in when the package module is unavailable. The import is a lookup in sys.modules after the first.
pyb::object exception_class(const Error& e) {
  pyb::object builtin = pyb::reinterpret_borrow<pyb::object>(exception_for(e.kind()));
  // A failed import leaves module null with an error set, which the fallback below clears.
  pyb::object module = pyb::reinterpret_steal<pyb::object>(PyImport_ImportModule("vesk.errors"));
  // Constraint errors and other engine errors come from separate tuples, each indexed by the
  // ErrorKind's numeric value.
  const char* table = e.constraint() ? "CONSTRAINT_ERRORS" : "ENGINE_ERRORS";
  pyb::object classes =
      module ? pyb::reinterpret_steal<pyb::object>(PyObject_GetAttrString(module.ptr(), table))
             : pyb::object();
  auto index = static_cast<Py_ssize_t>(e.kind());
  // No module, no attribute, a non-tuple or a kind past the tuple's end all fall back to the
  // built-in; PyErr_Clear drops any pending import or attribute error.
  if (!classes || !PyTuple_Check(classes.ptr()) || index >= PyTuple_GET_SIZE(classes.ptr())) {
    PyErr_Clear();
    return builtin;
  }
  // PyTuple_GET_ITEM only borrows; reinterpret_borrow takes a reference so the class outlives the
  // tuple.
  return pyb::reinterpret_borrow<pyb::object>(PyTuple_GET_ITEM(classes.ptr(), index));
}

}  // namespace

void set_engine_error(const Error& e) {
  pyb::object cls = exception_class(e);
  if (!e.offset()) {
    PyErr_SetString(cls.ptr(), e.what());
    return;
  }
  // A parse error also says where, in characters, as the exception's `offset`.
  PyObject* exc = PyObject_CallFunction(cls.ptr(), "s", e.what());
  if (!exc) return;  // the construction's own error stands
  // If the int cannot be made, the exception is still raised, without an offset.
  PyObject* where = PyLong_FromSize_t(*e.offset());
  if (where) {
    PyObject_SetAttrString(exc, "offset", where);
    Py_DECREF(where);
  }
  // PyErr_SetObject takes its own reference, so the local one is released.
  PyErr_SetObject(cls.ptr(), exc);
  Py_DECREF(exc);
}

void register_error_mapping() {
  // pybind11 passes each C++ exception that escapes a bound function through its translators; only
  // vesk Error is handled here, and any other exception leaves this catch for the next translator.
  pyb::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const Error& e) {
      set_engine_error(e);
    }
  });
}

}  // namespace vesk::py
