#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace zb::net {

// A lock for coroutines that may run on different threads, each on its own run time. Waiting
// suspends only the waiting task, never its thread; the lock goes to the waiters in the order
// they asked. A waiting task's run time must keep running, or be destroyed, until the wait has
// ended (a task driven by WorkerRuntime::run is).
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

 private:
  // Hands the lock to one waiting task and resumes it on its own executor.
  using Resume = std::move_only_function<void()>;

  void enqueue(Resume resume);
  void release();

  std::mutex mutex_;
  bool held_ = false;
  std::deque<Resume> waiters_;
};

}  // namespace zb::net
