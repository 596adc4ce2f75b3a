/*
 * Starts POSIX threads whose stack size comes from an environment setting. The body passes from
 * the caller to the new thread, which destroys it after running it.
 */
#include "zb/net/thread_start.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

namespace zb::net {
namespace {

using Body = std::move_only_function<void()>;

// `pthread_create` passes a single raw pointer, so ownership is taken up again here.
void* run_body(void* owned) {
  const std::unique_ptr<Body> body(static_cast<Body*>(owned));
  (*body)();
  return nullptr;
}

}  // namespace

// Only a whole positive decimal number counts: `1M`, `0`, `-5` or a number too large for `size_t`
// gives the default. `1` is raised to `PTHREAD_STACK_MIN`, as smaller stacks are refused.
std::size_t thread_stack_bytes_for(std::optional<std::string_view> setting) {
  if (!setting || setting->empty()) return kDefaultThreadStackBytes;
  std::size_t bytes = 0;
  const char* end = setting->data() + setting->size();
  const auto [stop, failure] = std::from_chars(setting->data(), end, bytes);
  if (failure != std::errc() || stop != end || bytes == 0) return kDefaultThreadStackBytes;
  return std::max(bytes, static_cast<std::size_t>(PTHREAD_STACK_MIN));
}

std::size_t thread_stack_bytes() {
  // Read once, on first use; later changes to the environment have no effect.
  static const std::size_t bytes = [] {
    const char* setting = std::getenv(std::string(kThreadStackSetting).c_str());
    return thread_stack_bytes_for(setting ? std::optional<std::string_view>(setting)
                                          : std::nullopt);
  }();
  return bytes;
}

pthread_t start_thread(Body body) {
  auto owned = std::make_unique<Body>(std::move(body));
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int refused = pthread_attr_setstacksize(&attributes, thread_stack_bytes());
  pthread_t handle{};
  if (refused == 0) refused = pthread_create(&handle, &attributes, run_body, owned.get());
  pthread_attr_destroy(&attributes);
  // `owned` still holds the body here, so a thread that did not start leaks nothing. Both calls
  // return their error number instead of setting `errno`.
  if (refused != 0) throw std::system_error(refused, std::generic_category(), "start a thread");
  owned.release();  // the thread owns it now
  return handle;
}

void start_detached_thread(Body body) {
  pthread_detach(start_thread(std::move(body)));
}

}  // namespace zb::net
