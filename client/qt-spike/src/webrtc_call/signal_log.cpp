/*
 * Limits log lines by counting them in a window that a signal starts and the first one 10 s or
 * more later replaces.
 */
#include "webrtc_call/signal_log.hpp"

#include <fmt/format.h>

#include "zb/base/log_text.hpp"

namespace zb::call {

std::optional<std::string> SignalLog::line_for(std::string_view kind, std::int64_t now) {
  if (!window_start_ || now - *window_start_ >= kSignalLogWindow.count()) {
    window_start_ = now;
    lines_in_window_ = 0;
  }
  if (lines_in_window_ == kSignalLinesPerWindow) {
    ++unlogged_;
    return std::nullopt;
  }
  ++lines_in_window_;
  std::string line = std::string(kSignalReceivedLine) + log_text(kind);
  // The count outlives its window: after 25 signals in one, the next window's first line reports
  // 5.
  if (unlogged_ > 0) {
    line += fmt::format(" ({} earlier signals not logged)", unlogged_);
    unlogged_ = 0;
  }
  return line;
}

}  // namespace zb::call
