#include "zb/net/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>

namespace zb::net {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

asio::awaitable<void> pause(milliseconds duration) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(WorkerRuntime, RunsATaskToItsResult) {
  WorkerRuntime runtime;
  const auto value = runtime.run([]() -> asio::awaitable<Result<int>> {
    co_await pause(milliseconds(5));
    co_return 42;
  }());
  EXPECT_EQ(value, 42);
  const auto failure =
      runtime.run([]() -> asio::awaitable<Status> { co_return fail("refused"); }());
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error().to_string(), "refused");
}

TEST(WorkerRuntime, AnEscapingExceptionBecomesAnError) {
  WorkerRuntime runtime;
  const auto result = runtime.run([]() -> asio::awaitable<Result<int>> {
    co_await pause(milliseconds(1));
    throw std::runtime_error("boom");
  }());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "task failed: boom");
}

// A companion (as the push listener is to the sync task) runs interleaved with the task and is
// dropped where it stands when the run time goes.
TEST(WorkerRuntime, CompanionsRunAlongsideAndAreDroppedWithTheRunTime) {
  auto steps = std::make_shared<int>(0);
  auto alive = std::make_shared<int>(0);
  {
    WorkerRuntime runtime;
    const auto result = runtime.run([steps, alive]() -> asio::awaitable<Result<int>> {
      // Fetched on its own: g++ 12 destroys a capturing lambda twice when it is built in the
      // same expression as a co_await.
      const auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(
          executor,
          [steps, alive]() -> asio::awaitable<void> {
            while (true) {
              ++*steps;
              co_await pause(milliseconds(2));
            }
          },
          asio::detached);
      co_await pause(milliseconds(40));
      co_return *steps;
    }());
    ASSERT_TRUE(result);
    EXPECT_GT(*result, 3) << "the companion ran while the task waited";
    EXPECT_GT(alive.use_count(), 1) << "the companion is suspended, not finished";
  }
  EXPECT_EQ(alive.use_count(), 1) << "destroying the run time dropped the companion";
}

}  // namespace
}  // namespace zb::net
