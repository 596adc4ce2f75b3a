#pragma once

// A Unix time in milliseconds as the system's time zone shows it, for the log lines and the
// dates the interface writes.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>

namespace zb::backend {

struct LocalTime {
  std::tm fields{};
  // From 0 to 999, also before 1970.
  std::int64_t millis = 0;
};

// None when the system cannot convert the moment.
std::optional<LocalTime> local_time(std::int64_t unix_ms);

// The calendar date of a converted moment; none when its year lies outside the range that
// std::chrono::year holds, the range of the dates the interface shows.
std::optional<std::chrono::year_month_day> calendar_date(const LocalTime& local);

// local_time and then calendar_date.
std::optional<std::chrono::year_month_day> local_date(std::int64_t unix_ms);

}  // namespace zb::backend
