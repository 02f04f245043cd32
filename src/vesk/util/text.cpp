/*
 * Validates, decodes and re-encodes UTF-8, tests code points for Unicode white space and digits,
 * counts terminal cells, trims, splits and rejoins lines, and maps case. One rule,
 * valid_sequence_len, decides what counts as valid, so is_valid_utf8 and decode_utf8 agree, and
 * each invalid byte decodes to one U+FFFD. Width, prefix and trimming walk the text with
 * decode_utf8, taking ASCII bytes directly. Case mapping passes non-ASCII text through utf8_lossy
 * before ICU sees it.
 */
#include "vesk/util/text.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace vesk {

namespace {

// The code point every invalid byte decodes to; append_utf8 encodes it as three bytes.
constexpr char32_t REPLACEMENT = 0xFFFD;

// Length of the valid UTF-8 sequence starting at `pos`, or 0 when it is not valid.
size_t valid_sequence_len(std::string_view s, size_t pos) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // Callers keep pos below s.size(); n counts the bytes left, so no continuation byte is read past
  // the end.
  unsigned char c = b(pos);
  size_t n = s.size() - pos;
  if (c < 0x80) return 1;
  // Lead bytes 0xC0 and 0xC1 are left out because they could only start an overlong two-byte form.
  if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && (b(pos + 1) & 0xC0) == 0x80) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3) return 0;
    unsigned char c1 = b(pos + 1);
    if ((c1 & 0xC0) != 0x80 || (b(pos + 2) & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4) return 0;
    unsigned char c1 = b(pos + 1);
    if ((c1 & 0xC0) != 0x80 || (b(pos + 2) & 0xC0) != 0x80 || (b(pos + 3) & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  // A stray continuation byte (0x80 to 0xBF), 0xC0, 0xC1 and 0xF5 to 0xFF fall through every range
  // above to here.
  return 0;
}

}  // namespace

// Invalid input advances by exactly one byte, so decoding resynchronises at the next byte; F0 80
// 80 80 yields four U+FFFD. Example: C3 A9 has length 2 and gives (0x03 << 6) | 0x29 = U+00E9, and
// pos moves on by 2.
char32_t decode_utf8(std::string_view s, size_t& pos) {
  size_t len = valid_sequence_len(s, pos);
  auto b = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[pos + i])); };
  char32_t cp;
  switch (len) {
    case 1:
      cp = b(0);
      break;
    case 2:
      cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
      break;
    case 3:
      cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      break;
    case 4:
      cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
      break;
    default:
      pos += 1;
      return REPLACEMENT;
  }
  pos += len;
  return cp;
}

// Picks one to four bytes by the size of cp alone; e.g. U+00E9 is below 0x800 and becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    // Runs of ASCII, the bulk of record text, 32 and then eight bytes at a time.
    while (pos + 32 <= s.size()) {
      uint64_t chunk[4];
      // Copying through memcpy reads the bytes without requiring the data to be aligned for
      // uint64_t.
      std::memcpy(chunk, s.data() + pos, 32);
      // A high bit set anywhere in the 32 bytes breaks out to the eight-byte loop, which narrows
      // it to one block of eight, and then to the byte-at-a-time check below.
      if ((chunk[0] | chunk[1] | chunk[2] | chunk[3]) & 0x8080808080808080ULL) break;
      pos += 32;
    }
    while (pos + 8 <= s.size()) {
      uint64_t chunk;
      std::memcpy(&chunk, s.data() + pos, 8);
      if (chunk & 0x8080808080808080ULL) break;
      pos += 8;
    }
    if (pos >= s.size()) break;
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    size_t len = valid_sequence_len(s, pos);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  // Valid text is copied unchanged, so the common case decodes nothing.
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  // Each invalid byte becomes the three bytes of U+FFFD, so the result can be longer than the
  // input and this reserve is only a starting size.
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) append_utf8(out, decode_utf8(s, pos));
  return out;
}

bool is_unicode_space(char32_t cp) {
  // ASCII white space is space plus tab, LF, VT, FF and CR (0x09 to 0x0D).
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool is_unicode_digit(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  // Beyond ASCII, ICU's general category decides, so decimal digits of other scripts count too.
  return u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER;
}

int display_width(char32_t cp) {
  // Every ASCII code point, control characters included, takes one cell.
  if (cp < 0x80) return 1;
  auto c = static_cast<UChar32>(cp);
  // Medial vowels and final consonants join the syllable the leading consonant opened.
  if (cp >= 0x1160 && cp <= 0x11FF) return 0;
  // The soft hyphen is a format character that terminals still show.
  int8_t category = u_charType(c);
  if (cp != 0xAD &&
      (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR))
    return 0;
  int eaw = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
  // The emoji test adds characters shown as pictures even where their East Asian width is neither
  // wide nor fullwidth.
  if (eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH || u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION)) return 2;
  return 1;
}

size_t display_width(std::string_view s) {
  size_t cells = 0;
  size_t pos = 0;
  while (pos < s.size()) {
    // ASCII is counted a byte at a time without decoding; an invalid byte decodes to U+FFFD and is
    // measured as that.
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++cells;
      ++pos;
    } else {
      cells += static_cast<size_t>(display_width(decode_utf8(s, pos)));
    }
  }
  return cells;
}

std::string_view display_prefix(std::string_view s, size_t cells) {
  size_t used = 0;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t next = pos;
    auto w = static_cast<size_t>(display_width(decode_utf8(s, next)));
    // Stops at the first code point that would overflow, even if narrower ones follow; zero-width
    // marks after the last fitting character pass this test and are kept. Example: "日本" with 3
    // cells takes 日 (2 cells), 本 would make 4, so the first three bytes are returned.
    if (used + w > cells) break;
    used += w;
    pos = next;
  }
  return s.substr(0, pos);
}

size_t leading_space_len(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {
      if (!is_unicode_space(c)) break;
      ++pos;
      continue;
    }
    size_t next = pos;
    // An invalid byte decodes to U+FFFD, which is not space, so the run stops there.
    if (!is_unicode_space(decode_utf8(s, next))) break;
    pos = next;
  }
  return pos;
}

size_t trailing_space_len(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    unsigned char c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {
      if (!is_unicode_space(c)) break;
      --end;
      continue;
    }
    // Step back to the start of the multi-byte sequence.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    // At most three continuation bytes are stepped over; the decode must end exactly at end, or
    // the last bytes are not one valid character and count as non-space. Example: a text ending C2
    // A0 steps back to C2, decodes U+00A0 ending at end, and the run grows by two bytes.
    size_t pos = start;
    char32_t cp = decode_utf8(s, pos);
    if (pos != end || !is_unicode_space(cp)) break;
    end = start;
  }
  return s.size() - end;
}

std::string_view trim_start(std::string_view s) {
  return s.substr(leading_space_len(s));
}
std::string_view trim_end(std::string_view s) {
  return s.substr(0, s.size() - trailing_space_len(s));
}
std::string_view trim(std::string_view s) {
  // Trimming the start first leaves trim_end a shorter text to scan; both return views into s.
  return trim_end(trim_start(s));
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  lines.reserve(text.size() / 24 + 2);  // a guess at the line count that saves most regrowth
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    // Empty text yields one empty line, and "a\n" yields "a" and an empty line.
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string_view line_end_of(std::string_view text) {
  size_t nl = text.find('\n');
  // Only the first LF is looked at; a text without any LF gets "\n".
  return nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}

std::string with_line_end(std::string_view text, std::string_view line_end) {
  // Expects bare LF line ends: each LF is replaced and any CR already present is copied as it is.
  if (line_end == "\n") return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char ch : text) {
    if (ch == '\n')
      out += line_end;
    else
      out += ch;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  // The separator goes only between parts; no parts give an empty string.
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

namespace {
// Full Unicode case mapping in the root locale; ASCII text takes a shortcut.
std::string case_map(std::string_view s, bool upper) {
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string out(s);
  // Text made only of bytes below 0x80 is mapped by byte arithmetic, leaving ICU out.
  if (ascii) {
    for (char& c : out)
      if (!upper && c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
      else if (upper && c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  // An empty locale name opens the root locale; the unique_ptr closes the map on every return.
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), ucasemap_close);
  // If ICU cannot open the map, the text comes back as given, not case-mapped.
  if (U_FAILURE(status)) return out;
  // Invalid UTF-8 is replaced first, so ICU only sees valid input.
  std::string valid = utf8_lossy(s);
  // Three output bytes per input byte plus slack is a first guess; on U_BUFFER_OVERFLOW_ERROR ICU
  // reports in n the length it needs, and the call is made again with exactly that room.
  std::string buf(valid.size() * 3 + 4, '\0');
  int32_t n = (upper ? ucasemap_utf8ToUpper : ucasemap_utf8ToLower)(
      map.get(), buf.data(), static_cast<int32_t>(buf.size()), valid.data(),
      static_cast<int32_t>(valid.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    buf.assign(static_cast<size_t>(n), '\0');
    n = (upper ? ucasemap_utf8ToUpper : ucasemap_utf8ToLower)(map.get(), buf.data(), n, valid.data(),
                                                              static_cast<int32_t>(valid.size()), &status);
  }
  // On any other failure the replaced text is returned without case mapping.
  if (U_FAILURE(status)) return valid;
  buf.resize(static_cast<size_t>(n));
  return buf;
}
}  // namespace

std::string to_lower(std::string_view s) {
  return case_map(s, false);
}

std::string to_upper(std::string_view s) {
  return case_map(s, true);
}

}  // namespace vesk
