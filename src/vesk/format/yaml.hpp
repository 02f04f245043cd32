// The YAML of frontmatter and schema files: the node tree, the two readers (a fast path for plain
// frontmatter and the full event reader) with their shared limits, and the writer for schema rewrites.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// How deep values may nest, in a file or handed in from Python: deeper ones are refused with an error.
inline constexpr size_t MAX_NESTING_DEPTH = 256;
// The most nodes one document (or one value built by a caller) may hold; aliases count as expanded.
inline constexpr size_t MAX_YAML_NODES = 1'000'000;

// A YAML node as read from a frontmatter block: scalars resolved with the YAML 1.2 core schema.
struct YamlNode {
  enum class Kind { Null, Bool, Int, Float, String, Sequence, Mapping, Tagged };

  Kind kind = Kind::Null;
  bool boolean = false;
  // Integers keep their sign: a non-negative value lives in `uint_value`, a negative one in `int_value`.
  bool negative = false;
  uint64_t uint_value = 0;
  int64_t int_value = 0;
  double float_value = 0.0;
  std::string text;  // String: the text; Tagged: the tag
  // A String written plain (no quotes, no tag): such a text may still read as a date or datetime, as the
  // core schema's timestamps do. Equality ignores it, as a quoted and a plain key are the same key.
  bool plain = false;
  // Sequence: the items; Mapping: the values (keys[i] maps to children[i]); Tagged: the one inner node.
  std::vector<YamlNode> children;
  std::vector<YamlNode> keys;

  // User-provided, so that a node made in place is not zero-filled whole before its members are set.
  YamlNode() noexcept {}

  static YamlNode null() { return {}; }
  static YamlNode string(std::string s);
  static YamlNode boolean_node(bool b);
  static YamlNode integer(int64_t v);
  static YamlNode mapping();
  static YamlNode sequence();

  bool is_null() const { return kind == Kind::Null; }
  bool is_string() const { return kind == Kind::String; }
  bool is_mapping() const { return kind == Kind::Mapping; }
  bool is_sequence() const { return kind == Kind::Sequence; }
  bool is_number() const { return kind == Kind::Int || kind == Kind::Float; }

  // Follows tags down to the tagged value.
  const YamlNode& untag() const;
  // The string of this node looking through tags, or none.
  const std::string* as_string() const;
  // Mapping lookup by string key, looking through tags on this node and on the keys; none when absent.
  const YamlNode* get(std::string_view key) const;
  YamlNode* get_mut(std::string_view key);
  // Sets a key: an existing key keeps its position, a new one goes to the end.
  void set(std::string_view key, YamlNode value);
  // Removes a key; the last entry takes the removed entry's place.
  bool remove(std::string_view key);
  // Appends an entry; a repeated key keeps its first position and takes the new value.
  void insert_entry(YamlNode key, YamlNode value);

  // Integer value as a signed 64-bit number when it fits.
  std::optional<int64_t> as_i64() const;
  // Number as a double (integers converted).
  double as_f64() const;
};

bool operator==(const YamlNode& a, const YamlNode& b);

class YamlError : public std::exception {
 public:
  explicit YamlError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Reads one YAML document. An empty stream is a null node. Throws YamlError for malformed text, for more
// than one document, and for nesting or alias expansion beyond the reader's limits.
YamlNode read_yaml(std::string_view text);
// The two readers behind read_yaml: a fast one for the plain frontmatter most records carry, which
// declines (none) whatever it does not handle, and the full event parser. Where the fast one answers,
// the full one gives the same tree.
std::optional<YamlNode> read_simple_yaml(std::string_view text);
YamlNode read_yaml_events(std::string_view text);

// Whether a plain scalar of this text reads as a date or datetime (the core schema's timestamps, in the
// forms a datetime field accepts) rather than as a string.
bool reads_as_timestamp(std::string_view text);

// Emits a node as a block-style YAML document ending in LF. Strings that would read back as another type
// are quoted, and so are texts read quoted that would read back as timestamps. Throws YamlError when the
// emitter fails.
std::string write_yaml(const YamlNode& node);

// A short, readable one-line rendering of any node (flow style), for messages and diagnostic values.
std::string render_yaml(const YamlNode& node);

// Shortest round-trip text of a float as YAML reads it back as a float (".inf", ".nan", "2.0").
std::string yaml_float_text(double v);

}  // namespace vesk
