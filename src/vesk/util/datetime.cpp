/*
 * Parses, formats and compares calendar dates and datetimes, and reads the wall clock. Small
 * readers advance a shared position through the text and report success. parse_date and the fixed
 * datetime parsers demand that the whole text be consumed. parse_datetime_field falls back to an
 * RFC 3339 style reader that records the separator, seconds, fraction width and zone.
 * format_datetime writes that record back in the form it came in, while comparison goes through
 * instant_seconds, built on the day counts of to_days.
 */
#include "vesk/util/datetime.hpp"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <ctime>

namespace vesk {

namespace {

// The wall clock broken down by `breakdown` (local or UTC); a leap second reads as the 59th second.
DateTime read_clock(tm* (*breakdown)(const time_t*, tm*)) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  // Only whole seconds are broken down; the nanoseconds come from the same timespec, so both parts
  // describe one reading.
  breakdown(&ts.tv_sec, &t);
  DateTime dt;
  dt.date = Date{t.tm_year + 1900, static_cast<uint32_t>(t.tm_mon + 1), static_cast<uint32_t>(t.tm_mday)};
  dt.hour = static_cast<uint8_t>(t.tm_hour);
  dt.minute = static_cast<uint8_t>(t.tm_min);
  dt.second = static_cast<uint8_t>(std::min(t.tm_sec, 59));
  dt.nanosecond = static_cast<uint32_t>(ts.tv_nsec);
  return dt;
}

bool is_leap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

uint32_t days_in_month(int64_t y, uint32_t m) {
  static constexpr uint32_t DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must lie in 1..12 to index the table; is_valid_date tests that range before calling
  // here.
  return m == 2 && is_leap(y) ? 29 : DAYS[m - 1];
}

// Reads between 1 and `max_digits` ASCII digits.
bool read_number(std::string_view s, size_t& pos, size_t max_digits, uint32_t& out) {
  size_t start = pos;
  uint32_t v = 0;
  // At most max_digits are taken, and the rest is left for the next expect, which then fails: a
  // five-digit year reads four digits and meets a digit where '-' belongs.
  while (pos < s.size() && pos - start < max_digits && s[pos] >= '0' && s[pos] <= '9') {
    v = v * 10 + static_cast<uint32_t>(s[pos] - '0');
    ++pos;
  }
  if (pos == start) return false;
  out = v;
  return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

bool read_date(std::string_view s, size_t& pos, Date& d) {
  uint32_t y, m, day;
  if (!read_number(s, pos, 4, y) || !expect(s, pos, '-') || !read_number(s, pos, 2, m) ||
      !expect(s, pos, '-') || !read_number(s, pos, 2, day))
    return false;
  // The digit shape alone allows month 13 or day 31 of a 30-day month; this rejects them. Year 0
  // counts as a leap year.
  if (!is_valid_date(y, m, day)) return false;
  d = Date{static_cast<int32_t>(y), m, day};
  return true;
}

bool read_time(std::string_view s, size_t& pos, DateTime& dt) {
  uint32_t h, mi, sec;
  if (!expect(s, pos, 'T') || !read_number(s, pos, 2, h) || !expect(s, pos, ':') ||
      !read_number(s, pos, 2, mi) || !expect(s, pos, ':') || !read_number(s, pos, 2, sec))
    return false;
  // Second 60 is refused, so a leap second never parses.
  if (h > 23 || mi > 59 || sec > 59) return false;
  dt.hour = static_cast<uint8_t>(h);
  dt.minute = static_cast<uint8_t>(mi);
  dt.second = static_cast<uint8_t>(sec);
  return true;
}

// Digits after a '.', nanoseconds kept (the rest read and dropped); `digits` counts what was written.
bool read_fraction(std::string_view s, size_t& pos, uint32_t& nanos, size_t& digits) {
  size_t start = pos;
  nanos = 0;
  digits = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    // Digits past the ninth are consumed but not kept; ".1234567891" keeps 123456789.
    if (digits < 9) nanos = nanos * 10 + static_cast<uint32_t>(s[pos] - '0');
    ++digits;
    ++pos;
  }
  if (pos == start) return false;
  // Pads to nanoseconds: ".5" has one digit and becomes 500000000.
  for (size_t i = digits; i < 9; ++i) nanos *= 10;
  return true;
}

// Exactly two ASCII digits.
bool read_two(std::string_view s, size_t& pos, uint32_t& out) {
  // Exactly two digits, unlike read_number, so "9:05" fails in the RFC form.
  if (pos + 2 > s.size() || s[pos] < '0' || s[pos] > '9' || s[pos + 1] < '0' || s[pos + 1] > '9')
    return false;
  out = static_cast<uint32_t>((s[pos] - '0') * 10 + (s[pos + 1] - '0'));
  pos += 2;
  return true;
}

}  // namespace

int64_t DateTime::instant_seconds() const {
  // The offset counts east of UTC and is subtracted: 12:00 at +02:00 has offset 120, minus 7200
  // seconds, the same instant as 10:00Z.
  int64_t offset = zone == Zone::Offset ? offset_minutes * int64_t{60} : 0;
  return date.to_days() * 86400 + seconds_of_day() - offset;
}

bool is_valid_date(int64_t year, uint32_t month, uint32_t day) {
  return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month);
}

// Howard Hinnant's civil-day algorithms.
int64_t Date::to_days() const {
  // The year is taken to start in March so that a leap day falls last. The epoch gives y 1969, era
  // 4, yoe 369, mp 10, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
  int64_t y = static_cast<int64_t>(year) - (month <= 2);
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t mp = (static_cast<int64_t>(month) + 9) % 12;
  int64_t doy = (153 * mp + 2) / 5 + static_cast<int64_t>(day) - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Date Date::from_days(int64_t z) {
  // The inverse: day 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, day 1 and month
  // 1, and the year becomes 1970 since month ≤ 2.
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return Date{static_cast<int32_t>(y + (m <= 2)), static_cast<uint32_t>(m), static_cast<uint32_t>(d)};
}

std::optional<Date> parse_date(std::string_view s) {
  size_t pos = 0;
  Date d;
  if (!read_date(s, pos, d) || pos != s.size()) return std::nullopt;
  return d;
}

std::optional<DateTime> parse_datetime_seconds(std::string_view s) {
  size_t pos = 0;
  DateTime dt;
  if (!read_date(s, pos, dt.date) || !read_time(s, pos, dt) || pos != s.size()) return std::nullopt;
  return dt;
}

std::optional<DateTime> parse_datetime_fraction(std::string_view s) {
  size_t pos = 0;
  DateTime dt;
  if (!read_date(s, pos, dt.date) || !read_time(s, pos, dt)) return std::nullopt;
  // The fraction is optional, but a '.' with no digits after it fails.
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits;
    if (!read_fraction(s, pos, dt.nanosecond, digits)) return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  return dt;
}

std::optional<DateTime> parse_datetime(std::string_view s) {
  // The seconds form is tried first, so a value without a fraction keeps fraction_digits 0 and the
  // engine's own form.
  if (auto dt = parse_datetime_seconds(s)) return dt;
  // The last '.' is the fraction's, since the date and time hold none: ":05.123" gives 3 digits;
  // more than nine show as nine.
  std::optional<DateTime> dt = parse_datetime_fraction(s);
  // The fraction is shown and written back as it came, as it is with a zone.
  if (dt) dt->fraction_digits = static_cast<uint8_t>(std::min<size_t>(s.size() - s.rfind('.') - 1, 9));
  return dt;
}

std::optional<DateTime> parse_datetime_field(std::string_view s) {
  // The fixed forms come first, so one-digit fields still read there; the fallback below needs
  // two-digit time fields.
  if (auto dt = parse_datetime(s)) return dt;
  size_t pos = 0;
  DateTime dt;
  uint32_t h, mi;
  if (!read_date(s, pos, dt.date) || pos >= s.size() || (s[pos] != 'T' && s[pos] != ' ')) return std::nullopt;
  dt.separator = s[pos++];
  if (!read_two(s, pos, h) || !expect(s, pos, ':') || !read_two(s, pos, mi) || h > 23 || mi > 59)
    return std::nullopt;
  dt.hour = static_cast<uint8_t>(h);
  dt.minute = static_cast<uint8_t>(mi);
  // Seconds are optional: "HH:MM" parses with has_seconds false and second 0.
  dt.has_seconds = pos < s.size() && s[pos] == ':';
  if (dt.has_seconds) {
    ++pos;
    uint32_t sec;
    if (!read_two(s, pos, sec) || sec > 59) return std::nullopt;
    dt.second = static_cast<uint8_t>(sec);
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      size_t digits;
      if (!read_fraction(s, pos, dt.nanosecond, digits)) return std::nullopt;
      // Nine digits at most are shown, since only nine are kept.
      dt.fraction_digits = static_cast<uint8_t>(std::min<size_t>(digits, 9));
    }
  }
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
    dt.zone = Zone::Utc;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos++] == '-' ? -1 : 1;
    uint32_t oh, om;
    if (!read_two(s, pos, oh) || !expect(s, pos, ':') || !read_two(s, pos, om) || oh > 23 || om > 59)
      return std::nullopt;
    dt.zone = Zone::Offset;
    // The sign applies to hours and minutes together: "-05:30" gives -330.
    dt.offset_minutes = static_cast<int16_t>(sign * static_cast<int>(oh * 60 + om));
  }
  if (pos != s.size()) return std::nullopt;
  return dt;
}

std::string format_date(const Date& d) {
  // A negative year prints its absolute value padded to four digits after a '-'.
  if (d.year < 0) return fmt::format("-{:04}-{:02}-{:02}", -static_cast<int64_t>(d.year), d.month, d.day);
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

std::string format_datetime(const DateTime& dt) {
  // A value in the engine's own form prints in the fixed form.
  if (!dt.is_written_form())
    return fmt::format("{}T{:02}:{:02}:{:02}", format_date(dt.date), dt.hour, dt.minute, dt.second);
  std::string out = fmt::format("{}{}{:02}:{:02}", format_date(dt.date), dt.separator, dt.hour, dt.minute);
  if (dt.has_seconds) out += fmt::format(":{:02}", dt.second);
  if (dt.fraction_digits > 0) {
    // Padded to nine digits, then cut to the digits written: 120000000 with 2 digits gives "12".
    std::string nanos = fmt::format("{:09}", dt.nanosecond);
    out += '.';
    out += nanos.substr(0, dt.fraction_digits);
  }
  if (dt.zone == Zone::Utc) out += 'Z';
  if (dt.zone == Zone::Offset) {
    // The sign is printed apart from the absolute minutes: -330 gives "-05:30".
    int m = dt.offset_minutes < 0 ? -dt.offset_minutes : dt.offset_minutes;
    out += fmt::format("{}{:02}:{:02}", dt.offset_minutes < 0 ? '-' : '+', m / 60, m % 60);
  }
  return out;
}

DateTime now_local() {
  // localtime_r breaks the time down in the system time zone, gmtime_r in UTC.
  return read_clock(localtime_r);
}

DateTime now_utc() {
  return read_clock(gmtime_r);
}

}  // namespace vesk
