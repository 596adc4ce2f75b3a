#pragma once

#include <cstdint>
#include <string_view>

#include "zb/base/error.hpp"

namespace zb::wire {

// An RFC 3339 date-time as the server wrote it, with its UTC offset.
struct DateTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;  // 60 for a leap second
  std::uint32_t nanosecond = 0;
  int offset_minutes = 0;  // east of UTC

  // Milliseconds since 1970-01-01 00:00:00 UTC; a leap second counts as the second after it.
  std::int64_t unix_ms() const;

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// The form of a date-time text that a reader accepts.
enum class DateTimeForm {
  // RFC 3339 text: also accepts the letters UTC (any case) as the offset.
  lenient,
  // The text form of a TimestampValue: "Z", "z" or a numeric offset only.
  strict,
};

// Parses a date-time: four-digit year, two-digit fields, separator "T", "t" or one space, an
// optional fraction (digits beyond the ninth are dropped), and an offset below 24 hours.
// The failure says why the text was refused.
Result<DateTime> parse_datetime(std::string_view text, DateTimeForm form);

// A point in time in Unix milliseconds, read from an integer or from a strict date-time text.
struct TimestampValue {
  std::int64_t ms = 0;
  friend auto operator<=>(const TimestampValue&, const TimestampValue&) = default;
};

}  // namespace zb::wire
