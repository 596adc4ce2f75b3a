#pragma once

// A bounded queue between the media session's receive loop and one reader, on one run time:
// a push never waits, and when the reader is behind the oldest item makes room. Closing it
// ends the reader's wait.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "zb/base/async/channel.hpp"

namespace zb::webrtc {

template <class T>
class DropOldestQueue {
 public:
  explicit DropOldestQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  void push(T value) {
    if (closed_) return;
    if (items_.size() == capacity_) {
      items_.pop_front();
      ++dropped_;
    }
    items_.push_back(std::move(value));
    // One token wakes the reader; a token already waiting is enough.
    (void)wake_.sender.try_send(true);
  }

  // The oldest item, waiting for one; none once the queue is closed.
  boost::asio::awaitable<std::optional<T>> pop() {
    for (;;) {
      if (closed_) co_return std::nullopt;
      if (!items_.empty()) {
        T value = std::move(items_.front());
        items_.pop_front();
        co_return value;
      }
      if (!co_await wake_.receiver.receive()) co_return std::nullopt;
    }
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    items_.clear();
    wake_.sender.reset();
  }
  bool closed() const { return closed_; }
  std::uint64_t dropped() const { return dropped_; }

 private:
  std::size_t capacity_;
  std::deque<T> items_;
  Channel<bool> wake_{1};
  bool closed_ = false;
  std::uint64_t dropped_ = 0;
};

}  // namespace zb::webrtc
