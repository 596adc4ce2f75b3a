#pragma once

// The one way the client starts a thread of its own (workers, the draft writer, blocking
// bodies): a stack reservation of 2 MiB, or the minimum that ZB_THREAD_STACK_BYTES sets as a
// decimal number of bytes, and no name.

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace zb::net {

inline constexpr std::size_t kDefaultThreadStackBytes = 2 * 1024 * 1024;
inline constexpr std::string_view kThreadStackSetting = "ZB_THREAD_STACK_BYTES";

// The stack size a setting gives: its value when it is a decimal number above zero, raised to
// the system's minimum; the default when it is missing or malformed.
std::size_t thread_stack_bytes_for(std::optional<std::string_view> setting);

// The stack size of this process, from ZB_THREAD_STACK_BYTES as it stood at the first call.
std::size_t thread_stack_bytes();

// Starts `body` on a new joinable thread; throws std::system_error when the system refuses it.
pthread_t start_thread(std::move_only_function<void()> body);

// The same for a thread nobody joins.
void start_detached_thread(std::move_only_function<void()> body);

}  // namespace zb::net
