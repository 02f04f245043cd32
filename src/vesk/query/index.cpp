/*
 * Narrows WHERE clauses with a per-table index that maps each indexed field to ordered keys, each
 * key listing the paths of the rows holding it. try_index_filter walks the AND/OR tree and
 * comparison_candidates turns each comparison into a set of candidate paths through lookup_eq,
 * lookup_range and lookup_in. std::nullopt at any level means the index cannot narrow that part.
 * Literals pass through sql_value_to_index_value and then index_key, so they meet stored keys in
 * the same form.
 */
#include "vesk/query/index.hpp"

#include <bit>

namespace vesk {

using namespace sql;

namespace {

using PathSet = std::unordered_set<std::string>;

PathSet to_set(std::vector<std::string> paths) {
  return PathSet(std::make_move_iterator(paths.begin()), std::make_move_iterator(paths.end()));
}

PathSet minus(PathSet a, const std::vector<std::string>& b) {
  for (const auto& p : b) a.erase(p);
  return a;
}

std::optional<PathSet> comparison_candidates(const Comparison& c, const TableIndex& index) {
  // No literal, or a column without index, gives nullopt, meaning the index cannot answer; an
  // empty set instead means no row matches.
  if (!c.value || !index.fields.contains(c.column)) return std::nullopt;
  Value k = sql_value_to_index_value(*c.value);
  switch (c.op) {
    case CompareOp::Eq:
      return to_set(lookup_eq(index, c.column, k));
    case CompareOp::Lt:
      // lookup_range is inclusive at both ends, so a strict comparison is the inclusive range
      // minus the rows equal to k: keys 1, 2, 3 with < 2 give {1, 2} minus {2}.
      return minus(to_set(lookup_range(index, c.column, nullptr, &k)), lookup_eq(index, c.column, k));
    case CompareOp::Gt:
      return minus(to_set(lookup_range(index, c.column, &k, nullptr)), lookup_eq(index, c.column, k));
    case CompareOp::LtEq:
      return to_set(lookup_range(index, c.column, nullptr, &k));
    case CompareOp::GtEq:
      return to_set(lookup_range(index, c.column, &k, nullptr));
    case CompareOp::In:
      // IN is answered only for a literal list; its paths are the union over the listed values.
      if (const auto* items = c.value->get_if<SqlValue::List>()) {
        std::vector<Value> values;
        for (const auto& item : *items) values.push_back(sql_value_to_index_value(item));
        return to_set(lookup_in(index, c.column, values));
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<IndexKey> index_key(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::String:
      return IndexKey{*v.get_if<std::string>()};
    case Value::Kind::Int:
      return IndexKey{*v.get_if<int64_t>()};
    case Value::Kind::Float:
      // A float is keyed by its bit pattern read as a 64-bit integer, so only bit-identical
      // doubles share a key.
      return IndexKey{std::bit_cast<int64_t>(*v.get_if<double>())};
    case Value::Kind::Bool:
      return IndexKey{*v.get_if<bool>()};
    case Value::Kind::Date:
      return IndexKey{*v.get_if<Date>()};
    case Value::Kind::DateTime:
      return IndexKey{*v.get_if<DateTime>()};
    default:
      // NULL, lists and dicts have no key, so lookups for them find nothing.
      return std::nullopt;
  }
}

std::vector<std::string> lookup_eq(const TableIndex& index, const std::string& field, const Value& v) {
  auto f = index.fields.find(field);
  auto key = index_key(v);
  // An unindexed field or a value with no key finds no paths; the list found is returned by value.
  if (f == index.fields.end() || !key) return {};
  auto it = f->second.find(*key);
  return it == f->second.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> lookup_range(const TableIndex& index, const std::string& field, const Value* lower,
                                      const Value* upper) {
  auto f = index.fields.find(field);
  if (f == index.fields.end()) return {};
  const auto& keys = f->second;
  // An absent bound, or one with no key, leaves that end open; lower_bound and upper_bound make
  // both bounds inclusive.
  auto lo = lower ? index_key(*lower) : std::nullopt;
  auto hi = upper ? index_key(*upper) : std::nullopt;
  auto first = lo ? keys.lower_bound(*lo) : keys.begin();
  auto last = hi ? keys.upper_bound(*hi) : keys.end();
  std::vector<std::string> out;
  // Bounds in the wrong order would put first past last, and the loop would never meet last; lower
  // 5 with upper 3 gives no paths.
  if (lo && hi && *hi < *lo) return out;
  for (auto it = first; it != last; ++it) out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

std::vector<std::string> lookup_in(const TableIndex& index, const std::string& field,
                                   const std::vector<Value>& values) {
  std::vector<std::string> out;
  PathSet seen;
  // Each path is kept once, in the order the values first find it.
  for (const auto& v : values)
    for (auto& p : lookup_eq(index, field, v))
      if (seen.insert(p).second) out.push_back(std::move(p));
  return out;
}

Value sql_value_to_index_value(const SqlValue& literal) {
  // A string literal is tried as a datetime, then as a date, so it meets keys stored under those
  // kinds; otherwise it stays a string. Literals other than text, integers and floats become NULL.
  if (const std::string* s = literal.get_if<std::string>()) {
    if (auto dt = parse_datetime(*s)) return Value(*dt);
    if (auto d = parse_date(*s)) return Value(*d);
    return Value(*s);
  }
  if (const int64_t* i = literal.get_if<int64_t>()) return Value(*i);
  if (const double* f = literal.get_if<double>()) return Value(*f);
  return Value();
}

std::optional<PathSet> try_index_filter(const WhereClause& where, const TableIndex& index) {
  if (const BoolOp* b = where.get_if<BoolOp>()) {
    auto left = try_index_filter(*b->left, index);
    auto right = try_index_filter(*b->right, index);
    if (b->op == LogicalOp::And) {
      // Rows matching an AND lie in both sides' sets, so the intersection is built by probing the
      // larger set with each path of the smaller.
      if (left && right) {
        PathSet both;
        const PathSet& small = left->size() <= right->size() ? *left : *right;
        const PathSet& large = left->size() <= right->size() ? *right : *left;
        for (const auto& p : small)
          if (large.contains(p)) both.insert(p);
        return both;
      }
      // With one side unanswered, the other side's set still holds every match of the AND, so it
      // is used alone; nullopt only when neither side answers.
      return left ? left : right;
    }
    // An OR can match rows that an unanswered side would let through, so both sides must answer;
    // their union is then the candidate set.
    if (!left || !right) return std::nullopt;
    left->insert(right->begin(), right->end());
    return left;
  }
  // Any clause that is not a BoolOp is read as a single Comparison.
  return comparison_candidates(*where.get_if<Comparison>(), index);
}

}  // namespace vesk
