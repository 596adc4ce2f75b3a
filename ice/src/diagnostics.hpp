#pragma once

// The ICE library's diagnostic lines. Nothing receives them unless a sink is attached and a
// maximum level above Off is set: the program does neither, so the agent's lines are written
// nowhere (the backend's own log lines never pass through here); tests attach a capturing
// sink. A line is formatted only when its level is enabled.

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

namespace zb::ice {

enum class LogLevel : std::uint8_t { Off, Error, Warn, Info, Debug, Trace };

// "error", "warn", "info", "debug", "trace" ("off" for Off).
std::string_view level_name(LogLevel level);

using DiagnosticSink = std::function<void(LogLevel level, std::string_view line)>;

// Replaces the process-wide sink; an empty function removes it. Safe from any thread.
void set_diagnostic_sink(DiagnosticSink sink);

// The one maximum level, Off at the start: levels above it are not written.
void set_max_level(LogLevel level);
LogLevel max_level();
bool level_enabled(LogLevel level);

// Hands a formatted line to the sink; called by `log` once the level is known to be enabled.
void write_diagnostic(LogLevel level, std::string_view line);

template <class... Args>
void log(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
  if (!level_enabled(level)) return;
  write_diagnostic(level, fmt::format(format, std::forward<Args>(args)...));
}

// Datagrams the library dropped (a full buffer, an unknown sender), counted whatever the level.
void count_dropped_datagram();
std::uint64_t dropped_datagrams();

}  // namespace zb::ice
