#pragma once

#include <fmt/format.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zb::net::detail {

// Calls `on_expire` once when `timeout` passes while the Deadline still exists; without a
// timeout it never fires. On expiry the owner closes its socket, which ends every pending
// operation on it; the owner then asks expired() to tell a time-out from other failures.
class Deadline {
 public:
  Deadline(boost::asio::any_io_executor executor, std::optional<std::chrono::milliseconds> timeout,
           std::function<void()> on_expire)
      : state_(std::make_shared<State>(executor, std::move(on_expire))) {
    if (!timeout) return;
    state_->timer.expires_after(*timeout);
    state_->timer.async_wait([weak = std::weak_ptr<State>(state_)](boost::system::error_code ec) {
      const auto state = weak.lock();
      if (ec || !state) return;
      state->expired = true;
      state->on_expire();
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool expired() const { return state_->expired; }

 private:
  struct State {
    State(boost::asio::any_io_executor executor, std::function<void()> callback)
        : timer(executor), on_expire(std::move(callback)) {}
    boost::asio::steady_timer timer;
    std::function<void()> on_expire;
    bool expired = false;
  };
  std::shared_ptr<State> state_;
};

// "15 s" for whole seconds, "250 ms" otherwise.
inline std::string describe_duration(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return fmt::format("{} s", duration.count() / 1000);
  return fmt::format("{} ms", duration.count());
}

}  // namespace zb::net::detail
