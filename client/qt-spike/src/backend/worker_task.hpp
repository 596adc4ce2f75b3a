#pragma once

// The shell of every worker thread's task: a single-threaded run time of the worker's own, the
// task run on it to its end, and the fixed text when the run time cannot start.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "zb/net/runtime.hpp"

namespace zb::backend {

inline constexpr std::string_view kRuntimeUnavailable = "Не удалось запустить клиентский runtime";

// The run time of one worker operation, or kRuntimeUnavailable when it cannot be built (the
// system's own error is not kept).
std::expected<std::unique_ptr<net::WorkerRuntime>, std::string_view> new_operation_runtime();

namespace testing {
// While set, new_operation_runtime fails as if the system refused the run time's resources.
void refuse_operation_runtimes(bool refuse);
}  // namespace testing

// `Outcome` is a value-or-text result: a std::expected with a text error, or a variant that
// holds a text for a failure. The run time is dropped before the outcome is handed back, so a
// worker posts it only once every blocking body of the operation has returned.
template <class Outcome>
Outcome run_worker_task(boost::asio::awaitable<Outcome> task) {
  auto failed = [] {
    if constexpr (requires { typename Outcome::error_type; }) {
      return Outcome(std::unexpected(std::string(kRuntimeUnavailable)));
    } else {
      return Outcome(std::string(kRuntimeUnavailable));
    }
  };
  auto runtime = new_operation_runtime();
  if (!runtime) return failed();
  auto outcome = (*runtime)->run(
      [](boost::asio::awaitable<Outcome> inner) -> boost::asio::awaitable<Result<Outcome>> {
        co_return co_await std::move(inner);
      }(std::move(task)));
  runtime->reset();
  if (outcome) return std::move(*outcome);
  return failed();
}

}  // namespace zb::backend
