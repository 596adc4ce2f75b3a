/*
 * Turns a fault into log_panic entries followed by std::abort, whether run_guarded caught it or it
 * reached std::terminate.
 */
#include "bridge/failure_guard.hpp"

#include <cstdlib>
#include <string>

#include "backend/logs/backend_log.hpp"

namespace zb::bridge {
namespace {

[[noreturn]] void on_terminate() {
  const std::exception_ptr failure = std::current_exception();
  // Null when std::terminate was called with no exception in flight; std::rethrow_exception must
  // not get a null pointer, hence the fixed text.
  if (failure) {
    backend::log_panic(std::source_location::current(), describe_failure(failure));
  } else {
    backend::log_panic(std::source_location::current(), "terminate called without a fault");
  }
  std::abort();
}

}  // namespace

std::string_view describe_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    // The view borrows the exception's own text, so callers use it while they still hold
    // `failure`.
    return e.what();
  } catch (...) {
    return "a fault of unknown kind";
  }
}

void abort_after_failure(std::string_view label, std::exception_ptr failure,
                         const std::source_location& where) {
  backend::log_panic(where, describe_failure(failure));
  backend::log_panic(where, std::string(label) + " failed; the process aborts");
  std::abort();
}

void install_terminate_hook() {
  std::set_terminate(on_terminate);
}

}  // namespace zb::bridge
