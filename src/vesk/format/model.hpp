// The value model every layer shares: `Value` (nine kinds), `Row`, field types and the per-record findings,
// with display texts, equality and ordering.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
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

struct DictEntry;

// A string-keyed map that keeps insertion order; setting an existing key keeps its position. One vector of
// entries keeps a Value no wider than a string.
class Dict {
 public:
  // Out of line, where an entry is a complete type.
  Dict();
  ~Dict();
  Dict(const Dict&);
  Dict(Dict&&) noexcept;
  Dict& operator=(const Dict&);
  Dict& operator=(Dict&&) noexcept;

  size_t size() const;
  bool empty() const { return size() == 0; }
  const std::string& key(size_t i) const;
  const Value& value(size_t i) const;
  const Value* get(std::string_view key) const;
  void set(std::string key, Value value);

  // Equal when both hold the same keys with equal values, whatever the order.
  friend bool operator==(const Dict& a, const Dict& b);

 private:
  std::vector<DictEntry> entries_;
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

// Asks the processor to start fetching a value from memory (a hint, which changes nothing): every cache line
// it spans, as its kind is kept at its end.
inline void prefetch_value(const Value& v) {
  const char* at = reinterpret_cast<const char*>(&v);
  __builtin_prefetch(at);
  __builtin_prefetch(at + sizeof(Value) - 1);
}

struct DictEntry {
  std::string key;
  Value value;
};

inline size_t Dict::size() const {
  return entries_.size();
}

// Structural equality that never crosses kinds; floats by IEEE rules.
bool operator==(const Value& a, const Value& b);

// The engine-wide ordering: numeric across Int and Float, calendar across Date and DateTime, display
// texts for every other pair. Unordered when NaN is involved.
std::partial_ordering partial_cmp(const Value& a, const Value& b);

// Converts a frontmatter node, with the declared type as a hint for dates, floats and dicts.
Value yaml_to_value(const YamlNode& node, std::optional<FieldType> hint);
// The same from a node given up: its texts are moved, not copied.
Value yaml_to_value(YamlNode&& node, std::optional<FieldType> hint);

// The column names of a row's cells, in slot order: visible names first, then hidden ones. Rows built
// alike (a table's records with the same keys, a query's result rows) share one shape, so each row holds
// only its values and a lookup probes one small table that stays in the processor caches.
class RowShape {
 public:
  static constexpr size_t NPOS = static_cast<size_t>(-1);

  RowShape() = default;
  // The names in slot order, the last `hidden` of them hidden; no name may repeat.
  RowShape(std::vector<std::string> names, size_t hidden);

  size_t size() const { return names_.size(); }
  size_t hidden() const { return hidden_; }
  size_t visible() const { return names_.size() - hidden_; }
  const std::string& name(size_t slot) const { return names_[slot]; }
  std::span<const std::string> names() const { return names_; }
  // The slot of a name, or NPOS.
  size_t find(std::string_view name) const;

  // Adds a name known to be absent and returns its slot: a visible name goes after the visible ones (so
  // hidden slots move up by one), a hidden one last.
  size_t add(std::string name, bool hidden);
  void erase(size_t slot);
  // Makes the hidden name in `slot` the last visible one, returning its new slot.
  size_t reveal(size_t slot);

  friend bool operator==(const RowShape& a, const RowShape& b) {
    return a.hidden_ == b.hidden_ && a.names_ == b.names_;
  }

 private:
  void reindex();

  std::vector<std::string> names_;
  size_t hidden_ = 0;
  // Open-addressed slot table (slot + 1, 0 for empty), only for shapes wider than a short scan.
  std::vector<uint32_t> index_;
};

// One record or result row: column name to value, in insertion order for readers. The names live in a
// shape shared with similar rows; copies share their cells until one of them is changed, so a cached row is
// handed out for the price of a reference count; a change to a row may move its cells, so pointers from
// get() are good only until the row is next changed.
//
// A row may also hold hidden cells (a record's H1 title as "h1"): lookups find them, so queries can name
// them, but iteration and size() skip them, so they are in no "SELECT *" and no loaded row. They sit after
// the visible cells; `hidden()` lists them for code that copies rows under new names (joins).
class Row {
 public:
  // A (name, value) view of one cell, as iteration yields it.
  using Entry = std::pair<const std::string&, const Value&>;

  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Entry;

    Iterator() = default;
    Iterator(const RowShape* shape, const Value* values, size_t slot)
        : shape_(shape), values_(values), slot_(slot) {}
    Entry operator*() const { return {shape_->name(slot_), values_[slot_]}; }
    struct Arrow {
      Entry entry;
      const Entry* operator->() const { return &entry; }
    };
    Arrow operator->() const { return {**this}; }
    Iterator& operator++() {
      ++slot_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++slot_;
      return old;
    }
    bool operator==(const Iterator& o) const { return slot_ == o.slot_; }
    friend std::ptrdiff_t operator-(const Iterator& a, const Iterator& b) {
      return static_cast<std::ptrdiff_t>(a.slot_) - static_cast<std::ptrdiff_t>(b.slot_);
    }

   private:
    const RowShape* shape_ = nullptr;
    const Value* values_ = nullptr;
    size_t slot_ = 0;
  };
  struct Range {
    Iterator first, last;
    Iterator begin() const { return first; }
    Iterator end() const { return last; }
    size_t size() const { return static_cast<size_t>(last - first); }
    bool empty() const { return first == last; }
  };

  Row() = default;
  // A row of the given shape; `values` holds one value per slot.
  Row(std::shared_ptr<RowShape> shape, std::vector<Value> values);

  size_t size() const { return shape_ ? shape_->visible() : 0; }
  bool empty() const { return size() == 0; }
  const Value* get(std::string_view key) const;
  Value* get_mut(std::string_view key);
  bool contains(std::string_view key) const { return get(key) != nullptr; }
  // The value of a cell (null when there is none), moved out when no other row shares the cells, else copied.
  Value take(std::string_view key);
  // Sets a visible cell; a hidden cell of that name becomes visible.
  void set(std::string key, Value value);
  // Adds a hidden cell unless the row already has a cell of that name (which wins).
  void set_hidden(std::string key, Value value);
  bool erase(std::string_view key);
  void reserve(size_t n) { own().reserve(n); }

  Iterator begin() const { return at(0); }
  Iterator end() const { return at(size()); }
  Range hidden() const { return {end(), at(shape_ ? shape_->size() : 0)}; }

  // The shape, shared with the rows built alike; null for an empty row never written.
  const std::shared_ptr<RowShape>& shape() const { return shape_; }
  // The value in a slot of shape().
  const Value& value(size_t slot) const { return (*values_)[slot]; }
  // The same cells under the names of `shape`, which has as many visible and hidden slots: the values are
  // shared, not copied.
  Row renamed(std::shared_ptr<RowShape> shape) const;
  // Takes `shape` in place of an equal shape of this row's (no cell moves), so rows built alike hold one.
  void share_shape(std::shared_ptr<RowShape> shape);
  // Gives back the room reserved for cells never added.
  void shrink_to_fit();
  // Hints for a scan, which change nothing: ask the processor to start fetching where the cells are kept,
  // then (once that has arrived) the cell in `slot`, a slot of shape().
  void prefetch() const { __builtin_prefetch(values_.get()); }
  void prefetch_cell(size_t slot) const { prefetch_value((*values_)[slot]); }

 private:
  Iterator at(size_t slot) const {
    return shape_ ? Iterator(shape_.get(), values_->data(), slot) : Iterator(nullptr, nullptr, slot);
  }
  // The values for writing, copied first when another row still shares them.
  std::vector<Value>& own();
  // The shape for changing, copied first when another row uses it.
  RowShape& own_shape();

  // Both null, or both set with one value per slot of the shape.
  std::shared_ptr<RowShape> shape_;
  std::shared_ptr<std::vector<Value>> values_;
};

// Gives rows built alike one shared shape: each row's shape is swapped for the first equal one seen, and
// its spare room is given back, as a row is shared once it is complete. Safe to use from several threads.
class ShapePool {
 public:
  ShapePool();
  ~ShapePool();
  ShapePool(const ShapePool&) = delete;
  ShapePool& operator=(const ShapePool&) = delete;

  void share(Row& row);
  // The pool's shape of these names (in slot order, the last `hidden` hidden), made when none is equal.
  std::shared_ptr<RowShape> shape(std::span<const std::string_view> names, size_t hidden);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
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
  ConfigInvalid,
  // A subfolder holding records that its table does not read (its schema does not say "recursive: true").
  UnreadSubfolder,  // the last kind: the code tables count up to it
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
  bool operator==(const ValidationError&) const = default;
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
