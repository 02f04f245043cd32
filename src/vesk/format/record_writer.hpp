// A record written in the engine's own layout: the frontmatter serializer and YAML quoting that always
// reads back, a raw reader of existing records, and title slugs for new file names.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/format/model.hpp"
#include "vesk/format/schema.hpp"

namespace vesk {

// The file-name length a title's slug is cut to when a record is inserted.
inline constexpr size_t SLUG_MAX_LENGTH = 80;

// The frontmatter block of a record, from the opening "---" line through the closing "---" and its newline.
// Declared fields come in schema order, other keys after them, then the "created"
// stamp (`created`, else the row's "created", else the clock) and "modified" (the clock). Never fails.
std::string serialize_frontmatter(const Row& row, const Schema& schema,
                                  const std::optional<std::string>& created);
// The same with the clock reading given, as "%Y-%m-%dT%H:%M:%S". An undeclared key is written by its
// value's own kind so that it reads back as the same value; `kept`, the mapping a rewritten file held,
// gives the keys the write leaves alone whose value could not say how they were written (a list of numbers,
// a tag): those are written from that node, keeping every type and shape.
std::string serialize_frontmatter(const Row& row, const Schema& schema,
                                  const std::optional<std::string>& created, const std::string& now,
                                  const YamlNode* kept = nullptr);

// One frontmatter entry as the engine writes it: "key: value" (a block value on the lines after it, joined
// with LF). `declared` is the field's type when the schema declares the key: a string goes bare in a
// non-text field when it reads back as that type; an undeclared value is written by its own kind, so that
// it reads back as the same value (a float with its fraction, a date bare).
std::string frontmatter_entry(const std::string& key, const Value& v, std::optional<FieldType> declared);

// Whether `text` written bare after "key: " reads back as exactly that string.
bool reads_back_bare_string(std::string_view text);
// `items` as a one-line flow list "[a, b]", each item bare where it reads back as itself in a flow list.
std::string flow_list_text(const List& items);

// A nested dict as YAML lines at `level` two-space steps, beginning with a newline; every value reads back
// as the same value.
std::string format_yaml_dict(const Dict& dict, size_t level);

// `text` as a YAML double-quoted scalar that reads back as exactly `text`: quotes, backslashes, line
// breaks and the characters YAML does not allow raw are escaped (invalid UTF-8 becomes U+FFFD).
std::string quote_yaml(std::string_view text);

// Whether `text` written bare after "key: " stays that key's one scalar: a text that reads as a string
// reads as exactly itself, and one that reads as a number, bool or null hides no comment. Everything else
// (a line break, a nested block, a flow collection, an anchor, a tag) must be written quoted.
bool stays_bare_scalar(std::string_view text);
// Whether `key` written bare before ": x" reads back as one mapping with exactly that string key.
bool stays_bare_key(std::string_view key);

// An existing record's frontmatter values as texts, and everything after its closing delimiter line.
struct ExistingRecord {
  std::map<std::string, std::string> frontmatter;
  std::string body;
};

// Reads a record file without full parsing. Throws an Io error when it cannot be read, and "No frontmatter
// in {}" or "Unclosed frontmatter in {}" (Other) without a delimited block; malformed YAML gives an empty
// map. With `fields_optional` a file without a block reads as no fields and its whole text as the body.
ExistingRecord read_existing(const std::string& path, bool fields_optional = false);
// The same from the file's text, read by the caller: text that is not UTF-8 is the Io error read_existing
// gives for `path`.
ExistingRecord existing_record(std::string_view text, const std::string& path, bool fields_optional = false);

// A record body (the text after the frontmatter) with its H1 line, the first outside code fences, made
// "# {title}"; a CR ending the old line stays. Without an H1 the title line goes first. Throws an Other
// error for a title that is not one line of text.
std::string replace_h1(std::string_view body, std::string_view title);

// A file-name slug: lower-cased, characters other than word characters, white space and "-" deleted,
// every run of white space, "_" and "-" made one "-", no "-" at either end, at most `max_length` bytes
// (cut before a character that would not fit). Word and space are the Unicode classes.
std::string slugify(std::string_view text, size_t max_length);

}  // namespace vesk
