/*
 * Passes diagnostic lines to one process-wide sink and keeps the level limit and the
 * dropped-datagram count beside it. write_diagnostic does not check the level, so filtering is
 * left to its caller through level_enabled.
 */
#include "diagnostics.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace zb::ice {
namespace {

std::atomic<LogLevel> g_max_level{LogLevel::Off};
std::atomic<std::uint64_t> g_dropped_datagrams{0};

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const DiagnosticSink>& sink_slot() {
  static std::shared_ptr<const DiagnosticSink> sink;
  return sink;
}

}  // namespace

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Off:
      return "off";
    case LogLevel::Error:
      return "error";
    case LogLevel::Warn:
      return "warn";
    case LogLevel::Info:
      return "info";
    case LogLevel::Debug:
      return "debug";
    case LogLevel::Trace:
      break;
  }
  return "trace";
}

void set_diagnostic_sink(DiagnosticSink sink) {
  // An empty function is stored as null, which write_diagnostic takes as no sink.
  auto installed = sink ? std::make_shared<const DiagnosticSink>(std::move(sink)) : nullptr;
  const std::lock_guard lock(sink_mutex());
  sink_slot() = std::move(installed);
}

void set_max_level(LogLevel level) { g_max_level.store(level, std::memory_order_relaxed); }

LogLevel max_level() { return g_max_level.load(std::memory_order_relaxed); }

// Off needs its own test: with the limit at Off, Off <= Off would pass.
bool level_enabled(LogLevel level) { return level != LogLevel::Off && level <= max_level(); }

void write_diagnostic(LogLevel level, std::string_view line) {
  std::shared_ptr<const DiagnosticSink> sink;
  {
    const std::lock_guard lock(sink_mutex());
    // The copied share keeps the sink alive and lets it run outside the lock, so the sink may
    // itself log or install another; a replaced sink can still finish a running call.
    sink = sink_slot();
  }
  if (sink) (*sink)(level, line);
}

void count_dropped_datagram() { g_dropped_datagrams.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t dropped_datagrams() { return g_dropped_datagrams.load(std::memory_order_relaxed); }

}  // namespace zb::ice
