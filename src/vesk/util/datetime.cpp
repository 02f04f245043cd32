#include "vesk/util/datetime.hpp"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>

#include <algorithm>
#include <ctime>

namespace vesk {

namespace {

// The wall clock broken down by `breakdown` (local or UTC); a leap second reads as the 59th second.
DateTime read_clock(tm* (*breakdown)(const time_t*, tm*)) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  breakdown(&ts.tv_sec, &t);
  DateTime dt;
  dt.date = Date{t.tm_year + 1900, static_cast<uint32_t>(t.tm_mon + 1), static_cast<uint32_t>(t.tm_mday)};
  dt.hour = static_cast<uint32_t>(t.tm_hour);
  dt.minute = static_cast<uint32_t>(t.tm_min);
  dt.second = static_cast<uint32_t>(std::min(t.tm_sec, 59));
  dt.nanosecond = static_cast<uint32_t>(ts.tv_nsec);
  return dt;
}

bool is_leap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

uint32_t days_in_month(int64_t y, uint32_t m) {
  static constexpr uint32_t DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : DAYS[m - 1];
}

// Reads between 1 and `max_digits` ASCII digits.
bool read_number(std::string_view s, size_t& pos, size_t max_digits, uint32_t& out) {
  size_t start = pos;
  uint32_t v = 0;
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
  if (!is_valid_date(y, m, day)) return false;
  d = Date{static_cast<int32_t>(y), m, day};
  return true;
}

bool read_time(std::string_view s, size_t& pos, DateTime& dt) {
  uint32_t h, mi, sec;
  if (!expect(s, pos, 'T') || !read_number(s, pos, 2, h) || !expect(s, pos, ':') ||
      !read_number(s, pos, 2, mi) || !expect(s, pos, ':') || !read_number(s, pos, 2, sec))
    return false;
  if (h > 23 || mi > 59 || sec > 59) return false;
  dt.hour = h;
  dt.minute = mi;
  dt.second = sec;
  return true;
}

}  // namespace

bool is_valid_date(int64_t year, uint32_t month, uint32_t day) {
  return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month);
}

// Howard Hinnant's civil-day algorithms.
int64_t Date::to_days() const {
  int64_t y = static_cast<int64_t>(year) - (month <= 2);
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t mp = (static_cast<int64_t>(month) + 9) % 12;
  int64_t doy = (153 * mp + 2) / 5 + static_cast<int64_t>(day) - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Date Date::from_days(int64_t z) {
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
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    uint32_t nanos = 0;
    size_t digits = 0;
    // Digits past nanosecond precision are read and dropped.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) nanos = nanos * 10 + static_cast<uint32_t>(s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (pos == start) return std::nullopt;
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
    dt.nanosecond = nanos;
  }
  if (pos != s.size()) return std::nullopt;
  return dt;
}

std::optional<DateTime> parse_datetime(std::string_view s) {
  if (auto dt = parse_datetime_seconds(s)) return dt;
  return parse_datetime_fraction(s);
}

std::string format_date(const Date& d) {
  if (d.year < 0) return fmt::format("-{:04}-{:02}-{:02}", -static_cast<int64_t>(d.year), d.month, d.day);
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

std::string format_datetime(const DateTime& dt) {
  return fmt::format("{}T{:02}:{:02}:{:02}", format_date(dt.date), dt.hour, dt.minute, dt.second);
}

DateTime now_local() {
  return read_clock(localtime_r);
}

DateTime now_utc() {
  return read_clock(gmtime_r);
}

}  // namespace vesk
