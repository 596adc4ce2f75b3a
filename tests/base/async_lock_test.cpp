/*
 * Exercises a lock for coroutines: the order in which waiters get it, the thread a waiter resumes
 * on, and what becomes of a waiter whose io_context is destroyed. Each test spawns coroutines that
 * acquire the lock, then drives their io_context by hand so that the steps fall in a known order.
 * A guard gives the lock up when its coroutine's scope ends or when the test resets the optional
 * holding it. Coroutines report through locals captured by reference, which therefore have to
 * outlive the run of their io_context.
 */
#include "zb/base/async/async_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace zb::test {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// The timer uses the awaiting coroutine's own executor, so only that coroutine is suspended and
// its io_context goes on running others.
asio::awaitable<void> pause(milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Takes `lock` into `held` on a task of `runtime`, running it until the lock is held.
void take(asio::io_context& runtime, AsyncLock& lock, std::optional<AsyncLock::Guard>& held) {
  asio::co_spawn(
      runtime, [&]() -> asio::awaitable<void> { held.emplace(co_await lock.acquire()); },
      asio::detached);
  runtime.run();
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_TRUE(held.has_value());
}

TEST(AsyncLock, WaitersTakeTurnsInOrderWhileTheirThreadRunsOtherTasks) {
  AsyncLock lock;
  std::vector<std::string> events;
  asio::io_context runtime;
  for (const std::string name : {"a", "b", "c"}) {
    // The name is captured by value because the tasks first run inside runtime.run(), when the
    // loop variable is gone.
    asio::co_spawn(
        runtime,
        [&, name]() -> asio::awaitable<void> {
          const auto held = co_await lock.acquire();
          events.push_back(name + " holds");
          co_await pause(milliseconds(20));
          // Recorded while the guard is still alive, so a release is listed before the next
          // waiter's "holds".
          events.push_back(name + " releases");
        },
        asio::detached);
  }
  asio::co_spawn(
      runtime,
      [&]() -> asio::awaitable<void> {
        // 5 ms falls inside the 20 ms for which "a" keeps the lock, so this event lands between "a
        // holds" and "a releases" unless a waiter blocks the thread.
        co_await pause(milliseconds(5));
        events.push_back("unlocked task runs");
      },
      asio::detached);
  runtime.run();
  EXPECT_EQ(events, (std::vector<std::string>{"a holds", "unlocked task runs", "a releases",
                                              "b holds", "b releases", "c holds", "c releases"}));
}

TEST(AsyncLock, WaiterOnAnotherThreadResumesOnItsOwnThreadAfterTheRelease) {
  AsyncLock lock;
  std::promise<void> first_holds;
  std::atomic<bool> first_released = false;
  std::thread first([&] {
    asio::io_context runtime;
    asio::co_spawn(
        runtime,
        [&]() -> asio::awaitable<void> {
          const auto held = co_await lock.acquire();
          first_holds.set_value();
          co_await pause(milliseconds(100));
          // Set before the guard leaves scope, so whoever gets the lock next must read true.
          first_released = true;
        },
        asio::detached);
    runtime.run();
  });

  // Without this wait the test's own task could take the lock first and there would be nothing to
  // wait for.
  first_holds.get_future().wait();
  bool released_before_second_held = false;
  std::thread::id resumed_on;
  asio::io_context runtime;
  asio::co_spawn(
      runtime,
      [&]() -> asio::awaitable<void> {
        const auto held = co_await lock.acquire();
        released_before_second_held = first_released;
        resumed_on = std::this_thread::get_id();
      },
      asio::detached);
  // This has to keep running while the lock is held on the other thread; returning early would
  // leave released_before_second_held false.
  runtime.run();
  first.join();
  EXPECT_TRUE(released_before_second_held);
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

TEST(AsyncLock, WaiterDroppedWithItsRunTimeGivesTheLockBack) {
  AsyncLock lock;
  std::optional<AsyncLock::Guard> held;
  asio::io_context holder;
  take(holder, lock, held);

  bool dropped_waiter_resumed = false;
  auto dropped = std::make_unique<asio::io_context>();
  asio::co_spawn(
      *dropped,
      [&]() -> asio::awaitable<void> {
        const auto guard = co_await lock.acquire();
        dropped_waiter_resumed = true;
      },
      asio::detached);
  // poll() runs what is ready and returns without blocking, so the waiter gets as far as
  // acquire().
  dropped->poll();  // the waiter is queued
  held.reset();     // hands the lock to the waiter, whose run time then goes
  dropped.reset();
  EXPECT_FALSE(dropped_waiter_resumed);

  bool later_waiter_resumed = false;
  asio::io_context later;
  asio::co_spawn(
      later,
      [&]() -> asio::awaitable<void> {
        const auto guard = co_await lock.acquire();
        later_waiter_resumed = true;
      },
      asio::detached);
  // The time bound turns a lock that was never given back into a failed expectation instead of a
  // hang.
  later.run_for(std::chrono::seconds(2));
  EXPECT_TRUE(later_waiter_resumed);
}

// A waiter whose run time is destroyed while it still waits is never resumed: its task is
// dropped with the run time, and the next release passes the lock to the waiter after it.
TEST(AsyncLock, WaiterWhoseRunTimeIsGoneBeforeTheReleaseIsSkipped) {
  AsyncLock lock;
  std::optional<AsyncLock::Guard> held;
  asio::io_context holder;
  take(holder, lock, held);

  // Tells, by its destructor, that the waiting task's frame was destroyed.
  struct FrameProbe {
    explicit FrameProbe(std::shared_ptr<bool> flag) : destroyed(std::move(flag)) {}
    FrameProbe(FrameProbe&&) = default;  // a moved-from probe tells nothing
    ~FrameProbe() {
      // Moving the lambda into co_spawn leaves emptied probes behind, and without the null check
      // their destructors would write through a null pointer.
      if (destroyed) *destroyed = true;
    }
    std::shared_ptr<bool> destroyed;
  };
  auto frame_destroyed = std::make_shared<bool>(false);
  bool gone_waiter_resumed = false;
  auto gone = std::make_unique<asio::io_context>();
  asio::co_spawn(
      *gone,
      [&, probe = FrameProbe{frame_destroyed}]() -> asio::awaitable<void> {
        const auto guard = co_await lock.acquire();
        gone_waiter_resumed = true;
      },
      asio::detached);
  gone->poll();  // the waiter is queued
  gone.reset();  // its run time goes while the lock is still held
  EXPECT_TRUE(*frame_destroyed);

  bool later_waiter_resumed = false;
  asio::io_context later;
  asio::co_spawn(
      later,
      [&]() -> asio::awaitable<void> {
        const auto guard = co_await lock.acquire();
        later_waiter_resumed = true;
      },
      asio::detached);
  // Queues the later waiter behind the destroyed one before the release, so the release has to
  // pass over the first entry.
  later.poll();
  held.reset();
  later.run_for(std::chrono::seconds(2));
  EXPECT_FALSE(gone_waiter_resumed);
  EXPECT_TRUE(later_waiter_resumed);
}

}  // namespace
}  // namespace zb::test
