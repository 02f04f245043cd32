#include "vesk/query/eval.hpp"

#include <fmt/format.h>
#include <pcre2.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <unordered_set>
#include <vector>

#include "vesk/query/functions.hpp"
#include "vesk/util/text.hpp"

namespace vesk {

using namespace sql;

namespace {

unsigned char ascii_lower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}

// Whether `text` starts with `lowered` (ASCII, lower-cased), ASCII letters compared without case.
bool starts_caseless(std::string_view text, std::string_view lowered) {
  if (text.size() < lowered.size()) return false;
  for (size_t i = 0; i < lowered.size(); ++i)
    if (ascii_lower(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(lowered[i]))
      return false;
  return true;
}

// Finds a lower-cased ASCII needle in a text without case for ASCII letters: the text is lower-cased a
// block at a time into a buffer kept between calls (blocks overlap by the needle's length, so no match is
// split), where the library's substring search runs; nothing is allocated per text, and the search stops at
// the first match.
class CaselessFinder {
 public:
  explicit CaselessFinder(std::string needle) : needle_(std::move(needle)) {}

  const std::string& needle() const { return needle_; }

  // The first position at or after `from` where the needle ends at or before `to`, else npos.
  size_t find(std::string_view text, size_t from, size_t to) const {
    constexpr size_t BLOCK = 16384;
    size_t m = needle_.size();
    for (size_t start = from; start + m <= to; start += BLOCK) {
      size_t end = std::min(to, start + BLOCK + m - 1);
      block_.resize(end - start);
      for (size_t i = start; i < end; ++i)
        block_[i - start] = static_cast<char>(ascii_lower(static_cast<unsigned char>(text[i])));
      size_t at = std::string_view(block_).find(needle_);
      if (at != std::string_view::npos) return start + at;
    }
    return m == 0 && from <= to ? from : std::string_view::npos;
  }

 private:
  std::string needle_;
  mutable std::string block_;
};

}  // namespace

// A LIKE pattern of ASCII literals and '%' only, matched without the regular expression engine: prefix,
// suffix and the pieces between found in order, linear in the text and without copying it. Caseless
// Unicode matching pairs an ASCII letter with a non-ASCII character only for k (KELVIN SIGN) and s (LONG
// S), so a text holding either of those beside such a pattern, or invalid UTF-8 (which the engine refuses
// to match), goes to the engine.
class LiteralLike {
 public:
  static std::optional<LiteralLike> compile(std::string_view like) {
    LiteralLike out;
    std::vector<std::string> pieces(1);
    for (char ch : like) {
      unsigned char c = static_cast<unsigned char>(ch);
      if (c >= 0x80 || c == '_' || c == 0) return std::nullopt;
      if (c == '%') {
        pieces.emplace_back();
        continue;
      }
      char lower = static_cast<char>(ascii_lower(c));
      if (lower == 'k' || lower == 's') out.folds_beyond_ascii_ = true;
      pieces.back() += lower;
    }
    out.exact_ = pieces.size() == 1;
    out.first_ = std::move(pieces.front());
    if (!out.exact_) out.last_ = std::move(pieces.back());
    for (size_t i = 1; i + 1 < pieces.size(); ++i)
      if (!pieces[i].empty()) out.middle_.emplace_back(std::move(pieces[i]));
    return out;
  }

  // Whether matches() gives the engine's answer for this text.
  bool applies(std::string_view text) const {
    if (folds_beyond_ascii_ &&
        (text.find("\xE2\x84\xAA") != std::string_view::npos || text.find("\xC5\xBF") != std::string_view::npos))
      return false;
    return is_valid_utf8(text);
  }

  bool matches(std::string_view t) const {
    if (exact_) return t.size() == first_.size() && starts_caseless(t, first_);
    if (t.size() < first_.size() + last_.size()) return false;
    if (!starts_caseless(t, first_) || !starts_caseless(t.substr(t.size() - last_.size()), last_))
      return false;
    size_t pos = first_.size(), end = t.size() - last_.size();
    for (const auto& piece : middle_) {
      size_t at = piece.find(t, pos, end);
      if (at == std::string_view::npos) return false;
      pos = at + piece.needle().size();
    }
    return true;
  }

 private:
  // All lower-cased: the text before the first '%', the one after the last, the non-empty ones between.
  std::string first_, last_;
  std::vector<CaselessFinder> middle_;
  bool exact_ = false;  // no '%': the text is first_ alone
  bool folds_beyond_ascii_ = false;
};

// A LIKE pattern as an anchored, caseless, dot-all Unicode regular expression.
class LikePattern {
 public:
  static std::unique_ptr<LikePattern> compile(const std::string& like) {
    if (!is_valid_utf8(like)) return nullptr;
    std::string re = "^";
    size_t pos = 0;
    while (pos < like.size()) {
      size_t start = pos;
      char32_t cp = decode_utf8(like, pos);
      if (cp == '%') {
        re += ".*";
      } else if (cp == '_') {
        re += '.';
      } else if (cp < 0x80 && !std::isalnum(static_cast<int>(cp))) {
        // A backslash before any ASCII non-alphanumeric character makes it literal.
        re += '\\';
        re += static_cast<char>(cp);
      } else {
        re.append(like, start, pos - start);
      }
    }
    re += '$';
    int err = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(
        reinterpret_cast<PCRE2_SPTR>(re.data()), re.size(),
        PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS | PCRE2_DOTALL | PCRE2_DOLLAR_ENDONLY, &err, &offset, nullptr);
    if (!code) return nullptr;
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when JIT is unavailable
    auto out = std::unique_ptr<LikePattern>(new LikePattern(code));
    out->literal_ = LiteralLike::compile(like);
    return out;
  }

  ~LikePattern() {
    pcre2_match_data_free(data_);
    pcre2_code_free(code_);
  }
  LikePattern(const LikePattern&) = delete;
  LikePattern& operator=(const LikePattern&) = delete;

  bool matches(std::string_view text) {
    if (literal_ && literal_->applies(text)) return literal_->matches(text);
    return matches_by_regex(text);
  }

  bool matches_by_regex(std::string_view text) {
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data_, nullptr);
    return rc >= 0;  // no match and every error (such as invalid UTF-8 in the subject) count as false
  }

 private:
  explicit LikePattern(pcre2_code* code)
      : code_(code), data_(pcre2_match_data_create_from_pattern(code, nullptr)) {}

  pcre2_code* code_;
  pcre2_match_data* data_;
  std::optional<LiteralLike> literal_;
};

// The literals of an IN list as eq_match sees them: each coerced toward the kind of the row value it
// meets, so one set per kind met, keyed by an encoding under which two values of that kind are equal (==)
// exactly when their keys are.
class InSet {
 public:
  explicit InSet(const SqlValue::List& items) : items_(items) {
    for (const auto& item : items) {
      if (item.is_null()) {
        has_null_ = true;
        continue;
      }
      Value v = sql_literal_value(item);
      if (const std::string* s = v.get_if<std::string>())
        string_texts_.insert(*s);
      else
        other_texts_.insert(v.to_display_string());
      if (const double* f = v.get_if<double>(); f && !std::isnan(*f)) floats_.insert(*f == 0.0 ? 0.0 : *f);
    }
  }

  bool has_null() const { return has_null_; }

  // Whether in_item_matches holds for some item: equal after coercion toward the value's kind, or equal
  // as = compares (numbers by value, other kinds by their text).
  bool contains(const Value& v) {
    if (const List* list = v.get_if<List>()) {
      // A list matches when any of its items equals a string literal; no other literal can match.
      const auto& texts = set_for(Value::Kind::String);
      for (const auto& item : *list)
        if (texts.contains(item)) return true;
      return false;
    }
    if (const std::string* s = v.get_if<std::string>())  // looked up in place, not copied
      return set_for(Value::Kind::String).contains(std::string_view(*s)) ||
             other_texts_.contains(std::string_view(*s));
    std::string key;
    if (!encode(v, key)) return slow_contains(v);
    if (set_for(v.kind()).contains(key)) return true;
    if (const int64_t* i = v.get_if<int64_t>(); i && floats_.contains(static_cast<double>(*i))) return true;
    return string_texts_.contains(v.to_display_string());
  }

 private:
  // False for kinds without an encoding (tested by the loop) and for values equal to nothing (NaN).
  static bool encode(const Value& v, std::string& key) {
    auto bytes = [&](const auto& x) { key.append(reinterpret_cast<const char*>(&x), sizeof x); };
    if (const std::string* s = v.get_if<std::string>()) {
      key = *s;
      return true;
    }
    if (const int64_t* i = v.get_if<int64_t>()) return bytes(*i), true;
    if (const double* f = v.get_if<double>()) {
      if (std::isnan(*f)) return false;
      double d = *f == 0.0 ? 0.0 : *f;  // -0.0 == 0.0
      return bytes(d), true;
    }
    if (const Date* d = v.get_if<Date>()) return bytes(d->to_days()), true;
    if (const DateTime* dt = v.get_if<DateTime>()) {
      bytes(dt->date.to_days());
      int64_t nanos = static_cast<int64_t>(dt->seconds_of_day()) * 1'000'000'000 + dt->nanosecond;
      return bytes(nanos), true;
    }
    return false;
  }

  bool slow_contains(const Value& v) const {
    for (const auto& item : items_)
      if (in_item_matches(v, item)) return true;
    return false;
  }

  // Texts found by a view of a text, without copying it into a key.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

  const TextSet& set_for(Value::Kind kind) {
    auto it = sets_.find(kind);
    if (it != sets_.end()) return it->second;
    TextSet& set = sets_[kind];
    for (const auto& item : items_) {
      Value coerced = coerce_sql_to_value(item, kind);
      std::string key;
      if (coerced.kind() == kind && encode(coerced, key)) set.insert(std::move(key));
    }
    return set;
  }

  const SqlValue::List& items_;
  std::unordered_map<Value::Kind, TextSet> sets_;
  TextSet string_texts_;                          // the string items
  TextSet other_texts_;                           // the display texts of the other items
  std::unordered_set<double> floats_;             // the float items, which an integer equals by value
  bool has_null_ = false;
};

EvalContext::EvalContext() = default;
EvalContext::~EvalContext() = default;

InSet* EvalContext::in_set(const SqlValue::List& items) {
  constexpr size_t SHORT_LIST = 16;
  if (items.size() <= SHORT_LIST) return nullptr;
  auto& slot = in_cache_[&items];
  if (!slot) slot = std::make_unique<InSet>(items);
  return slot.get();
}

const Value* EvalContext::cell(const Row& row, const std::string& name) {
  const RowShape* shape = row.shape().get();
  if (!shape) return nullptr;
  SlotHint& hint = slot_hints_[(reinterpret_cast<uintptr_t>(&name) >> 4) % slot_hints_.size()];
  // The name is compared, not only its address: a hint left by a name since freed never misleads.
  if (hint.name == &name && hint.slot < shape->size() && shape->name(hint.slot) == name)
    return &row.value(hint.slot);
  size_t slot = shape->find(name);
  if (slot == RowShape::NPOS) return nullptr;
  hint = {&name, slot};
  return &row.value(slot);
}

LikePattern* EvalContext::like_pattern(const std::string& pattern) {
  auto it = like_cache_.find(pattern);
  if (it == like_cache_.end()) it = like_cache_.emplace(pattern, LikePattern::compile(pattern)).first;
  return it->second.get();
}

namespace {

// chrono's calendar range, beyond which date arithmetic yields NULL.
constexpr int64_t MIN_YEAR = -262143;
constexpr int64_t MAX_YEAR = 262142;
constexpr int64_t MAX_OFFSET_DAYS = 9'223'372'036'854'775 / 86'400;

std::optional<int64_t> parse_i64(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  int64_t v = 0;
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  auto r = std::from_chars(first, s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

// The usual decimal float grammar: sign, digits with an optional point, optional exponent; or inf,
// infinity, nan in any case.
std::optional<double> parse_f64(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  size_t i = 0, mantissa = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++mantissa;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++mantissa;
  }
  if (mantissa == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  return std::strtod(std::string(s).c_str(), nullptr);
}

bool date_in_range(const Date& d) {
  return d.year >= MIN_YEAR && d.year <= MAX_YEAR;
}

Value date_add(const Value& date, const Value& days) {
  int64_t n;
  if (const int64_t* i = days.get_if<int64_t>()) {
    n = *i;
  } else if (const double* f = days.get_if<double>()) {
    if (std::isnan(*f))
      n = 0;
    else if (*f >= 9.2233720368547758e18)
      n = std::numeric_limits<int64_t>::max();
    else if (*f <= -9.2233720368547758e18)
      n = std::numeric_limits<int64_t>::min();
    else
      n = static_cast<int64_t>(*f);
  } else {
    return Value();
  }
  if (n > MAX_OFFSET_DAYS || n < -MAX_OFFSET_DAYS) return Value();
  auto shift = [&](const Date& d) -> std::optional<Date> {
    Date out = Date::from_days(d.to_days() + n);
    if (!date_in_range(out)) return std::nullopt;
    return out;
  };
  if (const Date* d = date.get_if<Date>()) {
    if (auto out = shift(*d)) return Value(*out);
    return Value();
  }
  if (const DateTime* dt = date.get_if<DateTime>()) {
    if (auto out = shift(dt->date)) {
      DateTime r = *dt;
      r.date = *out;
      return Value(r);
    }
  }
  return Value();
}

// Days and nanoseconds of day of a date (midnight) or date-time.
std::optional<std::pair<int64_t, int64_t>> day_and_nanos(const Value& v) {
  if (const Date* d = v.get_if<Date>()) return std::pair<int64_t, int64_t>{d->to_days(), 0};
  if (const DateTime* dt = v.get_if<DateTime>())
    return std::pair<int64_t, int64_t>{
        dt->date.to_days(), static_cast<int64_t>(dt->seconds_of_day()) * 1'000'000'000 + dt->nanosecond};
  return std::nullopt;
}

// Whole days of a - b, truncated toward zero.
Value date_diff(const Value& a, const Value& b) {
  auto x = day_and_nanos(a), y = day_and_nanos(b);
  if (!x || !y) return Value();
  int64_t days = x->first - y->first;
  int64_t nanos = x->second - y->second;  // less than one day in magnitude
  if (days > 0 && nanos < 0) --days;
  if (days < 0 && nanos > 0) ++days;
  return Value(days);
}

bool comparison_holds(CompareOp op, std::partial_ordering o) {
  switch (op) {
    case CompareOp::Eq:
      return o == 0;
    case CompareOp::NotEq:
      return o != 0;
    case CompareOp::Lt:
      return o < 0;
    case CompareOp::Gt:
      return o > 0;
    case CompareOp::LtEq:
      return o <= 0;
    case CompareOp::GtEq:
      return o >= 0;
    default:
      return false;
  }
}

bool is_ordering_op(CompareOp op) {
  return op == CompareOp::Eq || op == CompareOp::NotEq || op == CompareOp::Lt || op == CompareOp::Gt ||
         op == CompareOp::LtEq || op == CompareOp::GtEq;
}

// Conditions hold, fail, or are unknown because a NULL took part. WHERE keeps a row only when its condition
// holds; NOT of unknown stays unknown, so NOT (x IN (1, NULL)) keeps no row that is not 1.
enum class Truth { False, True, Unknown };

Truth truth_of(const WhereClause& w, const Row& row, EvalContext& ctx);

Truth negate_truth(Truth t) {
  return t == Truth::Unknown ? t : t == Truth::True ? Truth::False : Truth::True;
}

Truth truth(bool b) {
  return b ? Truth::True : Truth::False;
}

// A value's membership in a list field (one item equal to it) or, for a plain value, equality.
Truth member_of(const Value& needle, const Value& haystack) {
  if (needle.is_null() || haystack.is_null()) return Truth::Unknown;
  if (const List* items = haystack.get_if<List>()) {
    for (const auto& item : *items)
      if (eq_match(needle, SqlValue{item})) return Truth::True;
    return Truth::False;
  }
  return truth(partial_cmp(needle, haystack) == 0);
}

bool is_membership(const Comparison& c) {
  return (c.op == CompareOp::In || c.op == CompareOp::NotIn) && c.right_expr &&
         !c.right_expr->get_if<Expr::Subquery>();
}

// x IN (a, b, ...) is x = a OR x = b OR ...: true on a match, unknown without one when x or an item is NULL;
// an empty list (a subquery without rows) holds for nothing.
Truth in_list_truth(const Value& left, const SqlValue::List& items, EvalContext& ctx) {
  if (items.empty()) return Truth::False;  // nothing to be equal to, NULL included
  if (left.is_null()) return Truth::Unknown;
  if (InSet* set = ctx.in_set(items)) {
    if (set->contains(left)) return Truth::True;
    return set->has_null() ? Truth::Unknown : Truth::False;
  }
  bool null_item = false;
  for (const auto& item : items) {
    if (item.is_null()) null_item = true;
    if (in_item_matches(left, item)) return Truth::True;
  }
  return null_item ? Truth::Unknown : Truth::False;
}

// The left side of a comparison: its expression, or for a comparison built from a column name alone (the
// where-dict filter of load), that exact key. Points into the row where it can, else into `scratch`.
const Value* left_operand(const Comparison& c, const Row& row, EvalContext& ctx, Value& scratch) {
  if (!c.left_expr) return ctx.cell(row, c.column);
  if (const auto* col = c.left_expr->get_if<Expr::Column>()) return read_column(row, col->name, ctx);
  scratch = evaluate_expr(*c.left_expr, row, ctx);
  return &scratch;
}

Truth comparison_truth(const Comparison& c, const Row& row, EvalContext& ctx) {
  switch (c.op) {
    case CompareOp::Not:
      return negate_truth(truth_of(**c.negated, row, ctx));
    case CompareOp::Exists: {
      const int64_t* found = c.value ? c.value->get_if<int64_t>() : nullptr;
      return truth(found && *found);
    }
    default:
      break;
  }
  Value scratch;
  const Value* left = left_operand(c, row, ctx, scratch);
  bool left_null = !left || left->is_null();
  if (c.op == CompareOp::IsNull) return truth(left_null);
  if (c.op == CompareOp::IsNotNull) return truth(!left_null);
  if (is_membership(c)) {
    Truth t = member_of(left ? *left : Value(), evaluate_expr(*c.right_expr, row, ctx));
    return c.op == CompareOp::NotIn ? negate_truth(t) : t;
  }
  if (c.op == CompareOp::In || c.op == CompareOp::NotIn) {
    const SqlValue::List* items = c.value ? c.value->get_if<SqlValue::List>() : nullptr;
    Truth t = items                ? in_list_truth(left ? *left : Value(), *items, ctx)
              : c.value && !left_null ? truth(in_item_matches(*left, *c.value))
                                     : Truth::Unknown;
    return c.op == CompareOp::NotIn ? negate_truth(t) : t;
  }
  if (left_null) return Truth::Unknown;
  if (c.right_expr && is_ordering_op(c.op)) {
    // Text against a text literal, as below but without copying the literal into a value for every row.
    if (const auto* lit = c.right_expr->get_if<Expr::Literal>())
      if (const std::string* s = lit->value.get_if<std::string>())
        if (const std::string* l = left->get_if<std::string>())
          return truth(comparison_holds(c.op, *l <=> *s));
    Value right = evaluate_expr(*c.right_expr, row, ctx);
    if (right.is_null()) return Truth::Unknown;
    return truth(comparison_holds(c.op, partial_cmp(*left, right)));
  }
  if (!c.value || c.value->is_null()) return Truth::Unknown;
  const SqlValue& s = *c.value;
  switch (c.op) {
    case CompareOp::Eq:
      return truth(eq_match(*left, s));
    case CompareOp::NotEq:
      return truth(!eq_match(*left, s));
    case CompareOp::Like:
      return truth(like_match(*left, s, ctx));
    case CompareOp::NotLike:
      return truth(!like_match(*left, s, ctx));
    default:
      return truth(comparison_holds(c.op, compare_values(*left, s)));
  }
}

Truth truth_of(const WhereClause& w, const Row& row, EvalContext& ctx) {
  if (const BoolOp* b = w.get_if<BoolOp>()) {
    Truth left = truth_of(*b->left, row, ctx);
    if (b->op == LogicalOp::And) {
      if (left == Truth::False) return left;
      Truth right = truth_of(*b->right, row, ctx);
      if (right == Truth::False) return right;
      return left == Truth::True && right == Truth::True ? Truth::True : Truth::Unknown;
    }
    if (left == Truth::True) return left;
    Truth right = truth_of(*b->right, row, ctx);
    if (right == Truth::True) return right;
    return left == Truth::False && right == Truth::False ? Truth::False : Truth::Unknown;
  }
  return comparison_truth(*w.get_if<Comparison>(), row, ctx);
}

}  // namespace

Value sql_literal_value(const SqlValue& literal) {
  if (const std::string* s = literal.get_if<std::string>()) return Value(*s);
  if (const int64_t* i = literal.get_if<int64_t>()) return Value(*i);
  if (const double* f = literal.get_if<double>()) return Value(*f);
  if (const bool* b = literal.get_if<bool>()) return Value(*b);
  return Value();
}

namespace {

// read_column past the exact key.
const Value* dotted_column(const Row& row, const std::string& name) {
  static const Value NULL_VALUE;
  for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
    const Value* prefix = row.get(std::string_view(name).substr(0, dot));
    if (!prefix) continue;
    const Dict* dict = prefix->get_if<Dict>();
    if (!dict) continue;
    const Value* inner = dict->get(std::string_view(name).substr(dot + 1));
    return inner ? inner : &NULL_VALUE;
  }
  return nullptr;
}

}  // namespace

const Value* read_column(const Row& row, const std::string& name) {
  if (const Value* v = row.get(name)) return v;
  return dotted_column(row, name);
}

const Value* read_column(const Row& row, const std::string& name, EvalContext& ctx) {
  if (const Value* v = ctx.cell(row, name)) return v;
  return dotted_column(row, name);
}

Value coerce_sql_to_value(const SqlValue& literal, Value::Kind target) {
  if (const std::string* s = literal.get_if<std::string>()) {
    switch (target) {
      case Value::Kind::Int:
        if (auto i = parse_i64(*s)) return Value(*i);
        break;
      case Value::Kind::Float:
        if (auto f = parse_f64(*s)) return Value(*f);
        break;
      case Value::Kind::Date:
        if (auto d = parse_date(*s)) return Value(*d);
        break;
      case Value::Kind::DateTime:
        if (auto dt = parse_datetime(*s)) return Value(*dt);
        break;
      default:
        break;
    }
    return Value(*s);
  }
  if (const int64_t* i = literal.get_if<int64_t>())
    return target == Value::Kind::Float ? Value(static_cast<double>(*i)) : Value(*i);
  if (const double* f = literal.get_if<double>()) return Value(*f);
  if (const bool* b = literal.get_if<bool>()) return Value(*b);
  return Value();
}

std::partial_ordering compare_values(const Value& row_value, const SqlValue& literal) {
  // Text against text, as below but without copying the literal into a value.
  if (const std::string* s = literal.get_if<std::string>())
    if (const std::string* r = row_value.get_if<std::string>()) return *r <=> *s;
  return partial_cmp(row_value, coerce_sql_to_value(literal, row_value.kind()));
}

bool eq_match(const Value& row_value, const SqlValue& literal) {
  if (const List* items = row_value.get_if<List>()) {
    if (const std::string* s = literal.get_if<std::string>()) {
      for (const auto& item : *items)
        if (item == *s) return true;
      return false;
    }
  }
  if (const std::string* s = literal.get_if<std::string>())
    if (const std::string* r = row_value.get_if<std::string>()) return *r == *s;  // as below, uncopied
  Value coerced = coerce_sql_to_value(literal, row_value.kind());
  return coerced.kind() == row_value.kind() && coerced == row_value;
}

bool in_item_matches(const Value& value, const SqlValue& item) {
  if (eq_match(value, item)) return true;
  if (value.get_if<List>() || item.is_null()) return false;  // a list is a member test, not a text
  return partial_cmp(value, sql_literal_value(item)) == 0;
}

bool like_match(const Value& row_value, const SqlValue& pattern, EvalContext& ctx) {
  const std::string* p = pattern.get_if<std::string>();
  if (!p) return false;
  LikePattern* re = ctx.like_pattern(*p);
  if (!re) return false;
  if (const List* items = row_value.get_if<List>()) {
    for (const auto& item : *items)
      if (re->matches(item)) return true;
    return false;
  }
  if (const std::string* s = row_value.get_if<std::string>()) return re->matches(*s);
  return re->matches(row_value.to_display_string());
}

bool like_match_by_regex(std::string_view text, const std::string& pattern) {
  std::unique_ptr<LikePattern> re = LikePattern::compile(pattern);
  return re && re->matches_by_regex(text);
}

bool like_match(const Value& row_value, const SqlValue& pattern) {
  EvalContext ctx;
  return like_match(row_value, pattern, ctx);
}

bool evaluate_comparison(const Comparison& c, const Row& row, EvalContext& ctx) {
  return comparison_truth(c, row, ctx) == Truth::True;
}

bool evaluate(const WhereClause& where, const Row& row, EvalContext& ctx) {
  return truth_of(where, row, ctx) == Truth::True;
}

bool evaluate(const WhereClause& where, const Row& row) {
  EvalContext ctx;
  return evaluate(where, row, ctx);
}

std::string window_key(const Expr& window) {
  return fmt::format("\x01window {}", static_cast<const void*>(&window));
}

Value negate(const Value& v) {
  if (const int64_t* i = v.get_if<int64_t>())
    return Value(static_cast<int64_t>(0ULL - static_cast<uint64_t>(*i)));
  if (const double* f = v.get_if<double>()) return Value(-*f);
  return Value();
}

Value apply_arith(ArithOp op, const Value& left, const Value& right) {
  if (left.is_null() || right.is_null()) return Value();
  const int64_t* li = left.get_if<int64_t>();
  const int64_t* ri = right.get_if<int64_t>();
  if (li && ri) {
    uint64_t a = static_cast<uint64_t>(*li), b = static_cast<uint64_t>(*ri);
    switch (op) {
      case ArithOp::Add:
        return Value(static_cast<int64_t>(a + b));
      case ArithOp::Sub:
        return Value(static_cast<int64_t>(a - b));
      case ArithOp::Mul:
        return Value(static_cast<int64_t>(a * b));
      case ArithOp::Div:
        if (*ri == 0) return Value();
        if (*li == std::numeric_limits<int64_t>::min() && *ri == -1) return Value(*li);  // wraps
        return Value(*li / *ri);
      case ArithOp::Mod:
        if (*ri == 0) return Value();
        if (*ri == -1) return Value(int64_t{0});
        return Value(*li % *ri);
    }
  }
  auto as_double = [](const Value& v) -> std::optional<double> {
    if (const int64_t* i = v.get_if<int64_t>()) return static_cast<double>(*i);
    if (const double* f = v.get_if<double>()) return *f;
    return std::nullopt;
  };
  auto a = as_double(left), b = as_double(right);
  if (!a || !b) return Value();
  switch (op) {
    case ArithOp::Add:
      return Value(*a + *b);
    case ArithOp::Sub:
      return Value(*a - *b);
    case ArithOp::Mul:
      return Value(*a * *b);
    case ArithOp::Div:
      return *b == 0.0 ? Value() : Value(*a / *b);
    case ArithOp::Mod:
      return *b == 0.0 ? Value() : Value(std::fmod(*a, *b));
  }
  return Value();
}

Value evaluate_expr(const Expr& expr, const Row& row, EvalContext& ctx) {
  struct Visitor {
    const Expr& self;
    const Row& row;
    EvalContext& ctx;
    Value operator()(const Expr::Literal& l) const { return sql_literal_value(l.value); }
    Value operator()(const Expr::Column& c) const {
      const Value* v = read_column(row, c.name, ctx);
      return v ? *v : Value();
    }
    Value operator()(const Expr::BinaryOp& b) const {
      Value left = evaluate_expr(*b.left, row, ctx);
      Value right = evaluate_expr(*b.right, row, ctx);
      return apply_arith(b.op, left, right);
    }
    Value operator()(const Expr::UnaryMinus& u) const { return negate(evaluate_expr(*u.operand, row, ctx)); }
    Value operator()(const Expr::Case& c) const {
      for (const auto& when : c.whens)
        if (evaluate(*when.condition, row, ctx)) return evaluate_expr(*when.result, row, ctx);
      return c.else_expr ? evaluate_expr(**c.else_expr, row, ctx) : Value();
    }
    Value operator()(const Expr::DateAdd& d) const {
      Value date = evaluate_expr(*d.date, row, ctx);
      return date_add(date, evaluate_expr(*d.days, row, ctx));
    }
    Value operator()(const Expr::DateDiff& d) const {
      Value left = evaluate_expr(*d.left, row, ctx);
      return date_diff(left, evaluate_expr(*d.right, row, ctx));
    }
    Value operator()(const Expr::CurrentDate&) const { return Value(now_local().date); }
    Value operator()(const Expr::CurrentTimestamp&) const { return Value(now_local()); }
    Value operator()(const Expr::Aggregate& a) const {
      std::string name = std::string(agg_func_name(a.func)) + "(" + a.arg + ")";
      const Value* v = row.get(name);
      return v ? *v : Value();
    }
    Value operator()(const Expr::Subquery&) const { return Value(); }
    Value operator()(const Expr::Function& f) const {
      std::vector<Value> args;
      args.reserve(f.args.size());
      for (const auto& a : f.args) args.push_back(evaluate_expr(a, row, ctx));
      return apply_function(f.name, args);
    }
    // Window results are stored under the node's key while the query runs; a window written again (in ORDER
    // BY) finds the list item it repeats under that item's display text.
    Value operator()(const Expr::WindowFunction&) const {
      const Value* v = row.get(window_key(self));
      if (!v) v = row.get(display_name(self));
      return v ? *v : Value();
    }
  };
  return std::visit(Visitor{expr, row, ctx}, expr.node);
}

Value evaluate_expr(const Expr& expr, const Row& row) {
  EvalContext ctx;
  return evaluate_expr(expr, row, ctx);
}

}  // namespace vesk
