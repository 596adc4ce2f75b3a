/*
 * Builds timestamped log lines and appends them to files with plain system calls, opening and
 * closing the file for each append. The network sink and the panic report both end in
 * write_log_line, which takes its time from log_clock and its second file from launch_log_path.
 * The shared state is the installed clock and the launch file's path, fixed on first use, so
 * another clock must be installed before the first line if that file's name is to follow it.
 */
#include "backend/logs/backend_log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <string>

#include "backend/runtime/data_folder.hpp"
#include "backend/times/local_time.hpp"

namespace zb::backend {
namespace {

std::atomic<const Clock*> installed_clock{nullptr};

}  // namespace

std::string format_local_time(std::int64_t unix_ms, char separator) {
  // Years count from 1900 and months from 0, so a zeroed value, the fallback for a time that
  // cannot be converted, prints as "1900-01-00 00:00:00.000".
  const auto [t, millis] = local_time(unix_ms).value_or(LocalTime{});
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}.{:03}", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, separator, t.tm_hour, t.tm_min, t.tm_sec, millis);
}

void set_log_clock(const Clock& clock) {
  installed_clock.store(&clock);
}

const Clock& log_clock() {
  const Clock* clock = installed_clock.load();
  return clock != nullptr ? *clock : SystemClock::instance();
}

void append_to_file(const std::filesystem::path& path, std::span<const char> bytes) {
  // O_APPEND puts each write at the current end of the file, so threads and processes sharing a
  // log do not overwrite one another's lines.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // A log that another user owns is not written to (the start refuses such a profile).
  struct stat status {};
  if (::fstat(fd, &status) != 0 || status.st_uid != ::geteuid()) {
    ::close(fd);
    return;
  }
  // A write may take only part of the bytes: after 30 of 100, the span shrinks to the remaining 70
  // and the loop goes on.
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  ::close(fd);
}

const std::filesystem::path& launch_log_path(const std::filesystem::path& logs_folder) {
  // A function-local static is initialised once, with concurrent first callers waiting for
  // it; it is never destroyed, so a line written from an exit handler still finds it.
  static const std::filesystem::path& fixed = *new std::filesystem::path([&] {
    const std::tm t = local_time(log_clock().now_ms()).value_or(LocalTime{}).fields;
    return logs_folder / fmt::format("launch-{:04}{:02}{:02}-{:02}{:02}{:02}-{}.log",
                                     t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                                     t.tm_sec, ::getpid());
  }());
  return fixed;
}

void write_log_line(std::string_view message) {
  const auto folder = data_folder();
  if (!folder) return;
  const std::string line = fmt::format(
      "{} pid={} {}\n", format_local_time(log_clock().now_ms(), ' '), ::getpid(), message);
  append_to_file(*folder / "startup.log", line);
  const auto logs = *folder / "logs";
  if (!create_private_folder(logs)) return;
  append_to_file(launch_log_path(logs), line);
}

net::LogSink backend_log_sink() {
  return [](std::string_view line) { write_log_line(line); };
}

void log_panic(const std::source_location& where, std::optional<std::string_view> message) {
  std::string text =
      fmt::format("panic: {}:{}:{}", where.file_name(), where.line(), where.column());
  if (message) {
    text += '\n';
    text += *message;
  }
  // Passed on as one text, so the location and the message share a single time and process id
  // prefix.
  write_log_line(text);
}

}  // namespace zb::backend
