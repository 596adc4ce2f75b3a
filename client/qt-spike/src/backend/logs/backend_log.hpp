#pragma once

// The backend log: "startup.log" in the data folder, which every launch appends to, and one
// file per launch in its folder "logs". Lines are written straight to disk from any thread,
// before Qt exists and after it is gone, and a failure is never reported to the caller. No
// caller passes a token, a key or message text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>
#include <span>
#include <string_view>

#include "zb/base/clock.hpp"
#include "zb/net/log.hpp"

namespace zb::backend {

// Appends one line: local time ("2026-01-31 23:59:59.123"), " pid=", the process id, a blank,
// `message` as it is (later lines of a multi-line message carry no prefix) and a line feed, to
// both files. When the data folder cannot be had nothing is written; when "logs" cannot be
// created the line goes to "startup.log" only.
void write_log_line(std::string_view message);

// Opens `path` for appending (created with mode 0600 when missing), writes all of `bytes` in
// as few writes as the system allows (retrying an interrupted one, stopping at any other error
// or a write that takes nothing) and closes it. Errors are dropped; a symbolic link or a file
// of another user is not written to.
void append_to_file(const std::filesystem::path& path, std::span<const char> bytes);

// The file of this launch in `logs_folder`: "launch-" + local time "%Y%m%d-%H%M%S" + "-" +
// process id + ".log". Fixed by the first call of the process; later calls return that path
// whatever folder they give.
const std::filesystem::path& launch_log_path(const std::filesystem::path& logs_folder);

// `write_log_line` in the shape of the network layer's sink, for net::set_log_sink.
net::LogSink backend_log_sink();

// The fatal-failure report: "panic: " + "file:line:column" of `where` and, when there is one,
// a line feed and `message`, through write_log_line. Nothing goes to standard error.
void log_panic(const std::source_location& where, std::optional<std::string_view> message);

// The wall clock of both logs' lines and of the launch file's name: SystemClock unless a test
// installs another one (which must outlive its use).
void set_log_clock(const Clock& clock);
const Clock& log_clock();

// `unix_ms` as local time "%Y-%m-%d<separator>%H:%M:%S.mmm".
std::string format_local_time(std::int64_t unix_ms, char separator);

}  // namespace zb::backend
