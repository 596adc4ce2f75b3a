#pragma once

// The pattern of every worker that posts one result: started by an invokable on the interface
// thread with copies of what it needs, it runs one task on a run time of its own, drops the run
// time, posts the outcome and drops its handle.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <type_traits>
#include <utility>

#include "backend/runtime/worker_task.hpp"
#include "bridge/backend_environment.hpp"
#include "bridge/post_guard.hpp"
#include "zb/net/thread_start.hpp"

namespace zb::bridge {

// The fault report of a worker whose caller needs none.
struct NoFaultReport {};

// Starts the worker of `task` (a coroutine that has not begun and owns its copies) on a new
// detached thread. Its outcome is applied on the interface thread by `apply(ChatBackend&,
// Outcome)`; a refused post drops it silently. A fault inside the task is logged and posts
// only `faulted(ChatBackend&)`, when given: an invokable that lets one worker run at a time
// learns so that its worker ended. A refused thread is a fault of the calling invokable
// (std::system_error).
template <class Outcome, class Apply, class Faulted = NoFaultReport>
void start_worker(QtThreadHandle handle, boost::asio::awaitable<Outcome> task, Apply apply,
                  Faulted faulted = {}) {
  net::start_detached_thread([handle = std::move(handle), task = std::move(task),
                              apply = std::move(apply), faulted = std::move(faulted),
                              new_runtime = backend_environment().new_runtime]() mutable {
    if (auto outcome = backend::run_worker_task(std::move(task), new_runtime)) {
      // Held on the heap: g++ 12 misreads moves of a closure holding a std::expected as
      // reads of uninitialised memory.
      queue_result(handle, [apply = std::move(apply),
                            owned = std::make_unique<Outcome>(std::move(*outcome))](
                               ChatBackend& object) mutable { apply(object, std::move(*owned)); });
    } else if constexpr (!std::is_same_v<Faulted, NoFaultReport>) {
      queue_result(handle, std::move(faulted));
    }
    handle.reset();
  });
}

}  // namespace zb::bridge
