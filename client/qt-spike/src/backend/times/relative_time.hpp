#pragma once

#include <cstdint>
#include <string>

#include "zb/base/clock.hpp"

namespace zb::backend {

// How long ago a moment in Unix milliseconds was, in Russian: "5 минут назад" under seven
// days (a moment in the future counts as "1 секунду назад"), from then on the local date such
// as "3 марта", with the year when it is not the current local year, and "давно" for a moment
// outside the calendar's range. Local dates follow the system's time zone.
std::string relative_time_text(std::int64_t moment_ms,
                               const Clock& clock = SystemClock::instance());

}  // namespace zb::backend
