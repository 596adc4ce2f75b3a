#pragma once

#include <utility>

#include "zb/base/async/async_lock.hpp"

namespace zb::ice {

// A value of the agent state with the asynchronous lock that guards it: `value` is touched
// only while a guard of `lock` is held.
template <class T>
struct AsyncLocked {
  AsyncLocked() = default;
  explicit AsyncLocked(T initial) : value(std::move(initial)) {}

  AsyncLock lock;
  T value{};
};

}  // namespace zb::ice
