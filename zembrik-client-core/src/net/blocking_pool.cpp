/*
 * Runs each blocking body on a thread of its own, then posts its completion to the caller's
 * executor. One mutex guards the thread list and the stop flag, and that flag decides whether a
 * completion is posted or dropped. Finished threads are joined at the next start, the remaining
 * ones by the destructor.
 */
#include "zb/net/blocking_pool.hpp"

#include <boost/asio/post.hpp>
#include <functional>
#include <utility>

#include "zb/net/thread_start.hpp"

namespace zb::net {

BlockingPool::~BlockingPool() {
  std::vector<Thread> threads;
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    threads.swap(threads_);
  }
  // Outside the lock: a body that is still running takes it to hand in its completion.
  for (const Thread& thread : threads) pthread_join(thread.handle, nullptr);
}

void BlockingPool::start(boost::asio::any_io_executor executor, std::function<void()> body,
                         std::function<void()> completion) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::move_only_function<void()> job = [this, finished, executor = std::move(executor),
                                         body = std::move(body),
                                         completion = std::move(completion)]() mutable {
    body();
    // Frees what the body captured before the completion can run.
    body = nullptr;
    deliver(executor, std::move(completion));
    // Set last, once deliver has let go of the mutex: join_finished joins while holding it, so a
    // thread that still needed it would deadlock.
    finished->store(true);
  };
  const std::lock_guard lock(mutex_);
  join_finished();
  threads_.push_back({start_thread(std::move(job)), std::move(finished)});
}

// Running bodies go on to their end, but no completion is posted once this returns.
void BlockingPool::stop() {
  const std::lock_guard lock(mutex_);
  stopped_ = true;
}

void BlockingPool::deliver(const boost::asio::any_io_executor& executor,
                           std::function<void()> completion) {
  {
    const std::lock_guard lock(mutex_);
    if (!stopped_) {
      boost::asio::post(executor, std::move(completion));
      return;
    }
  }
  completion = nullptr;  // stopped: dropped here, outside the lock, never run
}

void BlockingPool::join_finished() {
  std::erase_if(threads_, [](const Thread& thread) {
    if (!thread.finished->load()) return false;
    pthread_join(thread.handle, nullptr);
    return true;
  });
}

}  // namespace zb::net
