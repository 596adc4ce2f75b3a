#pragma once

#include <pthread.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zb::net {

// The threads on which one run time's tasks run their blocking bodies (a call's capture and
// playback, a child process), one thread per body. A body's completion is posted to the
// awaiting task's executor until the pool is stopped and dropped after that; destroying the
// pool joins every thread, without a time-out.
class BlockingPool {
 public:
  BlockingPool() = default;
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `body` on a new thread (net::start_thread), then posts `completion` to `executor` unless the pool has
  // been stopped by then. Throws std::system_error when the thread cannot be started.
  void start(boost::asio::any_io_executor executor, std::function<void()> body,
             std::function<void()> completion);

  // From here on completions are discarded on the body's thread instead of posted.
  void stop();

 private:
  struct Thread {
    pthread_t handle;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  void deliver(const boost::asio::any_io_executor& executor, std::function<void()> completion);
  void join_finished();  // called with mutex_ held

  std::mutex mutex_;
  bool stopped_ = false;
  std::vector<Thread> threads_;
};

}  // namespace zb::net
