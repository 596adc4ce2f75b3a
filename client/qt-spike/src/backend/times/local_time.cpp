#include "backend/times/local_time.hpp"

namespace zb::backend {

std::optional<LocalTime> local_time(std::int64_t unix_ms) {
  // Floor division, so that a time before 1970 still gets milliseconds from 0 to 999.
  // No multiplication back, which would overflow near the ends of the range.
  const std::int64_t remainder = unix_ms % 1000;
  const std::int64_t seconds = unix_ms / 1000 - (remainder < 0 ? 1 : 0);
  LocalTime local{.millis = remainder < 0 ? remainder + 1000 : remainder};
  const auto whole = static_cast<std::time_t>(seconds);
  if (::localtime_r(&whole, &local.fields) == nullptr) return std::nullopt;
  return local;
}

std::optional<std::chrono::year_month_day> calendar_date(const LocalTime& local) {
  namespace chrono = std::chrono;
  const int year = local.fields.tm_year + 1900;
  if (year < static_cast<int>(chrono::year::min()) ||
      year > static_cast<int>(chrono::year::max())) {
    return std::nullopt;
  }
  return chrono::year_month_day(chrono::year(year), chrono::month(local.fields.tm_mon + 1),
                                chrono::day(local.fields.tm_mday));
}

std::optional<std::chrono::year_month_day> local_date(std::int64_t unix_ms) {
  const auto local = local_time(unix_ms);
  return local ? calendar_date(*local) : std::nullopt;
}

}  // namespace zb::backend
