#pragma once

// The shell of every worker thread's task: a single-threaded run time of the worker's own, the
// task run on it to its end, and the fixed text when the run time cannot start.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "zb/net/runtime.hpp"

namespace zb::backend {

inline constexpr std::string_view kRuntimeUnavailable = "Не удалось запустить клиентский runtime";

// `Outcome` is a value-or-text result: a std::expected with a text error, or a variant that
// holds a text for a failure.
template <class Outcome>
Outcome run_worker_task(boost::asio::awaitable<Outcome> task) {
  net::WorkerRuntime runtime;
  auto outcome = runtime.run([](boost::asio::awaitable<Outcome> inner)
                                 -> boost::asio::awaitable<Result<Outcome>> {
    co_return co_await std::move(inner);
  }(std::move(task)));
  if (outcome) return std::move(*outcome);
  if constexpr (requires { typename Outcome::error_type; }) {
    return std::unexpected(std::string(kRuntimeUnavailable));
  } else {
    return Outcome(std::string(kRuntimeUnavailable));
  }
}

}  // namespace zb::backend
