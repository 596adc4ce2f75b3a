#include "zb/base/async/async_lock.hpp"

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <utility>
#include <vector>

namespace zb {

namespace asio = boost::asio;

struct AsyncLock::Waiter {
  std::mutex mutex;
  // Hands the lock to the task and resumes it on its own executor; empty once it ran or once
  // the task's run time is gone.
  std::move_only_function<void()> resume;

  // Takes the resumption out under the waiter's lock, so that it runs at most once.
  std::move_only_function<void()> take() {
    const std::lock_guard lock(mutex);
    return std::exchange(resume, nullptr);
  }
};

namespace {

// The waiters of one run time. Its shutdown, the first step of destroying the run time,
// empties them, which drops their tasks; a release afterwards finds them empty and skips them.
class WaiterRegistry final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit WaiterRegistry(asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<AsyncLock::Waiter>& waiter) {
    const std::lock_guard lock(mutex_);
    std::erase_if(waiters_, [](const auto& weak) { return weak.expired(); });
    waiters_.push_back(waiter);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<AsyncLock::Waiter>> waiters;
    {
      const std::lock_guard lock(mutex_);
      waiters.swap(waiters_);
    }
    for (const auto& weak : waiters) {
      if (const auto waiter = weak.lock()) waiter->take();  // destroyed here, outside any lock
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<AsyncLock::Waiter>> waiters_;
};

// Resumes the waiter when its run time still exists; false when it is gone.
bool hand_over(AsyncLock::Waiter& waiter) {
  const std::lock_guard lock(waiter.mutex);
  if (!waiter.resume) return false;
  // Run under the waiter's lock, so that its run time's shutdown waits until the post is made.
  std::exchange(waiter.resume, nullptr)();
  return true;
}

}  // namespace

asio::awaitable<AsyncLock::Guard> AsyncLock::acquire() {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Guard)>(
      [this](auto handler) {
        const auto executor = asio::get_associated_executor(handler);
        auto waiter = std::make_shared<Waiter>();
        waiter->resume = [this, handler = std::move(handler)]() mutable {
          // The lock is the waiter's from here on. The guard travels with the resumption, so
          // a run time that drops it before it runs still gives the lock back.
          const auto executor = asio::get_associated_executor(handler);
          asio::post(executor, [guard = Guard(*this), handler = std::move(handler)]() mutable {
            std::move(handler)(std::move(guard));
          });
        };
        asio::use_service<WaiterRegistry>(asio::query(executor, asio::execution::context))
            .add(waiter);
        enqueue(std::move(waiter));
      },
      asio::use_awaitable);
}

void AsyncLock::enqueue(std::shared_ptr<Waiter> waiter) {
  {
    const std::lock_guard lock(mutex_);
    if (held_) {
      waiters_.push_back(std::move(waiter));
      return;
    }
    held_ = true;
  }
  if (!hand_over(*waiter)) release();
}

void AsyncLock::release() {
  while (true) {
    std::shared_ptr<Waiter> next;
    {
      const std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        held_ = false;
        return;
      }
      // The lock passes straight to the next waiter, so nobody can take it in between.
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    if (hand_over(*next)) return;
  }
}

}  // namespace zb
