#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>

#include "zb/base/async/wake_list.hpp"

namespace zb {

// A shared count of unfinished tasks. The starter gives each task one share, which the task
// keeps in its frame, so that the share is released however the task ends: returning,
// throwing, cancelled, or destroyed with its run time. `wait` ends when no share is held.
class WaitGroup {
  struct State {
    std::mutex mutex;
    std::size_t shares = 0;
    async_detail::WakeList waiters;
  };

 public:
  // One task's share; moving it hands the share over.
  class Share {
   public:
    explicit Share(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Share(Share&&) noexcept = default;
    Share& operator=(Share&&) = delete;
    ~Share() {
      if (!state_) return;
      const std::lock_guard lock(state_->mutex);
      if (--state_->shares == 0) state_->waiters.wake_all();
    }

   private:
    std::shared_ptr<State> state_;
  };

  Share share() {
    const std::lock_guard lock(state_->mutex);
    ++state_->shares;
    return Share(state_);
  }

  std::size_t outstanding() const {
    const std::lock_guard lock(state_->mutex);
    return state_->shares;
  }

  boost::asio::awaitable<void> wait() const {
    const auto held = state_;  // the waiting task's share: see wait_until
    auto& state = *held;
    co_await async_detail::wait_until(state.mutex, state.waiters,
                                      [&state] { return state.shares == 0; });
  }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zb
