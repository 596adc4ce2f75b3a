#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "zb/base/async/wake_list.hpp"

namespace zb {

namespace async_detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  WakeList waiters;
};

}  // namespace async_detail

// A receiver of a Watch: it remembers the version it last saw. Copies start from the version
// of the original.
template <class T>
class WatchReceiver {
 public:
  // Starts with the current version seen.
  explicit WatchReceiver(std::shared_ptr<async_detail::WatchState<T>> state)
      : state_(std::move(state)) {
    const std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
  }

  // The current value, which also counts as seen.
  T borrow_and_update() {
    const std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  T borrow() const {
    const std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // Waits for a version this receiver has not seen and marks it seen: true for a change, false
  // once the sender is gone with nothing new. Cancel-safe.
  boost::asio::awaitable<bool> changed() {
    const auto held = state_;  // the waiting task's share: see wait_until
    auto& state = *held;
    bool changed = false;
    co_await async_detail::wait_until(state.mutex, state.waiters, [&] {
      changed = state.version != seen_;
      seen_ = state.version;
      return changed || !state.sender_alive;
    });
    co_return changed;
  }

 private:
  std::shared_ptr<async_detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

// The one sender of a Watch.
template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<async_detail::WatchState<T>> state)
      : state_(std::move(state)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) = delete;
  ~WatchSender() {
    if (!state_) return;
    const std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->waiters.wake_all();
  }

  // Stores `value` as a new version and wakes every receiver that waits.
  void send(T value) {
    const std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->waiters.wake_all();
  }

  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  std::shared_ptr<async_detail::WatchState<T>> state_;
};

// A watched value with a version: every receiver wakes on each change. The value is copied out
// under a lock, so it should be small (the agent watches a bool).
// `auto [sender, receiver] = Watch<bool>(false);`
template <class T>
struct Watch {
  explicit Watch(T initial)
      : Watch(std::make_shared<async_detail::WatchState<T>>(std::move(initial))) {}

  WatchSender<T> sender;
  WatchReceiver<T> receiver;

 private:
  explicit Watch(const std::shared_ptr<async_detail::WatchState<T>>& state)
      : sender(state), receiver(state) {}
};

}  // namespace zb
