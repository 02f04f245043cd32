/*
 * Implements the shared value model: the field-type name table, Dict storage, display texts,
 * equality, the cross-kind ordering, conversion of YAML nodes into Values, row storage and the
 * finding codes. A RowShape keeps column names in slot order and builds an open-addressed index
 * only once it is wider than SCAN_LIMIT. A Row pairs a shape with a value vector; both may be
 * shared with other rows, so every write first goes through own() or own_shape(), which copy
 * whichever part is still shared. ShapePool hands out one shape per distinct name list, keyed by a
 * hash of the names and the hidden count, under one mutex.
 */
#include "vesk/format/model.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <type_traits>
#include <unordered_map>

#include "vesk/format/yaml.hpp"
#include "vesk/util/number.hpp"
#include "vesk/util/text.hpp"

namespace vesk {

namespace {

// One entry per FieldType; the array order is the order field_type_names joins. A type left out
// here makes field_type_name fall back to "string".
constexpr std::pair<FieldType, std::string_view> FIELD_TYPES[] = {
    {FieldType::String, "string"},
    {FieldType::Int, "int"},
    {FieldType::Float, "float"},
    {FieldType::Bool, "bool"},
    {FieldType::Date, "date"},
    {FieldType::DateTime, "datetime"},
    {FieldType::StringArray, "string[]"},
    {FieldType::Dict, "dict"},
};

// Declared ahead because a dict's values are displayed by recursing through here.
void display_into(std::string& out, const Value& v);

struct DisplayVisitor {
  std::string& out;
  void operator()(const Null&) const {}
  void operator()(const std::string& s) const { out += s; }
  void operator()(int64_t i) const { out += std::to_string(i); }
  void operator()(double d) const { out += format_float(d); }
  void operator()(bool b) const { out += b ? "true" : "false"; }
  void operator()(const Date& d) const { out += format_date(d); }
  void operator()(const DateTime& dt) const { out += format_datetime(dt); }
  // Items are joined unquoted: {"a", "b"} shows as "a, b", and an empty list shows as empty text,
  // the same as null.
  void operator()(const List& l) const {
    for (size_t i = 0; i < l.size(); ++i) {
      if (i) out += ", ";
      out += l[i];
    }
  }
  // Nested values recurse, so a dict holding {y: 1} under x shows as "{x: {y: 1}}"; strings inside
  // are not quoted.
  void operator()(const Dict& d) const {
    out += '{';
    for (size_t i = 0; i < d.size(); ++i) {
      if (i) out += ", ";
      out += d.key(i);
      out += ": ";
      display_into(out, d.value(i));
    }
    out += '}';
  }
};

void display_into(std::string& out, const Value& v) {
  std::visit(DisplayVisitor{out}, v.v);
}

// Double <=> yields unordered when either side is NaN, and partial_cmp passes that on unchanged.
std::partial_ordering cmp_double(double a, double b) {
  return a <=> b;
}

// The calendar day decides first. On the same day the date is equivalent only to a datetime at
// exactly 00:00:00.0; at 00:00:01 the date is less.
std::partial_ordering cmp_date_datetime(const Date& d, const DateTime& dt) {
  if (auto c = d <=> dt.date; c != 0) return c;
  // The date counts as midnight.
  bool midnight = dt.seconds_of_day() == 0 && dt.nanosecond == 0;
  return midnight ? std::partial_ordering::equivalent : std::partial_ordering::less;
}

// Swaps less and greater so the DateTime-versus-Date case can reuse cmp_date_datetime; equivalent
// and unordered pass through.
std::partial_ordering reverse(std::partial_ordering o) {
  if (o == std::partial_ordering::less) return std::partial_ordering::greater;
  if (o == std::partial_ordering::greater) return std::partial_ordering::less;
  return o;
}

}  // namespace

// Exact, case-sensitive match against the table; an unknown name gives nullopt.
std::optional<FieldType> field_type_from_str(std::string_view name) {
  for (const auto& [t, n] : FIELD_TYPES)
    if (n == name) return t;
  return std::nullopt;
}

std::string_view field_type_name(FieldType t) {
  for (const auto& [k, n] : FIELD_TYPES)
    if (k == t) return n;
  return "string";
}

// Built once, on the first call, as "string, int, float, bool, date, datetime, string[], dict".
const std::string& field_type_names() {
  static const std::string NAMES = [] {
    std::string s;
    for (const auto& [t, n] : FIELD_TYPES) {
      if (!s.empty()) s += ", ";
      s += n;
    }
    return s;
  }();
  return NAMES;
}

Dict::Dict() = default;
Dict::~Dict() = default;
Dict::Dict(const Dict&) = default;
Dict::Dict(Dict&&) noexcept = default;
Dict& Dict::operator=(const Dict&) = default;
Dict& Dict::operator=(Dict&&) noexcept = default;

const std::string& Dict::key(size_t i) const {
  return entries_[i].key;
}

const Value& Dict::value(size_t i) const {
  return entries_[i].value;
}

// Linear scan returning the first match; set never adds a second entry under a key, so there is
// only one.
const Value* Dict::get(std::string_view key) const {
  for (const auto& [k, v] : entries_)
    if (k == key) return &v;
  return nullptr;
}

// Replacing keeps the entry's position; a new key is appended, so iteration follows first
// insertion.
void Dict::set(std::string key, Value value) {
  for (auto& [k, v] : entries_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  entries_.push_back(DictEntry{std::move(key), std::move(value)});
}

// A string is returned as it is, without going through the visitor.
std::string Value::to_display_string() const {
  if (auto s = get_if<std::string>()) return *s;
  std::string out;
  display_into(out, *this);
  return out;
}

// Order-insensitive: equal sizes plus every key of `a` found in `b` with an equal value. So {a: 1,
// b: 2} equals {b: 2, a: 1}.
bool operator==(const Dict& a, const Dict& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const Value* other = b.get(a.key(i));
    if (!other || !(a.value(i) == *other)) return false;
  }
  return true;
}

// Variant equality: different alternatives are never equal, so Int 1 differs from Float 1.0, and
// NaN differs from itself.
bool operator==(const Value& a, const Value& b) {
  return a.v == b.v;
}

// Two Ints are compared exactly before the mixed path, because converting to double loses
// precision: 2^53 and 2^53+1 are less as ints but equivalent as doubles. Any other pair of kinds
// falls back to display texts. So String "10" versus Int 9 compares "10" with "9" and gives less,
// and null, displayed as empty, sorts before any non-empty text.
std::partial_ordering partial_cmp(const Value& a, const Value& b) {
  using K = Value::Kind;
  K ka = a.kind(), kb = b.kind();
  if (ka == K::String && kb == K::String) return *a.get_if<std::string>() <=> *b.get_if<std::string>();
  if (ka == K::Int && kb == K::Int) return *a.get_if<int64_t>() <=> *b.get_if<int64_t>();
  if ((ka == K::Int || ka == K::Float) && (kb == K::Int || kb == K::Float)) {
    double x = ka == K::Int ? static_cast<double>(*a.get_if<int64_t>()) : *a.get_if<double>();
    double y = kb == K::Int ? static_cast<double>(*b.get_if<int64_t>()) : *b.get_if<double>();
    return cmp_double(x, y);
  }
  if (ka == K::Bool && kb == K::Bool) return *a.get_if<bool>() <=> *b.get_if<bool>();
  if (ka == K::Date && kb == K::Date) return *a.get_if<Date>() <=> *b.get_if<Date>();
  if (ka == K::Date && kb == K::DateTime) return cmp_date_datetime(*a.get_if<Date>(), *b.get_if<DateTime>());
  if (ka == K::DateTime && kb == K::Date)
    return reverse(cmp_date_datetime(*b.get_if<Date>(), *a.get_if<DateTime>()));
  if (ka == K::DateTime && kb == K::DateTime) return *a.get_if<DateTime>() <=> *b.get_if<DateTime>();
  return a.to_display_string() <=> b.to_display_string();
}

namespace {

// The body of yaml_to_value; a node that is given up lends its texts to the value instead of copying them.
template <class Node>
Value node_value(Node&& node, std::optional<FieldType> hint) {
  // True when called with an rvalue node (Node deduced without a reference), which lets texts be
  // moved out rather than copied.
  constexpr bool owned = !std::is_lvalue_reference_v<Node>;
  // Texts reached through const accessors (tags looked through) are still the given-up node's own.
  auto text_of = [](const std::string& text) -> std::string {
    if constexpr (owned)
      return std::move(const_cast<std::string&>(text));
    else
      return text;
  };
  switch (node.kind) {
    case YamlNode::Kind::Null:
      return Value();
    case YamlNode::Kind::Bool:
      return Value(node.boolean);
    case YamlNode::Kind::Int:
      // A Float hint turns an integer literal into a double: 3 declared float gives 3.0.
      if (hint == FieldType::Float) return Value(node.as_f64());
      if (auto i = node.as_i64()) return Value(*i);
      // Beyond the signed range: keep the magnitude as a float rather than wrapping.
      return Value(node.as_f64());
    case YamlNode::Kind::Float:
      return Value(node.float_value);
    case YamlNode::Kind::String:
      // A declared date or datetime reads its text, quoted or not; an undeclared value reads a plain
      // timestamp as the core schema does.
      if (hint == FieldType::Date || (!hint && node.plain)) {
        // The date is tried before the datetime. Text that parses as neither falls through and
        // stays a string, including text declared as a date.
        if (auto d = parse_date(node.text)) return Value(*d);
      }
      if (hint == FieldType::DateTime || (!hint && node.plain)) {
        if (auto dt = parse_datetime_field(node.text)) return Value(*dt);
      }
      return Value(text_of(node.text));
    case YamlNode::Kind::Sequence: {
      // A list holds texts: a string[] field takes its strings, an undeclared list every item, an item
      // that is not a string as its YAML text.
      List items;
      items.reserve(node.children.size());
      // With any declared type, items that are not strings are left out; only an undeclared list
      // keeps them as rendered YAML.
      for (const YamlNode& item : node.children) {
        if (const std::string* text = item.as_string())
          items.push_back(text_of(*text));
        else if (!hint)
          items.push_back(render_yaml(item));
      }
      return Value(std::move(items));
    }
    // Only a Dict hint or no hint builds a Dict. Any other declared type keeps the whole mapping
    // as YAML text.
    case YamlNode::Kind::Mapping:
      if (hint == FieldType::Dict || !hint) {
        Dict d;
        for (size_t i = 0; i < node.keys.size(); ++i) {
          const std::string* k = node.keys[i].as_string();
          // A key that is not a string is stored as its YAML text. Repeated keys keep the first
          // one's position and the last one's value, through Dict::set.
          d.set(k ? *k : render_yaml(node.keys[i]),
                node_value(static_cast<Node&&>(node.children[i]), std::nullopt));
        }
        return Value(std::move(d));
      }
      return Value(render_yaml(node));
    case YamlNode::Kind::Tagged:
      // Tagged nodes stay as YAML text whatever the hint.
      return Value(render_yaml(node));
  }
  return Value();
}

}  // namespace

Value yaml_to_value(const YamlNode& node, std::optional<FieldType> hint) {
  return node_value(node, hint);
}

// Passing the node on as an rvalue selects the owned instantiation, which moves texts out of the
// node.
Value yaml_to_value(YamlNode&& node, std::optional<FieldType> hint) {
  return node_value(std::move(node), hint);
}

namespace {

// Up to this many names a scan of the shape's names beats hashing the key.
constexpr size_t SCAN_LIMIT = 12;

// Used both when filling the index and when probing it, so the two always agree.
size_t name_hash(std::string_view name) {
  return std::hash<std::string_view>{}(name);
}

}  // namespace

RowShape::RowShape(std::vector<std::string> names, size_t hidden)
    : names_(std::move(names)), hidden_(hidden) {
  reindex();
}

// An empty index means a narrow shape, which is scanned linearly. Otherwise linear probing runs
// from hash & mask until a zero entry. The table is never more than half full, so the probe always
// reaches one.
size_t RowShape::find(std::string_view name) const {
  if (index_.empty()) {
    for (size_t i = 0; i < names_.size(); ++i)
      if (names_[i] == name) return i;
    return NPOS;
  }
  size_t mask = index_.size() - 1;
  for (size_t at = name_hash(name) & mask;; at = (at + 1) & mask) {
    uint32_t entry = index_[at];
    if (entry == 0) return NPOS;
    if (names_[entry - 1] == name) return entry - 1;
  }
}

// Capacity is a power of two, at least 32 and at least twice the name count, so masking replaces
// modulo and the load stays at or under one half. With 13 names it is 32; with 20 it is 64.
void RowShape::reindex() {
  index_.clear();
  if (names_.size() <= SCAN_LIMIT) return;
  size_t capacity = 32;
  while (capacity < names_.size() * 2) capacity *= 2;
  index_.assign(capacity, 0);
  size_t mask = capacity - 1;
  for (size_t slot = 0; slot < names_.size(); ++slot) {
    size_t at = name_hash(names_[slot]) & mask;
    while (index_[at] != 0) at = (at + 1) & mask;
    index_[at] = static_cast<uint32_t>(slot + 1);
  }
}

size_t RowShape::add(std::string name, bool hidden) {
  // Inserting a visible name at visible() shifts every hidden slot up by one, which invalidates
  // their index entries.
  size_t slot = hidden ? names_.size() : visible();
  names_.insert(names_.begin() + static_cast<std::ptrdiff_t>(slot), std::move(name));
  if (hidden) ++hidden_;
  // A name that lands last keeps every other slot: insert it alone while the table is less than half full.
  if (slot + 1 == names_.size() && !index_.empty() && names_.size() * 2 <= index_.size()) {
    size_t mask = index_.size() - 1;
    size_t at = name_hash(names_[slot]) & mask;
    while (index_[at] != 0) at = (at + 1) & mask;
    index_[at] = static_cast<uint32_t>(slot + 1);
  } else {
    reindex();
  }
  return slot;
}

// Every later slot shifts down by one, so the index is always rebuilt.
void RowShape::erase(size_t slot) {
  if (slot >= visible()) --hidden_;
  names_.erase(names_.begin() + static_cast<std::ptrdiff_t>(slot));
  reindex();
}

// The hidden names between `to` and `slot` shift up by one. Dropping hidden_ by one makes the
// moved name the last visible one.
size_t RowShape::reveal(size_t slot) {
  size_t to = visible();  // the first hidden slot; `slot` is at or after it
  std::string name = std::move(names_[slot]);
  names_.erase(names_.begin() + static_cast<std::ptrdiff_t>(slot));
  names_.insert(names_.begin() + static_cast<std::ptrdiff_t>(to), std::move(name));
  --hidden_;
  reindex();
  return to;
}

Row::Row(std::shared_ptr<RowShape> shape, std::vector<Value> values)
    : shape_(std::move(shape)), values_(std::make_shared<std::vector<Value>>(std::move(values))) {}

// An empty row stays empty; otherwise only the pointer to the values is copied, and the values are
// copied at the first write through own().
Row Row::renamed(std::shared_ptr<RowShape> shape) const {
  Row out;
  if (!shape_) return out;
  out.shape_ = std::move(shape);
  out.values_ = values_;
  return out;
}

// Copy-on-write for the cells. A row never written gets an empty shape and vector here, so shape_
// and values_ are set together. A shared vector is replaced by a private copy, leaving the other
// rows the old one.
std::vector<Value>& Row::own() {
  if (!values_) {
    shape_ = std::make_shared<RowShape>();
    values_ = std::make_shared<std::vector<Value>>();
  } else if (values_.use_count() > 1) {
    values_ = std::make_shared<std::vector<Value>>(*values_);
  } else {
    // Sole owner now: order this row's writes after everything the last other owner did with the cells.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *values_;
}

// Calls own() first, so an empty row gets its shape and the values are private before the names
// change. A pooled shape is shared, so it is copied before any slot is added or removed.
RowShape& Row::own_shape() {
  own();
  if (shape_.use_count() > 1)
    shape_ = std::make_shared<RowShape>(*shape_);
  else
    std::atomic_thread_fence(std::memory_order_acquire);
  return *shape_;
}

void Row::share_shape(std::shared_ptr<RowShape> shape) {
  // Does nothing for an empty row, for the same pointer, or for an unequal shape. An equal shape
  // has identical slot order, so no value needs to move.
  if (shape_ && shape_ != shape && *shape_ == *shape) shape_ = std::move(shape);
}

void Row::shrink_to_fit() {
  // Calls own() only when there is spare room, which may copy a shared vector first.
  if (values_ && values_->capacity() > values_->size()) own().shrink_to_fit();
}

const Value* Row::get(std::string_view key) const {
  if (!shape_) return nullptr;
  size_t slot = shape_->find(key);
  return slot == RowShape::NPOS ? nullptr : &(*values_)[slot];
}

// own() runs only on a hit, so a miss never copies shared cells.
Value* Row::get_mut(std::string_view key) {
  if (!shape_) return nullptr;
  size_t slot = shape_->find(key);
  return slot == RowShape::NPOS ? nullptr : &own()[slot];
}

// A missing name gives null. A shared vector is copied from so the other rows keep the value; when
// this row is the only owner, the cell is moved from.
Value Row::take(std::string_view key) {
  size_t slot = shape_ ? shape_->find(key) : RowShape::NPOS;
  if (slot == RowShape::NPOS) return Value();
  if (values_.use_count() > 1) return (*values_)[slot];
  std::atomic_thread_fence(std::memory_order_acquire);
  return std::move((*values_)[slot]);
}

void Row::set(std::string key, Value value) {
  // Three cases: a visible cell is overwritten in place without touching the shape; a hidden cell
  // is revealed; an absent name is added as a visible slot. The values vector must change exactly
  // as the shape does, so each slot keeps its value.
  size_t slot = shape_ ? shape_->find(key) : RowShape::NPOS;
  if (slot != RowShape::NPOS && slot < shape_->visible()) {
    own()[slot] = std::move(value);
    return;
  }
  RowShape& shape = own_shape();
  std::vector<Value>& values = *values_;
  if (slot != RowShape::NPOS) {
    // Named by a writer, the hidden cell is a column like any other now.
    size_t to = shape.reveal(slot);
    // The old hidden value is dropped; the new value goes into the slot reveal returned.
    values.erase(values.begin() + static_cast<std::ptrdiff_t>(slot));
    values.insert(values.begin() + static_cast<std::ptrdiff_t>(to), std::move(value));
    return;
  }
  slot = shape.add(std::move(key), false);
  values.insert(values.begin() + static_cast<std::ptrdiff_t>(slot), std::move(value));
}

void Row::set_hidden(std::string key, Value value) {
  // Any existing cell, visible or hidden, wins. A hidden name always lands last, so push_back
  // matches the slot add returns.
  if (contains(key)) return;
  own_shape().add(std::move(key), true);
  values_->push_back(std::move(value));
}

bool Row::erase(std::string_view key) {
  size_t slot = shape_ ? shape_->find(key) : RowShape::NPOS;
  if (slot == RowShape::NPOS) return false;
  // The shape and the values lose the same slot, keeping one value per slot.
  own_shape().erase(slot);
  values_->erase(values_->begin() + static_cast<std::ptrdiff_t>(slot));
  return true;
}

namespace {

// The hash a shape is pooled under, from its names in slot order.
template <class Names>
size_t shape_hash(const Names& names, size_t hidden) {
  // Seeded with the hidden count, so one name list split differently usually hashes differently.
  // It is a template so it takes names held as strings or as string_views.
  size_t hash = hidden;
  for (const auto& name : names) hash = hash * 31 + name_hash(name);
  return hash;
}

bool same_names(const RowShape& shape, std::span<const std::string_view> names, size_t hidden) {
  // Counts and the hidden split are compared first; then each name in slot order goes through
  // same_name.
  if (shape.size() != names.size() || shape.hidden() != hidden) return false;
  for (size_t i = 0; i < names.size(); ++i)
    if (!same_name(shape.name(i), names[i])) return false;
  return true;
}

}  // namespace

struct ShapePool::Impl {
  std::mutex mutex;
  // A multimap, since unequal shapes can share a hash. The mutex guards both this map and `last`.
  std::unordered_multimap<size_t, std::shared_ptr<RowShape>> shapes;
  // The shape `shape` handed out last: records read one after another are mostly alike.
  std::shared_ptr<RowShape> last;
};

ShapePool::ShapePool() : impl_(std::make_unique<Impl>()) {}
ShapePool::~ShapePool() = default;

// Spare room is given back first. If no equal shape is pooled, the row's own shape is pooled as it
// is and the row keeps it. Otherwise the row swaps to the pooled one, outside the lock. This path
// never updates `last`.
void ShapePool::share(Row& row) {
  const std::shared_ptr<RowShape>& shape = row.shape();
  if (!shape) return;
  row.shrink_to_fit();
  size_t hash = shape_hash(shape->names(), shape->hidden());
  std::shared_ptr<RowShape> shared;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto [first, last] = impl_->shapes.equal_range(hash);
    for (auto it = first; it != last && !shared; ++it)
      if (*it->second == *shape) shared = it->second;
    if (!shared) {
      impl_->shapes.emplace(hash, shape);
      return;
    }
  }
  row.share_shape(std::move(shared));
}

std::shared_ptr<RowShape> ShapePool::shape(std::span<const std::string_view> names, size_t hidden) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Fast path for runs of alike records: the last shape handed out is checked before anything is
    // hashed.
    if (impl_->last && same_names(*impl_->last, names, hidden)) return impl_->last;
  }
  size_t hash = shape_hash(names, hidden);
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto [first, last] = impl_->shapes.equal_range(hash);
    for (auto it = first; it != last; ++it)
      if (same_names(*it->second, names, hidden)) return impl_->last = it->second;
  }
  // Made outside the lock; should another thread have pooled an equal one meanwhile, that one is kept.
  auto made = std::make_shared<RowShape>(std::vector<std::string>(names.begin(), names.end()), hidden);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto [first, last] = impl_->shapes.equal_range(hash);
  for (auto it = first; it != last; ++it)
    if (*it->second == *made) return impl_->last = it->second;
  impl_->shapes.emplace(hash, made);
  return impl_->last = made;
}

// Indexed by the enum's value, so the entries must stay in ErrorType's declaration order, one per
// kind.
std::string_view error_type_code(ErrorType t) {
  static constexpr std::string_view CODES[] = {
      "parse_error",      "missing_field",     "type_mismatch",    "enum_violation",     "unknown_field",
      "missing_h1",       "duplicate_section", "missing_section",  "unknown_section",    "loose_body",
      "fk_missing_table", "fk_violation",      "view_error",       "schema_unknown_key", "schema_bad_value",
      "schema_invalid",   "config_invalid",    "unread_subfolder",
  };
  return CODES[static_cast<size_t>(t)];
}

std::string_view finding_code(ErrorType t) {
  // The names above with '-' for '_', so that the two can never drift apart.
  static const std::vector<std::string> CODES = [] {
    std::vector<std::string> out;
    // Runs up to UnreadSubfolder, the last kind, and is built once: "missing_field" becomes
    // "missing-field".
    for (size_t i = 0; i <= static_cast<size_t>(ErrorType::UnreadSubfolder); ++i) {
      std::string code(error_type_code(static_cast<ErrorType>(i)));
      std::replace(code.begin(), code.end(), '_', '-');
      out.push_back(std::move(code));
    }
    return out;
  }();
  return CODES[static_cast<size_t>(t)];
}

// Only these three kinds are warnings; every other kind is an error.
Severity finding_severity(ErrorType t) {
  bool warning =
      t == ErrorType::SchemaUnknownKey || t == ErrorType::SchemaBadValue || t == ErrorType::UnreadSubfolder;
  return warning ? Severity::Warning : Severity::Error;
}

std::string_view severity_name(Severity s) {
  return s == Severity::Warning ? "warning" : "error";
}

std::string ValidationError::to_string() const {
  // With a line: "a.md:12: message"; without one: "a.md: message".
  if (line_number) return file_path + ":" + std::to_string(*line_number) + ": " + message;
  return file_path + ": " + message;
}

}  // namespace vesk
