#include "zb/net/blocking_pool.hpp"

#include <boost/asio/post.hpp>
#include <system_error>
#include <utility>

namespace zb::net {
namespace {

void* run_thread(void* job) {
  const std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(job));
  (*owned)();
  return nullptr;
}

}  // namespace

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
  auto job = std::make_unique<std::function<void()>>(
      [this, finished, executor = std::move(executor), body = std::move(body),
       completion = std::move(completion)]() mutable {
        body();
        body = nullptr;
        deliver(executor, std::move(completion));
        finished->store(true);
      });

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kStackBytes);
  const std::lock_guard lock(mutex_);
  join_finished();
  pthread_t handle;
  const int refused = pthread_create(&handle, &attributes, run_thread, job.get());
  pthread_attr_destroy(&attributes);
  if (refused != 0) throw std::system_error(refused, std::generic_category(), "blocking thread");
  job.release();  // the thread owns it now
  threads_.push_back({handle, std::move(finished)});
}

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
