#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "zb/base/error.hpp"
#include "zb/net/blocking_pool.hpp"

namespace zb::net {

// The single-threaded asynchronous run time of one worker thread: an io_context that the thread
// itself drives, with timers and I/O, and a pool of blocking threads (`run_blocking`). A task
// may start companions on it (co_spawn on its own executor, as the sync task does with the push
// listener); they run interleaved with the task.
//
// Dropping the run time, in this order: the scheduler stops and blocking bodies that finish
// from then on have their completions discarded; every unfinished task is destroyed where it
// stands, so that its RAII guards run (a call's guard clears `keep_running`, on which its
// capture and playback bodies return); then every blocking thread is joined, without a
// time-out. Joining first would wait for ever on a body that waits for a guard. The order of
// the members below gives this order.
class WorkerRuntime {
 public:
  WorkerRuntime();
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
  struct Stopper {
    boost::asio::io_context& context;
    BlockingPool& pool;
    ~Stopper() {
      pool.stop();
      context.stop();
    }
  };

  static std::string describe_exception(std::exception_ptr failure);

  BlockingPool pool_;                // destroyed last: joins the blocking threads
  boost::asio::io_context context_;  // destroyed second: destroys the unfinished tasks
  Stopper stopper_;                  // destroyed first: stops the scheduler and the pool
};

// The blocking pool of the run time that drives `executor`; throws std::logic_error when the
// executor does not belong to a WorkerRuntime.
BlockingPool& blocking_pool_of(const boost::asio::any_io_executor& executor);

namespace detail {

// What a blocking body hands back to its task. `wake` is touched on the task's thread only.
template <class T>
struct BlockingCall {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::optional<Stored> value;
  std::exception_ptr failure;
  bool finished = false;
  boost::asio::steady_timer* wake = nullptr;
};

}  // namespace detail

// Runs `body` on a blocking thread of the current run time and resumes the awaiting task with
// its result (or its exception) on the task's own thread. The body cannot be stopped from here:
// it must return on its own, for example when a flag that a guard of the task clears turns
// false. A task cancelled while it waits gets operation_aborted; the body runs on regardless.
template <class Body>
boost::asio::awaitable<std::invoke_result_t<Body&>> run_blocking(Body body) {
  using T = std::invoke_result_t<Body&>;
  const auto executor = co_await boost::asio::this_coro::executor;
  auto call = std::make_shared<detail::BlockingCall<T>>();
  boost::asio::steady_timer wake(executor, boost::asio::steady_timer::time_point::max());
  call->wake = &wake;
  struct Detach {
    detail::BlockingCall<T>& call;
    ~Detach() { call.wake = nullptr; }
  } detach{*call};

  blocking_pool_of(executor).start(
      executor,
      [call, body = std::move(body)]() mutable {
        try {
          if constexpr (std::is_void_v<T>) {
            body();
            call->value.emplace();
          } else {
            call->value.emplace(body());
          }
        } catch (...) {
          call->failure = std::current_exception();
        }
      },
      [call] {
        call->finished = true;
        if (call->wake) call->wake->cancel();
      });
  co_await wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (!call->finished) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  if (call->failure) std::rethrow_exception(call->failure);
  if constexpr (!std::is_void_v<T>) co_return std::move(*call->value);
}

}  // namespace zb::net
