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

// The zone a datetime was written with: none, "Z", or a numeric offset such as "+02:00".
enum class Zone : uint8_t { None, Utc, Offset };

// A date with a time of day down to nanoseconds, and the way it was written so that it displays and is
// written back as it came. The defaults are the engine's own form "YYYY-MM-DDTHH:MM:SS" without a zone.
struct DateTime {
  Date date;
  uint8_t hour = 0;  // narrow fields keep a Value no wider than a string
  uint8_t minute = 0;
  uint8_t second = 0;
  uint32_t nanosecond = 0;
  char separator = 'T';         // 'T' or ' '
  bool has_seconds = true;      // "10:00" keeps its two fields
  uint8_t fraction_digits = 0;  // digits of the fraction shown; 0 for the engine's form
  Zone zone = Zone::None;
  int16_t offset_minutes = 0;  // east of UTC, for Zone::Offset

  uint32_t seconds_of_day() const { return hour * 3600 + minute * 60 + second; }
  // Seconds since 1970-01-01T00:00:00Z of the instant; a datetime without a zone counts as UTC.
  int64_t instant_seconds() const;
  // Whether it was written in another form than the engine's own.
  bool is_written_form() const {
    return separator != 'T' || !has_seconds || fraction_digits != 0 || zone != Zone::None;
  }

  // Datetimes compare as instants: "10:00:00Z" equals "12:00:00+02:00".
  std::strong_ordering operator<=>(const DateTime& o) const {
    if (auto c = instant_seconds() <=> o.instant_seconds(); c != 0) return c;
    return nanosecond <=> o.nanosecond;
  }
  bool operator==(const DateTime& o) const { return (*this <=> o) == 0; }
};

bool is_valid_date(int64_t year, uint32_t month, uint32_t day);

// Whole-text parsers for the three fixed formats: "%Y-%m-%d", "%Y-%m-%dT%H:%M:%S" and the same with an
// optional ".fraction". Like strftime parsers, numeric fields take one up to their full width of digits.
std::optional<Date> parse_date(std::string_view s);
std::optional<DateTime> parse_datetime_seconds(std::string_view s);   // no fraction allowed
std::optional<DateTime> parse_datetime_fraction(std::string_view s);  // optional fraction
// Either datetime form; a fraction is kept as written (shown and written back with its digits).
std::optional<DateTime> parse_datetime(std::string_view s);
// What a datetime field accepts: either fixed form (read exactly as parse_datetime reads it), or an ISO 8601
// / RFC 3339 text with a space for the "T", minutes without seconds, a fraction, and "Z" or "+HH:MM" /
// "-HH:MM"; the written form is kept in the result.
std::optional<DateTime> parse_datetime_field(std::string_view s);

std::string format_date(const Date& d);           // %Y-%m-%d
// %Y-%m-%dT%H:%M:%S, or the form the value was written in.
std::string format_datetime(const DateTime& dt);

// The wall clock, with nanoseconds: in the system time zone, and in UTC.
DateTime now_local();
DateTime now_utc();

}  // namespace vesk
