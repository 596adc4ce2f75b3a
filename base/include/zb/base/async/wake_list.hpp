#pragma once

// The waiting machinery that the channels, the close broadcast, the watch and the wait group
// share: a task checks its condition under the owner's mutex, and when it does not hold yet it
// hangs a doorbell of its own on the owner's wake list and sleeps until a change rings it.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>
#include <vector>

namespace zb::async_detail {

// One sleeping task's wake-up: a one-slot channel that any thread may ring and that the task
// receives from on its own executor. A ring before the task sleeps is kept.
class Doorbell {
 public:
  explicit Doorbell(const boost::asio::any_io_executor& executor) : bell_(executor, 1) {}
  void ring() { bell_.try_send(boost::system::error_code{}); }
  boost::asio::awaitable<void> sleep() { co_await bell_.async_receive(boost::asio::use_awaitable); }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> bell_;
};

// The doorbells hung on one owner. Every member is called under the owner's mutex; rings are
// made under it too, so a doorbell never outlives the task (and the run time) it belongs to.
class WakeList {
 public:
  void add(Doorbell& bell) { bells_.push_back(&bell); }
  void remove(const Doorbell& bell) { std::erase(bells_, &bell); }
  void wake_all() {
    for (Doorbell* bell : bells_) bell->ring();
    bells_.clear();
  }

 private:
  std::vector<Doorbell*> bells_;
};

// Throws operation_aborted when the calling task's operation has been cancelled (the losing
// branch of a select, a time limit that ran out).
inline boost::asio::awaitable<void> throw_if_cancelled() {
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

// Suspends the calling task until `ready`, called under `mutex`, returns true; `ready` also
// takes what the task waits for (an item, a new version), so that checking and taking are one
// step. `waiters` is the list that the owner wakes when the outcome may have changed. The task
// first yields once, and takes nothing once it has been cancelled: of several ready branches
// of a select, only the winner takes, so no item is lost to a losing branch.
// `mutex` and `waiters` must outlive the task's frame, which unhangs its doorbell when it is
// destroyed. A run time destroyed while tasks still wait destroys their frames in no fixed
// order: a task that waits on a shared state therefore holds a share of it in its own frame,
// since the handle it waits through (and every other share) may be gone first.
template <class Ready>
boost::asio::awaitable<void> wait_until(std::mutex& mutex, WakeList& waiters, Ready ready) {
  const auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
  Doorbell bell(executor);
  struct Unhang {
    std::mutex& mutex;
    WakeList& waiters;
    const Doorbell& bell;
    ~Unhang() {
      const std::lock_guard lock(mutex);
      waiters.remove(bell);
    }
  } unhang{mutex, waiters, bell};
  while (true) {
    co_await throw_if_cancelled();
    {
      const std::lock_guard lock(mutex);
      if (ready()) co_return;
      waiters.add(bell);
    }
    co_await bell.sleep();
  }
}

}  // namespace zb::async_detail
