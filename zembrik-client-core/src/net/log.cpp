/*
 * Hands log lines to one sink shared by the whole process; while none is installed, lines are
 * dropped.
 */
#include "zb/net/log.hpp"

#include <mutex>
#include <utility>

namespace zb::net {
namespace {

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

LogSink& sink() {
  static LogSink installed;
  return installed;
}

}  // namespace

void set_log_sink(LogSink replacement) {
  const std::lock_guard lock(sink_mutex());
  sink() = std::move(replacement);
}

// The sink runs with the mutex held, so it must not call `log_line` or `set_log_sink` itself: the
// mutex is not recursive.
void log_line(std::string_view line) {
  const std::lock_guard lock(sink_mutex());
  if (sink()) sink()(line);
}

}  // namespace zb::net
