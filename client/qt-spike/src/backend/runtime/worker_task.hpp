#pragma once

// The shell of every worker thread's task: a single-threaded run time of the worker's own, the
// task run on it to its end, the fixed text when the run time cannot start, and no result at
// all when the task fails with a fault.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "backend/logs/backend_log.hpp"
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

// What builds a worker's run time: new_operation_runtime, or a test's double.
using OperationRuntimeFactory =
    std::function<std::expected<std::unique_ptr<net::WorkerRuntime>, std::string_view>()>;

// The second half of run_worker_task, for a shell that builds the run time itself: `task` run
// to its end on `runtime`, which is dropped before the outcome is handed back; a fault is
// logged and gives nothing.
template <class Outcome>
std::optional<Outcome> run_task_on(std::unique_ptr<net::WorkerRuntime> runtime,
                                   boost::asio::awaitable<Outcome> task,
                                   const std::source_location& where) {
  auto outcome = runtime->run(
      [](boost::asio::awaitable<Outcome> inner) -> boost::asio::awaitable<Result<Outcome>> {
        co_return co_await std::move(inner);
      }(std::move(task)));
  runtime.reset();
  if (outcome) return std::move(*outcome);
  log_panic(where, outcome.error().to_string());
  return std::nullopt;
}

// Runs `task` on a run time of its own and hands back its outcome. `Outcome` is a value-or-text
// result: a std::expected with a text error, or a variant that holds a text for a failure; when
// the run time cannot be built the outcome is kRuntimeUnavailable and the task never runs. A
// fault that escapes the task is logged through log_panic and gives nothing: that worker ends
// without a result while the process goes on. The run time is dropped before the outcome is
// handed back, so a worker posts it only once every blocking body of the operation has returned.
template <class Outcome>
std::optional<Outcome> run_worker_task(
    boost::asio::awaitable<Outcome> task,
    const OperationRuntimeFactory& new_runtime = new_operation_runtime,
    const std::source_location& where = std::source_location::current()) {
  auto runtime = new_runtime();
  if (!runtime) {
    if constexpr (requires { typename Outcome::error_type; }) {
      return Outcome(std::unexpected(std::string(kRuntimeUnavailable)));
    } else {
      return Outcome(std::string(kRuntimeUnavailable));
    }
  }
  return run_task_on(std::move(*runtime), std::move(task), where);
}

}  // namespace zb::backend
