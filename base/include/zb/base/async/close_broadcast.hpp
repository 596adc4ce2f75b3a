#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>

#include "zb/base/async/wake_list.hpp"

namespace zb {

namespace async_detail {

struct CloseBroadcastState {
  std::mutex mutex;
  bool closed = false;
  WakeList waiters;
};

}  // namespace async_detail

// A subscriber of a CloseBroadcast; copies are further subscribers.
class CloseSubscriber {
 public:
  explicit CloseSubscriber(std::shared_ptr<async_detail::CloseBroadcastState> state)
      : state_(std::move(state)) {}

  bool is_closed() const {
    const std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  // Ends once the broadcast's sender is gone (at once when it already is).
  boost::asio::awaitable<void> closed() const {
    const auto held = state_;  // the waiting task's share: see wait_until
    auto& state = *held;
    co_await async_detail::wait_until(state.mutex, state.waiters, [&state] { return state.closed; });
  }

 private:
  std::shared_ptr<async_detail::CloseBroadcastState> state_;
};

// A one-time event that every subscriber sees: nothing is ever sent, and dropping the sender
// (destroying or resetting it) is the event. `auto [sender, subscriber] = CloseBroadcast();`
struct CloseBroadcast {
  // The one sender; moving it hands the event over.
  class Sender {
   public:
    explicit Sender(std::shared_ptr<async_detail::CloseBroadcastState> state)
        : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { reset(); }
    void reset() {
      if (!state_) return;
      // Released after the lock: this may be the last share of the state and its mutex.
      const auto state = std::move(state_);
      const std::lock_guard lock(state->mutex);
      state->closed = true;
      state->waiters.wake_all();
    }

   private:
    std::shared_ptr<async_detail::CloseBroadcastState> state_;
  };

  CloseBroadcast() : CloseBroadcast(std::make_shared<async_detail::CloseBroadcastState>()) {}

  Sender sender;
  CloseSubscriber subscriber;

 private:
  explicit CloseBroadcast(const std::shared_ptr<async_detail::CloseBroadcastState>& state)
      : sender(state), subscriber(state) {}
};

}  // namespace zb
