#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "zb/base/async/wake_list.hpp"

namespace zb {

// What a try-send did with its value.
enum class TrySendOutcome {
  Queued,  // taken by the channel
  Full,    // no room: the value stays with the caller
  Closed,  // the receiver is gone: the value stays with the caller
};

// Why a try-receive gave nothing.
enum class TryReceiveError {
  Empty,   // nothing buffered, and a sender may still send
  Closed,  // every sender is gone and the buffer is drained
};

// A waiting send that the channel refused because its receiver is gone: the value comes back.
template <class T>
struct SendRefused {
  T value;
};

namespace async_detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t room) : capacity(std::max<std::size_t>(room, 1)) {}

  bool closed() const { return senders == 0; }
  bool has_room() const { return items.size() < capacity; }

  // Called under the mutex by every taker once the item is out of the buffer.
  void room_made() { waiting_senders.wake_all(); }
  void push(T&& value) {
    items.push_back(std::move(value));
    receiver_waiters.wake_all();
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;  // the blocking receiver
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WakeList receiver_waiters;
  WakeList waiting_senders;
};

}  // namespace async_detail

// The sending side of a Channel: a counted handle. Copies are further senders; the receiver
// sees the channel closed once the last of them is gone and the buffered items are taken.
// Every member may be called from any thread; a waiting send resumes on its own executor.
template <class T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<async_detail::ChannelState<T>> state)
      : state_(std::move(state)) {}
  ChannelSender(const ChannelSender& other) : state_(other.state_) {
    if (state_) {
      const std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  ChannelSender(ChannelSender&&) noexcept = default;
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ChannelSender() { reset(); }

  // Drops this handle now (as destroying it would).
  void reset() {
    if (!state_) return;
    // Released after the lock: this may be the last share of the state and its mutex.
    const auto state = std::move(state_);
    const std::lock_guard lock(state->mutex);
    if (--state->senders == 0) {
      state->receiver_waiters.wake_all();
      state->changed.notify_all();
    }
  }

  // Queues `value` when there is room and a receiver; moves from it only when it is queued.
  TrySendOutcome try_send(T&& value) {
    const std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return TrySendOutcome::Closed;
    if (!state_->has_room()) return TrySendOutcome::Full;
    state_->push(std::move(value));
    return TrySendOutcome::Queued;
  }

  // Waits for room, then queues `value`; hands it back when the receiver is gone.
  boost::asio::awaitable<std::expected<void, SendRefused<T>>> send(T value) {
    const auto held = state_;  // the waiting task's share: see wait_until
    auto& state = *held;
    bool refused = false;
    co_await async_detail::wait_until(state.mutex, state.waiting_senders, [&] {
      refused = !state.receiver_alive;
      if (refused) return true;
      if (!state.has_room()) return false;
      state.push(std::move(value));
      return true;
    });
    if (refused) co_return std::unexpected(SendRefused<T>{std::move(value)});
    co_return std::expected<void, SendRefused<T>>();
  }

 private:
  std::shared_ptr<async_detail::ChannelState<T>> state_;
};

// The one receiving side of a Channel. Its members are called by one task or thread at a time.
// Dropping it closes the channel for the senders and lets the buffered items go.
template <class T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<async_detail::ChannelState<T>> state)
      : state_(std::move(state)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&&) = delete;
  ~ChannelReceiver() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed after the lock is released
    const std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->items);
    state_->room_made();
  }

  std::expected<T, TryReceiveError> try_receive() {
    const std::lock_guard lock(state_->mutex);
    return take();
  }

  // The next item, or nothing once the channel is closed and drained. Cancel-safe: a receive
  // that loses a select takes nothing.
  boost::asio::awaitable<std::optional<T>> receive() {
    const auto held = state_;  // the waiting task's share: see wait_until
    auto& state = *held;
    std::optional<T> item;
    co_await async_detail::wait_until(state.mutex, state.receiver_waiters, [&] {
      auto taken = take();
      if (taken) item.emplace(std::move(*taken));
      return taken || taken.error() == TryReceiveError::Closed;
    });
    co_return item;
  }

  // `receive` for a thread that may block (a thread of the blocking pool): wakes on an item
  // or on the close, sent from any thread.
  std::optional<T> receive_blocking() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [this] { return !state_->items.empty() || state_->closed(); });
    auto taken = take();
    return taken ? std::optional<T>(std::move(*taken)) : std::nullopt;
  }

 private:
  // Under the mutex.
  std::expected<T, TryReceiveError> take() {
    if (state_->items.empty()) {
      return std::unexpected(state_->closed() ? TryReceiveError::Closed : TryReceiveError::Empty);
    }
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    state_->room_made();
    return item;
  }

  std::shared_ptr<async_detail::ChannelState<T>> state_;
};

// A bounded first-in first-out channel of many senders and one receiver, with room for
// `capacity` items (at least 1): `auto [sender, receiver] = Channel<Packet>(4);`.
template <class T>
struct Channel {
  explicit Channel(std::size_t capacity)
      : Channel(std::make_shared<async_detail::ChannelState<T>>(capacity)) {}

  ChannelSender<T> sender;
  ChannelReceiver<T> receiver;

 private:
  explicit Channel(const std::shared_ptr<async_detail::ChannelState<T>>& state)
      : sender(state), receiver(state) {}
};

}  // namespace zb
