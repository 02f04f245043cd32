// Text: UTF-8 checks and decoding, Unicode white space and digits, trimming, lines, lower-casing, and the
// terminal cells a text takes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// Decodes one code point at `pos` of valid UTF-8 and advances `pos`. Invalid bytes decode as U+FFFD.
char32_t decode_utf8(std::string_view s, size_t& pos);
void append_utf8(std::string& out, char32_t cp);

bool is_valid_utf8(std::string_view s);

// Equality for the short names looked up in lists (keys, columns, schema fields), which mostly differ in
// their length or first byte: those are compared before the library call.
inline bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || (a[0] == b[0] && a == b));
}
// Replaces every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view s);

// The Unicode White_Space property (what `\s` means in the patterns of the file formats).
bool is_unicode_space(char32_t cp);
// The Unicode decimal digits (general category Nd), what `\d` means.
bool is_unicode_digit(char32_t cp);

// Terminal cells a code point takes: 2 for East Asian wide and fullwidth characters and for emoji shown as
// pictures, 0 for combining marks, format characters (zero-width space, joiners) and Hangul vowel and final
// consonant jamo, 1 for everything else.
int display_width(char32_t cp);
// Terminal cells a UTF-8 text takes: the sum over its code points (ASCII one per byte).
size_t display_width(std::string_view s);
// The longest start of `s` that fits in `cells` terminal cells; marks that follow its last character stay.
std::string_view display_prefix(std::string_view s, size_t cells);

// Length in bytes of the white-space run at the start (or end) of `s`.
size_t leading_space_len(std::string_view s);
size_t trailing_space_len(std::string_view s);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Splits at every LF; a CR stays in its line; a text ending in LF yields a final empty line.
std::vector<std::string_view> split_lines(std::string_view text);

// The line end a file uses, judged by its first line: "\r\n" when it ends with CR LF, else "\n".
std::string_view line_end_of(std::string_view text);
// `text` (LF line ends) with every LF made `line_end`.
std::string with_line_end(std::string_view text, std::string_view line_end);

std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Full Unicode lower-casing (root locale).
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

}  // namespace vesk
