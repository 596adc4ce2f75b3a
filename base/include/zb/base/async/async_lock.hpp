#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace zb {

// A lock for coroutines that may run on different threads, each on its own run time. Waiting
// suspends only the waiting task, never its thread; the lock goes to the waiters in the order
// they asked. A waiter whose run time is destroyed before its turn is dropped with that run
// time and never resumed; the lock passes over it to the next waiter.
class AsyncLock {
 public:
  // Holds the lock until it is destroyed; a moved-from guard holds nothing.
  class Guard {
   public:
    explicit Guard(AsyncLock& lock) : lock_(&lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->release();
    }

   private:
    AsyncLock* lock_;
  };

  AsyncLock() = default;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // Completes, on the caller's own executor, once the lock is the caller's.
  boost::asio::awaitable<Guard> acquire();

  // One waiting task: shared by the queue and by the registry of its run time, which empties
  // it when the run time goes.
  struct Waiter;

 private:
  void enqueue(std::shared_ptr<Waiter> waiter);
  void release();

  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace zb
