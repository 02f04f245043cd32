#include "vesk/query/functions.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

#include "vesk/util/text.hpp"

namespace vesk {

namespace {

std::optional<int64_t> as_int(const Value& v) {
  if (const int64_t* i = v.get_if<int64_t>()) return *i;
  if (const double* f = v.get_if<double>()) {
    if (std::isnan(*f)) return std::nullopt;
    if (*f >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (*f <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(*f);
  }
  return std::nullopt;
}

// Text functions read any value by its display text, as a string column would show it: a string in place,
// another value's text made in `scratch`.
std::string_view text_of(const Value& v, std::string& scratch) {
  if (const std::string* s = v.get_if<std::string>()) return *s;
  scratch = v.to_display_string();
  return scratch;
}

// The characters (code points; an invalid byte counts as one) of a text.
int64_t char_count(std::string_view s) {
  int64_t n = 0;
  for (size_t pos = 0; pos < s.size(); ++n) decode_utf8(s, pos);
  return n;
}

// The byte offset of character `k` (at most the number of characters).
size_t char_offset(std::string_view s, int64_t k) {
  size_t pos = 0;
  for (; k > 0 && pos < s.size(); --k) decode_utf8(s, pos);
  return pos;
}

// SUBSTR with 1-based positions: a negative start counts from the end, a negative length takes the
// characters before the start.
Value substr(std::string_view s, int64_t start, std::optional<int64_t> length) {
  int64_t n = char_count(s);
  constexpr int64_t BIG = int64_t{1} << 40;
  int64_t p1 = std::clamp<int64_t>(start, -BIG, BIG);
  int64_t p2 = length ? std::clamp<int64_t>(*length, -BIG, BIG) : BIG;
  bool back = p2 < 0;
  if (back) p2 = -p2;
  if (p1 < 0) {
    p1 += n;
    if (p1 < 0) {
      p2 += p1;
      if (p2 < 0) p2 = 0;
      p1 = 0;
    }
  } else if (p1 > 0) {
    --p1;
  } else if (p2 > 0) {
    --p2;
  }
  if (back) {
    p1 -= p2;
    if (p1 < 0) {
      p2 += p1;
      p1 = 0;
    }
  }
  int64_t from = std::min(p1, n), to = std::min(p1 + p2, n);
  if (to <= from) return Value(std::string());
  size_t first = char_offset(s, from);
  size_t last = first + char_offset(s.substr(first), to - from);
  return Value(std::string(s.substr(first, last - first)));
}

// Trims the characters of `set` (code points) from the chosen ends.
std::string_view trim_chars(std::string_view s, std::string_view set, bool left, bool right) {
  if (std::all_of(set.begin(), set.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // An ASCII byte is a character of its own, never part of another one's bytes.
    size_t first = left ? s.find_first_not_of(set) : 0;
    if (first == std::string_view::npos) return {};
    size_t last = right ? s.find_last_not_of(set) + 1 : s.size();
    return s.substr(first, last - first);
  }
  std::vector<size_t> starts, set_starts;
  for (size_t pos = 0; pos < s.size(); decode_utf8(s, pos)) starts.push_back(pos);
  starts.push_back(s.size());
  for (size_t pos = 0; pos < set.size(); decode_utf8(set, pos)) set_starts.push_back(pos);
  set_starts.push_back(set.size());
  auto in_set = [&](size_t i) {
    std::string_view c = s.substr(starts[i], starts[i + 1] - starts[i]);
    for (size_t k = 0; k + 1 < set_starts.size(); ++k)
      if (set.substr(set_starts[k], set_starts[k + 1] - set_starts[k]) == c) return true;
    return false;
  };
  size_t first = 0, last = starts.size() - 1;
  if (left)
    while (first < last && in_set(first)) ++first;
  if (right)
    while (last > first && in_set(last - 1)) --last;
  return s.substr(starts[first], starts[last] - starts[first]);
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t pos = 0;
  for (size_t hit = s.find(from); hit != std::string_view::npos; hit = s.find(from, pos)) {
    out.append(s, pos, hit - pos).append(to);
    pos = hit + from.size();
  }
  return out.append(s, pos);
}

// Halves round away from zero without digits; with digits, the shortest decimal text of that many places
// (the exact binary value decides).
double round_to(double x, int64_t digits) {
  if (!std::isfinite(x)) return x;
  if (digits <= 0) return x < 0 ? -std::floor(-x + 0.5) : std::floor(x + 0.5);
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(std::min<int64_t>(digits, 30)), x);
  return std::strtod(buf, nullptr);
}

}  // namespace

Value apply_function(std::string_view name, const std::vector<Value>& args) {
  if (name == "COALESCE" || name == "IFNULL") {
    for (const auto& a : args)
      if (!a.is_null()) return a;
    return Value();
  }
  if (name == "NULLIF") return partial_cmp(args[0], args[1]) == 0 ? Value() : args[0];
  for (const auto& a : args)
    if (a.is_null()) return Value();
  const Value& x = args[0];
  std::string scratch, scratch1, scratch2;
  if (name == "LOWER") return Value(to_lower(text_of(x, scratch)));
  if (name == "UPPER") return Value(to_upper(text_of(x, scratch)));
  if (name == "LENGTH") {
    if (const List* items = x.get_if<List>()) return Value(static_cast<int64_t>(items->size()));
    return Value(char_count(text_of(x, scratch)));
  }
  if (name == "TRIM" || name == "LTRIM" || name == "RTRIM") {
    std::string_view set = args.size() > 1 ? text_of(args[1], scratch1) : std::string_view(" ");
    return Value(std::string(trim_chars(text_of(x, scratch), set, name != "RTRIM", name != "LTRIM")));
  }
  if (name == "REPLACE")
    return Value(replace_all(text_of(x, scratch), text_of(args[1], scratch1), text_of(args[2], scratch2)));
  if (name == "SUBSTR") {
    auto start = as_int(args[1]);
    std::optional<int64_t> length;
    if (args.size() > 2) {
      length = as_int(args[2]);
      if (!length) return Value();
    }
    if (!start) return Value();
    return substr(text_of(x, scratch), *start, length);
  }
  if (name == "ABS") {
    if (const int64_t* i = x.get_if<int64_t>())
      return *i == std::numeric_limits<int64_t>::min() ? Value() : Value(*i < 0 ? -*i : *i);
    if (const double* f = x.get_if<double>()) return Value(std::fabs(*f));
    return Value();
  }
  if (name == "ROUND") {
    std::optional<int64_t> digits = args.size() > 1 ? as_int(args[1]) : std::optional<int64_t>(0);
    if (!digits) return Value();
    if (const int64_t* i = x.get_if<int64_t>()) return Value(static_cast<double>(*i));
    if (const double* f = x.get_if<double>()) return Value(round_to(*f, *digits));
    return Value();
  }
  return Value();
}

}  // namespace vesk
