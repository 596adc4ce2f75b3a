#pragma once

// The log lines of one call's received signals. The peer chooses each signal's kind, so a line
// names it escaped and cut, and the lines are rate-limited: at most kSignalLinesPerWindow in any
// window of kSignalLogWindow; the rest are counted, and the next line let through says how many
// went unlogged.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zb::call {

using namespace std::chrono_literals;

inline constexpr std::size_t kSignalLinesPerWindow = 20;
inline constexpr std::chrono::nanoseconds kSignalLogWindow = 10s;
inline constexpr std::string_view kSignalReceivedLine = "WebRTC signal received: ";

class SignalLog {
 public:
  // The line for a signal of `kind` received at `now` (monotonic nanoseconds), or none while
  // the window's lines are used up.
  std::optional<std::string> line_for(std::string_view kind, std::int64_t now);

 private:
  std::optional<std::int64_t> window_start_;
  std::size_t lines_in_window_ = 0;
  std::size_t unlogged_ = 0;
};

}  // namespace zb::call
