// Fuzz target: frontmatter text through both YAML readers, the fast one and the event parser, which must
// give the same tree wherever the fast one answers; what the writer writes reads back the same.
#include <cmath>

#include "fuzz_check.hpp"
#include "vesk/format/yaml.hpp"
#include "vesk/util/text.hpp"

using namespace vesk;

namespace {

// Tree equality in which NaN equals NaN and 0.0 differs from -0.0: the readers must agree bit for bit.
bool same(const YamlNode& a, const YamlNode& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == YamlNode::Kind::Float) {
    if (std::isnan(a.float_value) || std::isnan(b.float_value))
      return std::isnan(a.float_value) && std::isnan(b.float_value);
    return a.float_value == b.float_value && std::signbit(a.float_value) == std::signbit(b.float_value);
  }
  if (a.kind != YamlNode::Kind::Sequence && a.kind != YamlNode::Kind::Mapping &&
      a.kind != YamlNode::Kind::Tagged)
    return a == b;
  if (a.text != b.text || a.keys.size() != b.keys.size() || a.children.size() != b.children.size())
    return false;
  for (size_t i = 0; i < a.keys.size(); ++i)
    if (!same(a.keys[i], b.keys[i])) return false;
  for (size_t i = 0; i < a.children.size(); ++i)
    if (!same(a.children[i], b.children[i])) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  // Every reader of the engine checks UTF-8 before the YAML is read (the event parser refuses other bytes,
  // the fast reader was never meant to see them), so only valid UTF-8 is compared.
  if (!is_valid_utf8(text)) return 0;
  std::optional<YamlNode> fast = read_simple_yaml(text);
  std::optional<YamlNode> full;
  try {
    full = read_yaml_events(text);
  } catch (const YamlError&) {
  }
  if (fast) {
    fuzz::check(full.has_value(), "the event parser accepts what the fast reader accepts");
    fuzz::check(same(*fast, *full), "both readers give the same tree");
  }
  if (full) {
    render_yaml(*full);
    // Schema and config rewrites write a document read from a file back to it: it must read the same.
    std::string written;
    try {
      written = write_yaml(*full);
    } catch (const YamlError&) {
      return 0;
    }
    std::optional<YamlNode> back;
    try {
      back = read_yaml(written);
    } catch (const YamlError&) {
    }
    fuzz::check(back && same(*back, *full), "a written document reads back the same", written);
  }
  return 0;
}
