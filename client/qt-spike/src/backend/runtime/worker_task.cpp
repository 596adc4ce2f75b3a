#include "backend/runtime/worker_task.hpp"

#include <atomic>
#include <exception>

namespace zb::backend {
namespace {

std::atomic<bool> refused{false};

}  // namespace

std::expected<std::unique_ptr<net::WorkerRuntime>, std::string_view> new_operation_runtime() {
  if (refused.load()) return std::unexpected(kRuntimeUnavailable);
  try {
    return std::make_unique<net::WorkerRuntime>();
  } catch (const std::exception&) {  // the system refused the poller or the wake-up descriptor
    return std::unexpected(kRuntimeUnavailable);
  }
}

void testing::refuse_operation_runtimes(bool refuse) {
  refused.store(refuse);
}

}  // namespace zb::backend
