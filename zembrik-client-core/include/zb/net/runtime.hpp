#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "zb/base/error.hpp"

namespace zb::net {

// The single-threaded asynchronous run time of one worker thread: an io_context that the thread
// itself drives. A task may start companions on it (co_spawn on its own executor, as the sync
// task does with the push listener); they run interleaved with the task and are dropped,
// wherever they stand, when the run time is destroyed.
class WorkerRuntime {
 public:
  WorkerRuntime() : context_(1) {}
  WorkerRuntime(const WorkerRuntime&) = delete;
  WorkerRuntime& operator=(const WorkerRuntime&) = delete;

  boost::asio::io_context& context() { return context_; }

  // Drives `task` to its end on the calling thread and returns its result. Companions that are
  // still waiting stay suspended until the run time is run again or destroyed. An exception
  // that escapes the task becomes an error value.
  template <class T>
  Result<T> run(boost::asio::awaitable<Result<T>> task) {
    std::optional<Result<T>> outcome;
    boost::asio::co_spawn(
        context_,
        [&outcome, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
          outcome.emplace(co_await std::move(task));
        },
        [this, &outcome](std::exception_ptr failure) {
          if (failure) outcome.emplace(fail(describe_exception(failure)));
          context_.stop();
        });
    context_.restart();
    context_.run();
    if (!outcome) return fail("task ended without a result");
    return std::move(*outcome);
  }

 private:
  static std::string describe_exception(std::exception_ptr failure);

  boost::asio::io_context context_;
};

}  // namespace zb::net
