#pragma once

// What the networking tests share: a run time the test drives, and the one configuration under
// which a test may gather on real interfaces. A test with real sockets binds and sends on
// 127.0.0.1 or ::1 only and gathers with loopback included and an IP filter that passes
// loopback addresses alone; anything wider runs on the virtual network.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics.hpp"
#include "net/interfaces.hpp"
#include "util/ip_literal.hpp"
#include "zb/base/clock.hpp"

namespace zb::ice {

// Test messages show socket addresses as text.
inline void PrintTo(const SocketAddr& address, std::ostream* out) {
  *out << format_socket_addr(address);
}

}  // namespace zb::ice

namespace zb::ice::test {

inline const SocketAddr kLoopbackV4{boost::asio::ip::make_address("127.0.0.1"), 0};
inline const SocketAddr kLoopbackV6{boost::asio::ip::make_address("::1"), 0};

// Host gathering on the machine's own interfaces, restricted to loopback.
struct LoopbackGathering {
  bool include_loopback = true;
  net::IpFilter ip_filter = [](const boost::asio::ip::address& ip) { return ip.is_loopback(); };
};

// Records the library's diagnostic lines up to `level` while it lives.
class DiagnosticCapture {
 public:
  explicit DiagnosticCapture(LogLevel level) {
    set_diagnostic_sink([this](LogLevel line_level, std::string_view line) {
      const std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      levels_.push_back(line_level);
    });
    set_max_level(level);
  }
  ~DiagnosticCapture() {
    set_diagnostic_sink(nullptr);
    set_max_level(LogLevel::Off);
  }
  std::vector<std::string> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines written at `level` alone.
  std::vector<std::string> lines_at(LogLevel level) const {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> matching;
    for (std::size_t k = 0; k < lines_.size(); ++k) {
      if (levels_[k] == level) matching.push_back(lines_[k]);
    }
    return matching;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<LogLevel> levels_;
};

// A run time that the test drives: tasks run only inside `settle`, `advance` and `run`.
class DrivenRunTime {
 public:
  template <class Task>
  void spawn(Task task) {
    boost::asio::co_spawn(context_, std::move(task), boost::asio::detached);
  }

  // Runs every task until each one waits.
  void settle() {
    context_.restart();
    context_.poll();
  }

  // Moves the virtual clock on and lets the tasks that fall due run.
  void advance(std::chrono::nanoseconds step) {
    settle();
    clock_.advance(step);
    settle();
  }

  // Runs `task` to its end, waiting on real I/O as long as it takes (at most `limit`).
  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::optional<T> result;
    spawn([&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); });
    context_.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!result && std::chrono::steady_clock::now() < deadline) {
      context_.run_one_for(std::chrono::milliseconds(50));
    }
    if (!result) throw std::runtime_error("the task did not end in time");
    return std::move(*result);
  }

  boost::asio::io_context& context() { return context_; }
  VirtualClock& clock() { return clock_; }

 private:
  // The clock outlives the context: tasks still sleeping on it when the run time ends are
  // destroyed with the context, and each takes its timer off the clock as it goes.
  VirtualClock clock_;
  boost::asio::io_context context_;
};

}  // namespace zb::ice::test
