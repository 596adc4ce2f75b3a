#include "zb/net/runtime.hpp"

#include <string>

namespace zb::net {

std::string WorkerRuntime::describe_exception(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string("task failed: ") + e.what();
  } catch (...) {
    return "task failed with an unknown exception";
  }
}

}  // namespace zb::net
