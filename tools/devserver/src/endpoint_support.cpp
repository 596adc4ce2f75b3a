/*
 * Turns server failures into a logged error with a fixed 500 reply, path segments into UUIDs, and
 * Unix milliseconds into UTC text.
 */
#include "endpoint_support.hpp"

#include <fmt/format.h>

#include <chrono>

#include "log.hpp"

namespace zb::devserver {

Response internal_error(const Error& error) {
  log_line("internal error: " + error.to_string());
  return text_response(500, "internal server error");
}

// A segment the route does not have and one that does not parse get the same 400.
Checked<Uuid> uuid_parameter(const Request& request, std::string_view name) {
  const auto found = request.path_parameters.find(name);
  if (found != request.path_parameters.end()) {
    if (auto id = Uuid::parse(found->second)) return *id;
  }
  return refuse(400, fmt::format("`{}` is not a UUID", name));
}

std::string format_timestamp(std::int64_t unix_ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> instant{milliseconds(unix_ms)};
  // floor rounds towards the past, so the time of day stays non-negative before 1970 too: -1 gives
  // "1969-12-31T23:59:59.999Z".
  const sys_days day = floor<days>(instant);
  const year_month_day date(day);
  const hh_mm_ss time(instant - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count(),
                     time.subseconds().count());
}

}  // namespace zb::devserver
