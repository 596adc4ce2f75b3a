#include "zb/net/async_lock.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace zb::net {

namespace asio = boost::asio;

asio::awaitable<AsyncLock::Guard> AsyncLock::acquire() {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Guard)>(
      [this](auto handler) {
        enqueue([this, handler = std::move(handler)]() mutable {
          // The lock is the waiter's from here on. The guard travels with the resumption, so
          // a waiter whose run time drops it before it resumes still gives the lock back.
          const auto executor = asio::get_associated_executor(handler);
          asio::post(executor, [guard = Guard(*this), handler = std::move(handler)]() mutable {
            std::move(handler)(std::move(guard));
          });
        });
      },
      asio::use_awaitable);
}

void AsyncLock::enqueue(Resume resume) {
  std::unique_lock lock(mutex_);
  if (held_) {
    waiters_.push_back(std::move(resume));
    return;
  }
  held_ = true;
  lock.unlock();
  resume();
}

void AsyncLock::release() {
  std::unique_lock lock(mutex_);
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  // The lock passes straight to the next waiter, so nobody can take it in between.
  Resume next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  next();
}

}  // namespace zb::net
