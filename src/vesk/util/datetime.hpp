// Dates and datetimes: the three fixed text formats, strict parsers, and the clocks.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// A proleptic Gregorian calendar date.
struct Date {
  int32_t year = 1970;
  uint32_t month = 1;
  uint32_t day = 1;

  auto operator<=>(const Date&) const = default;
  bool operator==(const Date&) const = default;

  // Days since 1970-01-01 (negative before it).
  int64_t to_days() const;
  static Date from_days(int64_t days);
};

// A date with a time of day down to nanoseconds; no zone.
struct DateTime {
  Date date;
  uint32_t hour = 0;
  uint32_t minute = 0;
  uint32_t second = 0;
  uint32_t nanosecond = 0;

  auto operator<=>(const DateTime&) const = default;
  bool operator==(const DateTime&) const = default;

  uint32_t seconds_of_day() const { return hour * 3600 + minute * 60 + second; }
};

bool is_valid_date(int64_t year, uint32_t month, uint32_t day);

// Whole-text parsers for the three fixed formats: "%Y-%m-%d", "%Y-%m-%dT%H:%M:%S" and the same with an
// optional ".fraction". Like strftime parsers, numeric fields take one up to their full width of digits.
std::optional<Date> parse_date(std::string_view s);
std::optional<DateTime> parse_datetime_seconds(std::string_view s);   // no fraction allowed
std::optional<DateTime> parse_datetime_fraction(std::string_view s);  // optional fraction
// Either datetime form.
std::optional<DateTime> parse_datetime(std::string_view s);

std::string format_date(const Date& d);           // %Y-%m-%d
std::string format_datetime(const DateTime& dt);  // %Y-%m-%dT%H:%M:%S

// The wall clock, with nanoseconds: in the system time zone, and in UTC.
DateTime now_local();
DateTime now_utc();

}  // namespace vesk
