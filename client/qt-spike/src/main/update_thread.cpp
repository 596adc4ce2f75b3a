/*
 * Runs one update check on a thread that nobody waits for, so the log is the only place where its
 * failures appear. The services move from the starter into the thread's closure and on into the
 * coroutine, which then owns them for the whole run.
 */
#include "main/update_thread.hpp"

#include <pthread.h>

#include <cstdlib>
#include <source_location>
#include <string>
#include <system_error>
#include <utility>

#include "backend/logs/backend_log.hpp"
#include "backend/runtime/worker_task.hpp"
#include "zb/net/thread_start.hpp"

namespace zb::program {

void update_worker(UpdateServices services) {
  auto runtime = backend::new_operation_runtime();
  if (!runtime) {
    backend::write_log_line(std::string(kUpdateDeferred) + std::string(runtime.error()));
    return;
  }
  // A fault is logged as a panic and ends the thread.
  const auto outcome = backend::run_task_on(
      std::move(*runtime), run_update_check(std::move(services)), std::source_location::current());
  // Two layers: the outer one is empty after a fault, the inner one is the check's own Status, so
  // this line covers only a check that returned an error.
  if (outcome && !*outcome) {
    backend::write_log_line(std::string(kUpdateDeferred) + outcome->error().to_string());
  }
}

void start_update_thread(UpdateServices services) {
  if (std::getenv(std::string(kSmokeTestVariable).c_str()) != nullptr) return;
  try {
    // The closure is mutable so that its services can be moved out; its body runs once.
    net::start_detached_thread([services = std::move(services)]() mutable {
      ::pthread_setname_np(::pthread_self(), kUpdateThreadName);
      update_worker(std::move(services));
    });
  } catch (const std::system_error& refused) {
    backend::write_log_line(std::string("cannot start update worker: ") + refused.code().message());
  }
}

}  // namespace zb::program
