// The value model every layer shares: `Value` (nine kinds), `Row`, field types and the per-record findings,
// with display texts, equality and ordering.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vesk/util/datetime.hpp"

namespace vesk {

struct YamlNode;

enum class FieldType { String, Int, Float, Bool, Date, DateTime, StringArray, Dict };

std::optional<FieldType> field_type_from_str(std::string_view name);
std::string_view field_type_name(FieldType t);
// The type names in their fixed order, joined with ", ".
const std::string& field_type_names();

struct Value;

// A string-keyed map that keeps insertion order; setting an existing key keeps its position.
class Dict {
 public:
  size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  const std::string& key(size_t i) const { return keys_[i]; }
  const Value& value(size_t i) const;
  const Value* get(std::string_view key) const;
  void set(std::string key, Value value);

  // Equal when both hold the same keys with equal values, whatever the order.
  friend bool operator==(const Dict& a, const Dict& b);

 private:
  std::vector<std::string> keys_;
  std::vector<Value> values_;
};

using List = std::vector<std::string>;
struct Null {
  bool operator==(const Null&) const = default;
};

// A typed cell value. The variant order is the order of the kinds: Null, String, Int, Float, Bool, Date,
// DateTime, List, Dict.
struct Value {
  enum class Kind { Null, String, Int, Float, Bool, Date, DateTime, List, Dict };
  using Variant = std::variant<Null, std::string, int64_t, double, bool, Date, DateTime, List, Dict>;

  Variant v;

  Value() = default;
  Value(Null) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(int64_t i) : v(i) {}
  Value(int i) : v(static_cast<int64_t>(i)) {}
  Value(double d) : v(d) {}
  Value(bool b) : v(b) {}
  Value(Date d) : v(d) {}
  Value(DateTime dt) : v(dt) {}
  Value(List l) : v(std::move(l)) {}
  Value(Dict d) : v(std::move(d)) {}

  Kind kind() const { return static_cast<Kind>(v.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }

  // The display text: empty for null, shortest positional text for floats, dates zero-padded, lists joined
  // with ", ", dicts as "{k: v, ...}".
  std::string to_display_string() const;
};

// Structural equality that never crosses kinds; floats by IEEE rules.
bool operator==(const Value& a, const Value& b);

// The engine-wide ordering: numeric across Int and Float, calendar across Date and DateTime, display
// texts for every other pair. Unordered when NaN is involved.
std::partial_ordering partial_cmp(const Value& a, const Value& b);

// Converts a frontmatter node, with the declared type as a hint for dates, floats and dicts.
Value yaml_to_value(const YamlNode& node, std::optional<FieldType> hint);

// One record or result row: column name to value. Keeps insertion order for readers; lookups are linear,
// which beats hashing at the widths rows have. Copies share their cells until one of them is changed, so a
// cached row is handed out for the price of a reference count; a change to a row may move its cells, so
// pointers from get() are good only until the row is next changed.
//
// A row may also hold hidden cells (a record's H1 title as "h1"): lookups find them, so queries can name
// them, but iteration and size() skip them, so they are in no "SELECT *" and no loaded row. They sit after
// the visible cells; `hidden()` lists them for code that copies rows under new names (joins).
class Row {
 public:
  using Entry = std::pair<std::string, Value>;

  size_t size() const { return all_size() - hidden_; }
  bool empty() const { return size() == 0; }
  const Value* get(std::string_view key) const;
  Value* get_mut(std::string_view key);
  bool contains(std::string_view key) const { return get(key) != nullptr; }
  // Sets a visible cell; a hidden cell of that name becomes visible.
  void set(std::string key, Value value);
  // Adds a hidden cell unless the row already has a cell of that name (which wins).
  void set_hidden(std::string key, Value value);
  bool erase(std::string_view key);
  void reserve(size_t n) { own().reserve(n); }

  auto begin() const { return entries().begin(); }
  auto end() const { return entries().begin() + static_cast<std::ptrdiff_t>(size()); }
  std::span<const Entry> hidden() const { return {end(), entries().end()}; }

 private:
  size_t all_size() const { return entries_ ? entries_->size() : 0; }
  const std::vector<Entry>& entries() const;
  // The cells for writing, copied first when another row still shares them.
  std::vector<Entry>& own();

  std::shared_ptr<std::vector<Entry>> entries_;
  size_t hidden_ = 0;  // the number of hidden cells at the end
};

enum class ErrorType {
  ParseError,
  MissingField,
  TypeMismatch,
  EnumViolation,
  UnknownField,
  MissingH1,
  DuplicateSection,
  MissingSection,
  UnknownSection,
  LooseBody,
  FkMissingTable,
  FkViolation,
  ViewError,
  // Found only by the folder checks: a schema or config key the loader ignores, a value it reads as its
  // default, a schema file or database config that cannot be loaded at all.
  SchemaUnknownKey,
  SchemaBadValue,
  SchemaInvalid,
  ConfigInvalid,  // the last kind: the code tables count up to it
};

std::string_view error_type_code(ErrorType t);
// The stable kebab-case name of a kind of check ("missing-field"), as the command line and its users see it.
std::string_view finding_code(ErrorType t);

// A warning marks what the engine reads anyway (an ignored key, a value taken as its default); an error
// keeps a record out of the rows or a table, key or view out of the database.
enum class Severity { Error, Warning };
Severity finding_severity(ErrorType t);
std::string_view severity_name(Severity s);

// One finding about one record file.
struct ValidationError {
  std::string file_path;
  ErrorType error_type = ErrorType::ParseError;
  std::string message;
  std::optional<std::string> field;
  std::optional<uint64_t> line_number;

  // "path:line: message" or "path: message".
  std::string to_string() const;
};

// One finding of a whole-folder check: a ValidationError placed in its table, with `file_path` relative
// to the folder checked (a database or a table folder) and the line filled in where one can be found.
struct Finding {
  // The table name its schema declares; empty for what belongs to the database config.
  std::string table;
  ValidationError error;

  std::string_view code() const { return finding_code(error.error_type); }
  Severity severity() const { return finding_severity(error.error_type); }
};

}  // namespace vesk
