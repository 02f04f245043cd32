#include "vesk/format/yaml.hpp"

#include <yaml.h>

#include <fmt/format.h>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include "vesk/util/datetime.hpp"
#include "vesk/util/number.hpp"
#include "vesk/util/text.hpp"

namespace vesk {

namespace {

// Deep enough for any real frontmatter, shallow enough that recursion over the tree is safe.
constexpr size_t MAX_DEPTH = MAX_NESTING_DEPTH;
// Bounds the nodes of one document, those an alias expands into included; both readers count alike.
constexpr size_t MAX_NODES = MAX_YAML_NODES;

YamlError too_many_nodes(bool by_alias) {
  return YamlError(by_alias
                       ? fmt::format("document too large: aliases expand it to more than {} nodes", MAX_NODES)
                       : fmt::format("document too large: more than {} nodes", MAX_NODES));
}

// A hash agreeing with operator==: equal nodes hash alike (both zeros alike), over the whole subtree.
size_t node_hash(const YamlNode& n) {
  size_t h = std::hash<int>{}(static_cast<int>(n.kind));
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  switch (n.kind) {
    case YamlNode::Kind::Null:
      break;
    case YamlNode::Kind::Bool:
      mix(n.boolean);
      break;
    case YamlNode::Kind::Int:
      mix(n.negative ? static_cast<size_t>(n.int_value) : static_cast<size_t>(n.uint_value));
      break;
    case YamlNode::Kind::Float:
      mix(n.float_value == 0.0 ? 0 : std::hash<double>{}(n.float_value));
      break;
    case YamlNode::Kind::String:
    case YamlNode::Kind::Tagged:
      mix(std::hash<std::string>{}(n.text));
      break;
    default:
      break;
  }
  for (const auto& k : n.keys) mix(node_hash(k));
  for (const auto& c : n.children) mix(node_hash(c));
  return h;
}

// Finds repeated mapping keys in time linear in the number of keys: a short mapping is scanned, a long
// one indexed by hash (a frontmatter may hold tens of thousands of keys).
class KeyIndex {
 public:
  // The position of an earlier key equal to `keys[i]`, or none (and `keys[i]` is remembered).
  std::optional<size_t> find_or_add(const std::vector<YamlNode>& keys, size_t i) {
    if (i < SCAN_LIMIT) {
      // Equal nodes have equal kinds and texts (a string's, a tag's, or none): most pairs differ there.
      for (size_t j = 0; j < i; ++j)
        if (keys[j].kind == keys[i].kind && keys[j].text == keys[i].text && keys[j] == keys[i]) return j;
      return std::nullopt;
    }
    if (!indexed_) {
      for (size_t j = 0; j < i; ++j) index_.emplace(node_hash(keys[j]), j);
      indexed_ = true;
    }
    size_t h = node_hash(keys[i]);
    auto [lo, hi] = index_.equal_range(h);
    for (auto it = lo; it != hi; ++it)
      if (keys[it->second] == keys[i]) return it->second;
    index_.emplace(h, i);
    return std::nullopt;
  }

 private:
  static constexpr size_t SCAN_LIMIT = 16;
  std::unordered_multimap<size_t, size_t> index_;
  bool indexed_ = false;
};

// Appends an entry to a mapping under construction: a repeated key keeps its first position and takes the
// later value.
void add_entry(YamlNode& mapping, KeyIndex& index, YamlNode key, YamlNode value) {
  mapping.keys.push_back(std::move(key));
  if (auto earlier = index.find_or_add(mapping.keys, mapping.keys.size() - 1)) {
    mapping.keys.pop_back();
    mapping.children[*earlier] = std::move(value);
    return;
  }
  mapping.children.push_back(std::move(value));
}

constexpr std::string_view TAG_PREFIX = "tag:yaml.org,2002:";

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool is_dec(char c) {
  return c >= '0' && c <= '9';
}
bool is_oct(char c) {
  return c >= '0' && c <= '7';
}
bool is_hex(char c) {
  return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool resolves_null(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> resolve_bool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_float_syntax(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_dec(s[i])) ++i, ++int_digits;
  bool dot = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    while (i < s.size() && is_dec(s[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && !(dot && frac_digits > 0)) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_dec(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

void set_unsigned(YamlNode& n, uint64_t v) {
  n.kind = YamlNode::Kind::Int;
  n.negative = false;
  n.uint_value = v;
  n.int_value = v <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(v) : 0;
}

// The correctly rounded value of decimal float text (an optional sign, digits, point, exponent).
double decimal_value(std::string_view s) {
  std::string_view body = s;
  bool neg = !body.empty() && body[0] == '-';
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  // Overflow and underflow are left to strtod, which saturates and rounds to zero as callers expect.
  if (r.ec != std::errc() || r.ptr != body.data() + body.size())
    return std::strtod(std::string(s).c_str(), nullptr);
  return neg ? -v : v;
}

void set_float(YamlNode& n, double v) {
  n.kind = YamlNode::Kind::Float;
  n.float_value = v;
}

// Resolves an integer text; numbers beyond 64 bits become floats.
bool resolve_int(std::string_view s, YamlNode& n) {
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    std::string_view body = s.substr(2);
    int base = s[1] == 'o' ? 8 : 16;
    if (!all_of(body, base == 8 ? is_oct : is_hex)) return false;
    uint64_t v = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), v, base);
    if (r.ec != std::errc()) {
      double d = 0;
      for (char c : body) d = d * base + (is_dec(c) ? c - '0' : (c | 0x20) - 'a' + 10);
      set_float(n, d);
      return true;
    }
    set_unsigned(n, v);
    return true;
  }
  bool neg = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!all_of(digits, is_dec)) return false;
  uint64_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec != std::errc() || (neg && v > static_cast<uint64_t>(INT64_MAX) + 1)) {
    set_float(n, std::strtod(std::string(s).c_str(), nullptr));
    return true;
  }
  if (neg && v != 0) {
    n.kind = YamlNode::Kind::Int;
    n.negative = true;
    n.int_value = v == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(v);
  } else {
    set_unsigned(n, v);
  }
  return true;
}

bool resolve_float(std::string_view s, YamlNode& n) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    set_float(n, neg ? -HUGE_VAL : HUGE_VAL);
    return true;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    set_float(n, std::nan(""));
    return true;
  }
  if (!is_float_syntax(s)) return false;
  set_float(n, decimal_value(s));
  return true;
}

// A set of ASCII characters, for tests made once per character of a scalar.
class CharSet {
 public:
  constexpr explicit CharSet(std::string_view chars) {
    for (char c : chars) bits_[static_cast<unsigned char>(c)] = true;
  }
  constexpr bool operator()(char c) const { return bits_[static_cast<unsigned char>(c)]; }

 private:
  bool bits_[256] = {};
};

// Null, booleans and numbers all open with one of these; any other text is a string.
constexpr CharSet NON_STRING_START("0123456789+-.~nNtTfF");

// Resolves a plain scalar into `n`, a node still null.
void resolve_plain_into(std::string_view s, YamlNode& n) {
  if (s.empty() || NON_STRING_START(s[0])) {
    if (resolves_null(s)) return;
    if (auto b = resolve_bool(s)) {
      n.kind = YamlNode::Kind::Bool;
      n.boolean = *b;
      return;
    }
    if (resolve_int(s, n) || resolve_float(s, n)) return;
  }
  n.kind = YamlNode::Kind::String;
  n.text.assign(s);
  n.plain = true;
}

YamlNode resolve_plain(std::string_view s) {
  YamlNode n;
  resolve_plain_into(s, n);
  return n;
}

class TreeBuilder {
 public:
  explicit TreeBuilder(std::string_view text) {
    yaml_parser_initialize(&parser_);
    // libyaml rejects a null input pointer, which an empty view may carry.
    const char* data = text.empty() ? "" : text.data();
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(data), text.size());
  }
  ~TreeBuilder() { yaml_parser_delete(&parser_); }
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;

  YamlNode build() {
    expect(next(), YAML_STREAM_START_EVENT);
    Event start = next();
    if (start.e.type == YAML_STREAM_END_EVENT) return YamlNode::null();
    expect(start, YAML_DOCUMENT_START_EVENT);
    YamlNode root = node(next(), 0);
    expect(next(), YAML_DOCUMENT_END_EVENT);
    if (next().e.type != YAML_STREAM_END_EVENT) throw YamlError("more than one document in the stream");
    return root;
  }

 private:
  struct Event {
    yaml_event_t e;
    Event() = default;
    Event(const Event&) = delete;
    Event(Event&& o) noexcept : e(o.e) { o.e.type = YAML_NO_EVENT; }
    ~Event() { yaml_event_delete(&e); }
  };

  Event next() {
    Event ev;
    if (!yaml_parser_parse(&parser_, &ev.e)) {
      ev.e.type = YAML_NO_EVENT;
      std::string problem = parser_.problem ? parser_.problem : "invalid YAML";
      if (parser_.context) problem = fmt::format("{} {}", parser_.context, problem);
      throw YamlError(fmt::format("{} at line {} column {}", problem, parser_.problem_mark.line + 1,
                                  parser_.problem_mark.column + 1));
    }
    return ev;
  }

  static void expect(const Event& ev, yaml_event_type_t type) {
    if (ev.e.type != type) throw YamlError("unexpected YAML event");
  }

  void count(size_t n = 1, bool by_alias = false) {
    nodes_ += n;
    if (nodes_ > MAX_NODES) throw too_many_nodes(by_alias);
  }

  static size_t tree_size(const YamlNode& n) {
    size_t total = 1;
    for (const auto& c : n.children) total += tree_size(c);
    for (const auto& k : n.keys) total += tree_size(k);
    return total;
  }

  void remember(const yaml_char_t* anchor, const YamlNode& n) {
    if (anchor) anchors_[reinterpret_cast<const char*>(anchor)] = n;
  }

  // Applies an explicit tag: the core tags coerce, the non-specific "!" keeps a scalar a string, any
  // other tag wraps the node.
  static YamlNode apply_tag(const yaml_char_t* raw_tag, YamlNode n, const std::string* scalar) {
    if (!raw_tag) return n;
    std::string tag(reinterpret_cast<const char*>(raw_tag));
    if (tag == "!") return scalar ? YamlNode::string(*scalar) : n;
    if (tag.starts_with(TAG_PREFIX)) {
      std::string_view t = std::string_view(tag).substr(TAG_PREFIX.size());
      if (scalar) {
        if (t == "str") return YamlNode::string(*scalar);
        if (t == "null" && resolves_null(*scalar)) return YamlNode::null();
        if (t == "bool") {
          if (auto b = resolve_bool(*scalar)) return YamlNode::boolean_node(*b);
        }
        YamlNode num;
        if (t == "int" && resolve_int(*scalar, num)) return num;
        if (t == "float" && (resolve_float(*scalar, num) || resolve_int(*scalar, num))) {
          if (num.kind == YamlNode::Kind::Int) set_float(num, num.as_f64());
          return num;
        }
      } else if ((t == "seq" && n.is_sequence()) || (t == "map" && n.is_mapping())) {
        return n;
      }
    }
    YamlNode tagged;
    tagged.kind = YamlNode::Kind::Tagged;
    tagged.text = std::move(tag);
    tagged.children.push_back(std::move(n));
    return tagged;
  }

  YamlNode node(Event ev, size_t depth) {
    if (depth > MAX_DEPTH) throw YamlError(fmt::format("nesting deeper than {} levels", MAX_DEPTH));
    count();
    switch (ev.e.type) {
      case YAML_ALIAS_EVENT: {
        auto it = anchors_.find(reinterpret_cast<const char*>(ev.e.data.alias.anchor));
        if (it == anchors_.end()) throw YamlError("unknown anchor in alias");
        count(tree_size(it->second), true);
        return it->second;
      }
      case YAML_SCALAR_EVENT: {
        auto& s = ev.e.data.scalar;
        std::string value(reinterpret_cast<const char*>(s.value), s.length);
        // Untagged plain scalars resolve by the core schema; quoted ones are strings; tags decide the rest.
        YamlNode n =
            !s.tag && s.style == YAML_PLAIN_SCALAR_STYLE ? resolve_plain(value) : YamlNode::string(value);
        if (s.tag) n = apply_tag(s.tag, std::move(n), &value);
        remember(s.anchor, n);
        return n;
      }
      case YAML_SEQUENCE_START_EVENT: {
        YamlNode n = YamlNode::sequence();
        while (true) {
          Event item = next();
          if (item.e.type == YAML_SEQUENCE_END_EVENT) break;
          n.children.push_back(node(std::move(item), depth + 1));
        }
        if (!ev.e.data.sequence_start.implicit)
          n = apply_tag(ev.e.data.sequence_start.tag, std::move(n), nullptr);
        remember(ev.e.data.sequence_start.anchor, n);
        return n;
      }
      case YAML_MAPPING_START_EVENT: {
        YamlNode n = YamlNode::mapping();
        KeyIndex index;
        while (true) {
          Event k = next();
          if (k.e.type == YAML_MAPPING_END_EVENT) break;
          YamlNode key = node(std::move(k), depth + 1);
          YamlNode value = node(next(), depth + 1);
          add_entry(n, index, std::move(key), std::move(value));
        }
        if (!ev.e.data.mapping_start.implicit)
          n = apply_tag(ev.e.data.mapping_start.tag, std::move(n), nullptr);
        remember(ev.e.data.mapping_start.anchor, n);
        return n;
      }
      default:
        throw YamlError("unexpected YAML event");
    }
  }

  yaml_parser_t parser_;
  std::map<std::string, YamlNode> anchors_;
  size_t nodes_ = 0;
};

// The frontmatter most records carry, read without the event parser: a block mapping at the left margin
// whose values are single-line plain or quoted scalars, flow sequences of plain scalars, or block
// sequences of such scalars, with blank and comment lines anywhere. Anything else (tabs, CR, anchors,
// tags, block scalars, nesting, continuation lines, escapes, unusual characters, ...) declines, and the
// full parser reads the text instead; within the subset the tree is the one the full parser builds.
class SimpleReader {
 public:
  static std::optional<YamlNode> read(std::string_view text) {
    SimpleReader r;
    // Room for about one entry per line, up to a typical frontmatter's size.
    size_t guess = std::min<size_t>(text.size() / 12 + 1, 32);
    r.root_.keys.reserve(guess);
    r.root_.children.reserve(guess);
    // Each line is checked for its characters as it is found, so the text is read once.
    for (size_t start = 0;;) {
      size_t end = plain_line_end(text, start);
      if (end == NOT_PLAIN) return std::nullopt;
      if (!r.line(text.substr(start, end - start))) {
        // Too many nodes is an error only in a text the reader takes whole; any other it declines.
        if (r.too_many_ && plain_text(text.substr(end))) throw too_many_nodes(false);
        return std::nullopt;
      }
      if (end == text.size()) break;
      start = end + 1;
    }
    if (r.root_.keys.empty()) return YamlNode::null();
    // The event reader counts the same nodes: the mapping, each key and value, each sequence item.
    if (r.nodes_ > MAX_NODES) throw too_many_nodes(false);
    r.merge_repeated_keys();
    return std::move(r.root_);
  }

 private:
  // Longest key taken here; the full parser caps implicit keys at 1024 characters.
  static constexpr size_t MAX_KEY = 256;
  static constexpr uint64_t HIGH_BITS = 0x8080808080808080ULL;

  static constexpr size_t NOT_PLAIN = std::string_view::npos;

  // The end of the line that starts at `i` (its LF, or the end of the text), or NOT_PLAIN when a character
  // before it is not taken here. Only LF line ends, no tabs, and every character one that YAML takes as
  // printable and not a line break.
  static size_t plain_line_end(std::string_view s, size_t i) {
    while (i < s.size()) {
      // Eight printable ASCII bytes at a time: none below 0x20, none at or above 0x7F.
      while (i + 8 <= s.size()) {
        uint64_t x;
        std::memcpy(&x, s.data() + i, 8);
        if (((x - 0x2020202020202020ULL) | (x + 0x0101010101010101ULL) | x) & HIGH_BITS) break;
        i += 8;
      }
      if (i >= s.size()) break;
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c < 0x7F) {
        ++i;
        continue;
      }
      if (c < 0x80) return c == '\n' ? i : NOT_PLAIN;
      size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
      if (len == 0 || i + len > s.size()) return NOT_PLAIN;
      char32_t cp = c & (0x7F >> len);
      for (size_t k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return NOT_PLAIN;
        cp = (cp << 6) | (cc & 0x3F);
      }
      bool shortest = len == 2 || (len == 3 && cp >= 0x800) || (len == 4 && cp >= 0x10000 && cp <= 0x10FFFF);
      bool printable = (cp >= 0xA0 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
      if (!shortest || !printable || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return NOT_PLAIN;
      i += len;
    }
    return s.size();
  }

  static bool plain_text(std::string_view s) {
    for (size_t start = 0;;) {
      size_t end = plain_line_end(s, start);
      if (end == NOT_PLAIN) return false;
      if (end == s.size()) return true;
      start = end + 1;
    }
  }

  static constexpr CharSet INDICATOR{"-?:,[]{}#&*!|>'\"%@`"};
  // What a key taken here never holds.
  static constexpr CharSet KEY_STOP{",[]{}:#"};

  static bool is_indicator(char c) { return INDICATOR(c); }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  static std::string_view trim_spaces(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  }

  // A plain scalar may open with "-" only as a number's sign; other indicators never.
  static bool plain_start(std::string_view s) {
    if (s.empty()) return false;
    if (s[0] == '-') return s.size() > 1 && (is_digit(s[1]) || s[1] == '.');
    return !is_indicator(s[0]);
  }

  // What may follow a closing quote or bracket: nothing, or white space and a comment.
  static bool only_comment(std::string_view rest) {
    if (rest.empty()) return true;
    if (rest[0] != ' ') return false;
    rest = trim_spaces(rest);
    return rest.empty() || rest[0] == '#';
  }

  // A block-context plain scalar up to a " #" comment (cut with the spaces before it): one line, no ": "
  // and no final ":", which would make it a mapping. Read in one pass: a ": " before the comment is one
  // in the scalar or leaves it ending in ":".
  static bool plain(std::string_view s, YamlNode& out) {
    size_t end = s.size();
    for (size_t i = 0; i + 1 < s.size(); ++i) {
      if (s[i] == ' ' && s[i + 1] == '#') {
        end = i;
        break;
      }
      if (s[i] == ':' && s[i + 1] == ' ') return false;
    }
    s = trim_spaces(s.substr(0, end));
    if (!plain_start(s) || s.back() == ':') return false;
    resolve_plain_into(s, out);
    return true;
  }

  static bool quoted(std::string_view s, YamlNode& out) {
    char q = s[0];
    std::string value;
    size_t i = 1;
    while (true) {
      size_t close = s.find(q, i);
      if (close == std::string_view::npos) return false;
      value.append(s.substr(i, close - i));
      if (q == '\'' && close + 1 < s.size() && s[close + 1] == '\'') {
        value += '\'';
        i = close + 2;
        continue;
      }
      if (q == '"' && value.find('\\') != std::string::npos) return false;
      if (!only_comment(s.substr(close + 1))) return false;
      out.kind = YamlNode::Kind::String;
      out.text = std::move(value);
      return true;
    }
  }

  static bool flow_sequence(std::string_view s, YamlNode& out) {
    size_t close = s.find(']');
    if (close == std::string_view::npos || !only_comment(s.substr(close + 1))) return false;
    std::string_view inner = s.substr(1, close - 1);
    out = YamlNode::sequence();
    if (trim_spaces(inner).empty()) return true;
    while (true) {
      size_t comma = inner.find(',');
      std::string_view item = trim_spaces(inner.substr(0, comma));
      if (!plain_start(item) || item.find_first_of(",[]{}:#'\"") != std::string_view::npos) return false;
      resolve_plain_into(item, out.children.emplace_back());
      if (comma == std::string_view::npos) return true;
      inner.remove_prefix(comma + 1);
    }
  }

  // A value on the line of its key or of its "- " (already free of leading spaces), read into `out`.
  static bool scalar(std::string_view s, bool allow_flow, YamlNode& out) {
    if (s[0] == '"' || s[0] == '\'') return quoted(s, out);
    if (s[0] == '[') return allow_flow && flow_sequence(s, out);
    return plain(s, out);
  }

  static bool key_text(std::string_view k) {
    return !k.empty() && k.size() <= MAX_KEY && plain_start(k) && k[0] != '-' && k.back() != ' ' &&
           std::none_of(k.begin(), k.end(), KEY_STOP);
  }

  bool line(std::string_view l) {
    // A document marker at the start of a line ends or starts a document: the full parser's business.
    if (l.starts_with("...") || l.starts_with("---")) return false;
    std::string_view content = trim_spaces(l);
    if (content.empty() || content[0] == '#') return true;
    size_t indent = l.find_first_not_of(' ');
    if (open_ && content[0] == '-' && (content.size() == 1 || content[1] == ' ')) {
      if (!seq_indent_) seq_indent_ = indent;
      if (*seq_indent_ != indent) return false;
      YamlNode& seq = root_.children.back();
      seq.kind = YamlNode::Kind::Sequence;
      seq.children.emplace_back();
      ++nodes_;
      std::string_view item = trim_spaces(content.substr(1));
      return item.empty() || item[0] == '#' || scalar(item, false, seq.children.back());
    }
    if (indent != 0) return false;
    size_t colon = content.find(':');
    if (colon == std::string_view::npos || (colon + 1 < content.size() && content[colon + 1] != ' '))
      return false;
    std::string_view key = content.substr(0, colon);
    if (!key_text(key)) return false;
    resolve_plain_into(key, root_.keys.emplace_back());
    root_.children.emplace_back();
    nodes_ += 2;
    seq_indent_.reset();
    std::string_view rest = trim_spaces(content.substr(colon + 1));
    // A flow list's items count before they are built, as block items do.
    if (rest.starts_with('[')) {
      nodes_ += static_cast<size_t>(std::count(rest.begin(), rest.end(), ',')) + 1;
      if (nodes_ > MAX_NODES) {
        too_many_ = true;
        return false;
      }
    }
    // A key with nothing after it holds null, unless block sequence items follow.
    open_ = rest.empty() || rest[0] == '#';
    return open_ || scalar(rest, true, root_.children.back());
  }

  // A repeated key takes the later value in its first place, as the event parser's tree has it.
  void merge_repeated_keys() {
    KeyIndex seen;
    bool repeated = false;
    for (size_t i = 0; i < root_.keys.size() && !repeated; ++i)
      repeated = seen.find_or_add(root_.keys, i).has_value();
    if (!repeated) return;
    YamlNode merged = YamlNode::mapping();
    KeyIndex index;
    for (size_t k = 0; k < root_.keys.size(); ++k)
      add_entry(merged, index, std::move(root_.keys[k]), std::move(root_.children[k]));
    root_ = std::move(merged);
  }

  YamlNode root_ = YamlNode::mapping();
  // 1 for the mapping itself, as the event reader counts it.
  size_t nodes_ = 1;
  // The last key had nothing after it on its line.
  bool open_ = false;
  // A flow list took the nodes past MAX_NODES: the line was given up before its items were built.
  bool too_many_ = false;
  std::optional<size_t> seq_indent_;
};

// Whether a string must be quoted so that it reads back as the same string.
bool needs_quotes(const std::string& s) {
  YamlNode n = resolve_plain(s);
  return n.kind != YamlNode::Kind::String;
}

class Emitter {
 public:
  Emitter() {
    yaml_emitter_initialize(&em_);
    yaml_emitter_set_output(&em_, &Emitter::write, &out_);
    yaml_emitter_set_unicode(&em_, 1);
    yaml_emitter_set_width(&em_, -1);
    yaml_emitter_set_indent(&em_, 2);
  }
  ~Emitter() { yaml_emitter_delete(&em_); }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  std::string run(const YamlNode& root) {
    yaml_event_t ev;
    yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
    emit(ev);
    yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
    emit(ev);
    node(root);
    yaml_document_end_event_initialize(&ev, 1);
    emit(ev);
    yaml_stream_end_event_initialize(&ev);
    emit(ev);
    return std::move(out_);
  }

 private:
  static int write(void* data, unsigned char* buffer, size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
  }

  void emit(yaml_event_t& ev) {
    if (!yaml_emitter_emit(&em_, &ev)) throw YamlError(em_.problem ? em_.problem : "cannot emit YAML");
  }

  void scalar(const std::string& value, bool quote, const char* tag = nullptr) {
    yaml_event_t ev;
    auto style = quote ? YAML_DOUBLE_QUOTED_SCALAR_STYLE : YAML_ANY_SCALAR_STYLE;
    yaml_scalar_event_initialize(&ev, nullptr, reinterpret_cast<const yaml_char_t*>(tag),
                                 reinterpret_cast<const yaml_char_t*>(value.data()),
                                 static_cast<int>(value.size()), tag == nullptr, tag == nullptr, style);
    emit(ev);
  }

  void node(const YamlNode& n, const char* tag = nullptr) {
    yaml_event_t ev;
    switch (n.kind) {
      case YamlNode::Kind::Null:
        scalar("null", false, tag);
        break;
      case YamlNode::Kind::Bool:
        scalar(n.boolean ? "true" : "false", false, tag);
        break;
      case YamlNode::Kind::Int:
        scalar(n.negative ? std::to_string(n.int_value) : std::to_string(n.uint_value), false, tag);
        break;
      case YamlNode::Kind::Float:
        scalar(yaml_float_text(n.float_value), false, tag);
        break;
      case YamlNode::Kind::String:
        scalar(n.text, tag == nullptr && (needs_quotes(n.text) || (!n.plain && reads_as_timestamp(n.text))),
               tag);
        break;
      case YamlNode::Kind::Sequence:
        yaml_sequence_start_event_initialize(&ev, nullptr, reinterpret_cast<const yaml_char_t*>(tag),
                                             tag == nullptr, YAML_BLOCK_SEQUENCE_STYLE);
        emit(ev);
        for (const auto& c : n.children) node(c);
        yaml_sequence_end_event_initialize(&ev);
        emit(ev);
        break;
      case YamlNode::Kind::Mapping:
        yaml_mapping_start_event_initialize(&ev, nullptr, reinterpret_cast<const yaml_char_t*>(tag),
                                            tag == nullptr, YAML_BLOCK_MAPPING_STYLE);
        emit(ev);
        for (size_t i = 0; i < n.keys.size(); ++i) {
          node(n.keys[i]);
          node(n.children[i]);
        }
        yaml_mapping_end_event_initialize(&ev);
        emit(ev);
        break;
      case YamlNode::Kind::Tagged:
        node(n.children.at(0), n.text.c_str());
        break;
    }
  }

  yaml_emitter_t em_;
  std::string out_;
};

void render_into(std::string& out, const YamlNode& n) {
  switch (n.kind) {
    case YamlNode::Kind::Null:
      out += "null";
      break;
    case YamlNode::Kind::Bool:
      out += n.boolean ? "true" : "false";
      break;
    case YamlNode::Kind::Int:
      out += n.negative ? std::to_string(n.int_value) : std::to_string(n.uint_value);
      break;
    case YamlNode::Kind::Float:
      out += yaml_float_text(n.float_value);
      break;
    case YamlNode::Kind::String:
      out += n.text;
      break;
    case YamlNode::Kind::Sequence:
      out += '[';
      for (size_t i = 0; i < n.children.size(); ++i) {
        if (i) out += ", ";
        render_into(out, n.children[i]);
      }
      out += ']';
      break;
    case YamlNode::Kind::Mapping:
      out += '{';
      for (size_t i = 0; i < n.keys.size(); ++i) {
        if (i) out += ", ";
        render_into(out, n.keys[i]);
        out += ": ";
        render_into(out, n.children[i]);
      }
      out += '}';
      break;
    case YamlNode::Kind::Tagged:
      out += n.text;
      out += ' ';
      render_into(out, n.children.at(0));
      break;
  }
}

}  // namespace

YamlNode YamlNode::string(std::string s) {
  YamlNode n;
  n.kind = Kind::String;
  n.text = std::move(s);
  return n;
}

YamlNode YamlNode::boolean_node(bool b) {
  YamlNode n;
  n.kind = Kind::Bool;
  n.boolean = b;
  return n;
}

YamlNode YamlNode::integer(int64_t v) {
  YamlNode n;
  n.kind = Kind::Int;
  n.negative = v < 0;
  n.int_value = v;
  n.uint_value = v < 0 ? 0 : static_cast<uint64_t>(v);
  return n;
}

YamlNode YamlNode::mapping() {
  YamlNode n;
  n.kind = Kind::Mapping;
  return n;
}

YamlNode YamlNode::sequence() {
  YamlNode n;
  n.kind = Kind::Sequence;
  return n;
}

const YamlNode& YamlNode::untag() const {
  const YamlNode* n = this;
  while (n->kind == Kind::Tagged && !n->children.empty()) n = &n->children[0];
  return *n;
}

const std::string* YamlNode::as_string() const {
  const YamlNode& n = untag();
  return n.kind == Kind::String ? &n.text : nullptr;
}

const YamlNode* YamlNode::get(std::string_view key) const {
  const YamlNode& m = untag();
  if (m.kind != Kind::Mapping) return nullptr;
  for (size_t i = 0; i < m.keys.size(); ++i) {
    const YamlNode& k = m.keys[i];
    // A string key is compared as it is; only another kind is looked through for a tagged string.
    const std::string* text = k.kind == Kind::String ? &k.text : k.as_string();
    if (text && same_name(*text, key)) return &m.children[i];
  }
  return nullptr;
}

YamlNode* YamlNode::get_mut(std::string_view key) {
  return const_cast<YamlNode*>(static_cast<const YamlNode*>(this)->get(key));
}

void YamlNode::set(std::string_view key, YamlNode value) {
  if (YamlNode* existing = get_mut(key)) {
    *existing = std::move(value);
    return;
  }
  keys.push_back(YamlNode::string(std::string(key)));
  children.push_back(std::move(value));
}

bool YamlNode::remove(std::string_view key) {
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string* k = keys[i].as_string();
    if (k && *k == key) {
      // Swap-remove: the last entry moves into the freed position.
      if (i + 1 != keys.size()) {
        keys[i] = std::move(keys.back());
        children[i] = std::move(children.back());
      }
      keys.pop_back();
      children.pop_back();
      return true;
    }
  }
  return false;
}

void YamlNode::insert_entry(YamlNode key, YamlNode value) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) {
      children[i] = std::move(value);
      return;
    }
  }
  keys.push_back(std::move(key));
  children.push_back(std::move(value));
}

std::optional<int64_t> YamlNode::as_i64() const {
  if (kind != Kind::Int) return std::nullopt;
  if (negative) return int_value;
  if (uint_value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(uint_value);
}

double YamlNode::as_f64() const {
  if (kind == Kind::Float) return float_value;
  if (kind == Kind::Int) return negative ? static_cast<double>(int_value) : static_cast<double>(uint_value);
  return 0.0;
}

bool operator==(const YamlNode& a, const YamlNode& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case YamlNode::Kind::Null:
      return true;
    case YamlNode::Kind::Bool:
      return a.boolean == b.boolean;
    case YamlNode::Kind::Int:
      return a.negative == b.negative &&
             (a.negative ? a.int_value == b.int_value : a.uint_value == b.uint_value);
    case YamlNode::Kind::Float:
      return a.float_value == b.float_value;
    case YamlNode::Kind::String:
      return a.text == b.text;
    case YamlNode::Kind::Tagged:
      return a.text == b.text && a.children == b.children;
    case YamlNode::Kind::Sequence:
      return a.children == b.children;
    case YamlNode::Kind::Mapping:
      return a.keys == b.keys && a.children == b.children;
  }
  return false;
}

std::optional<YamlNode> read_simple_yaml(std::string_view text) {
  return SimpleReader::read(text);
}

YamlNode read_yaml_events(std::string_view text) {
  return TreeBuilder(text).build();
}

YamlNode read_yaml(std::string_view text) {
  if (auto simple = SimpleReader::read(text)) return std::move(*simple);
  return TreeBuilder(text).build();
}

bool reads_as_timestamp(std::string_view text) {
  return parse_date(text) || parse_datetime_field(text);
}

std::string write_yaml(const YamlNode& node) {
  return Emitter().run(node);
}

std::string render_yaml(const YamlNode& node) {
  std::string out;
  render_into(out, node);
  return out;
}

std::string yaml_float_text(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v < 0 ? "-.inf" : ".inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, static_cast<size_t>(res.ptr - buf));
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  return s;
}

}  // namespace vesk
