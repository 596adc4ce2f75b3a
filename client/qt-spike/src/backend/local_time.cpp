#include "backend/local_time.hpp"

namespace zb::backend {

std::optional<LocalTime> local_time(std::int64_t unix_ms) {
  // Floor division, so that a time before 1970 still gets milliseconds from 0 to 999.
  const std::int64_t seconds = unix_ms / 1000 - (unix_ms % 1000 < 0 ? 1 : 0);
  LocalTime local{.millis = unix_ms - seconds * 1000};
  const auto whole = static_cast<std::time_t>(seconds);
  if (::localtime_r(&whole, &local.fields) == nullptr) return std::nullopt;
  return local;
}

}  // namespace zb::backend
