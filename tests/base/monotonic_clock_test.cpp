/*
 * Tests the clocks behind timers and time measures: a virtual clock that moves only through
 * advance(), and the steady clock with real timers. Coroutines spawned on the fixture's io_context
 * run only while it is polled, and they note their names on waking, so the order of the notes is
 * the order of the wake-ups. A sleep has to be started by a poll before the clock moves, or it
 * would count from the later time.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "zb/base/clock.hpp"

namespace zb {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Sleeps on `clock` for `duration`, then notes `name`.
asio::awaitable<void> sleep_then_note(const MonotonicClock& clock,
                                      std::chrono::nanoseconds duration, std::string name,
                                      std::vector<std::string>& fired) {
  co_await clock.sleep_for(duration);
  fired.push_back(std::move(name));
}

class VirtualClockTest : public ::testing::Test {
 protected:
  // Nothing waits for a detached task's result; the tests see what it did through fired_.
  void spawn(asio::awaitable<void> task) {
    asio::co_spawn(context_, std::move(task), asio::detached);
  }
  // Runs what is ready, then advances the clock and runs what that made ready.
  void advance(std::chrono::nanoseconds step) {
    context_.poll();
    clock_.advance(step);
    // poll() stops the context when it runs out of work, and a stopped context runs nothing more
    // until it is restarted, so without this line the second poll could return at once.
    context_.restart();
    context_.poll();
  }

  asio::io_context context_;
  VirtualClock clock_;
  std::vector<std::string> fired_;
};

TEST_F(VirtualClockTest, MovesOnlyWhenToldAndFiresTheTimersThatFallDueInDeadlineOrder) {
  const std::int64_t start = clock_.now();
  spawn(sleep_then_note(clock_, 5s, "5 s", fired_));
  spawn(sleep_then_note(clock_, 4s, "4 s", fired_));
  spawn(sleep_then_note(clock_, 30s, "30 s", fired_));
  spawn(sleep_then_note(clock_, 0s, "at once", fired_));
  context_.poll();
  EXPECT_EQ(clock_.now(), start) << "no wall time moves the virtual clock";
  EXPECT_EQ(fired_, std::vector<std::string>{"at once"});
  EXPECT_EQ(clock_.pending_timers(), 3u);

  advance(3999ms);
  EXPECT_EQ(fired_.size(), 1u) << "nothing is due before 4 s";
  // This one step goes from 3.999 s to 10 s, past two deadlines. The 4 s sleep must be noted first
  // although the 5 s one was spawned before it.
  advance(6001ms);
  EXPECT_EQ(fired_, (std::vector<std::string>{"at once", "4 s", "5 s"}));
  advance(19999ms);
  EXPECT_EQ(fired_.size(), 3u) << "29.999 s after the start";
  advance(1ms);
  EXPECT_EQ(fired_.back(), "30 s");
  EXPECT_EQ(clock_.now() - start, std::chrono::nanoseconds(30s).count());
  EXPECT_EQ(clock_.pending_timers(), 0u);
}

TEST_F(VirtualClockTest, ACancelledTimerNeverFiresAndLeavesTheClock) {
  using namespace asio::experimental::awaitable_operators;
  // The clock and the list are parameters and not captures: the coroutine's frame keeps its
  // parameters, while captures would die with the temporary lambda at the end of this statement.
  spawn([](VirtualClock& clock, std::vector<std::string>& fired) -> asio::awaitable<void> {
    // The 5 s sleep loses to the 4 s one and is cancelled.
    const auto winner = co_await (clock.sleep_for(5s) || clock.sleep_for(4s));
    // index() is the place of the operand that finished first: 0 for the 5 s sleep, 1 for the 4 s
    // one.
    fired.push_back(winner.index() == 1 ? "4 s won" : "5 s won");
  }(clock_, fired_));
  context_.poll();
  EXPECT_EQ(clock_.pending_timers(), 2u);
  advance(4s);
  EXPECT_EQ(fired_, std::vector<std::string>{"4 s won"});
  EXPECT_EQ(clock_.pending_timers(), 0u) << "the cancelled sleep is gone from the clock";
  // Goes past the 5 s deadline, where a timer left behind could still fire.
  advance(10s);
  EXPECT_EQ(fired_.size(), 1u);
}

TEST_F(VirtualClockTest, ASleeperOnTheClockWaitsOnItsTimers) {
  const Sleeper sleeper = sleeper_on(clock_);
  spawn([](const Sleeper& sleep, std::vector<std::string>& fired) -> asio::awaitable<void> {
    co_await sleep(std::chrono::milliseconds(2000));
    fired.push_back("slept");
  }(sleeper, fired_));
  advance(1999ms);
  EXPECT_TRUE(fired_.empty());
  advance(1ms);
  EXPECT_EQ(fired_, std::vector<std::string>{"slept"});
}

TEST(MonotonicClockTest, NowIsNeverZero) {
  EXPECT_EQ(VirtualClock(0s).now(), 1);
  EXPECT_GT(SteadyClock::instance().now(), 0);
}

// A measure taken on the monotonic seam ignores a wall clock that is set back.
TEST(MonotonicClockTest, AWallClockSetBackADayDoesNotMoveAMonotonicMeasure) {
  // The wall clock counts milliseconds and the monotonic one nanoseconds: the day taken off below
  // is 86'400'000, the five seconds added are 5'000'000'000.
  ManualClock wall(1'800'000'000'000);
  VirtualClock monotonic;
  const std::int64_t wall_start = wall.now_ms();
  const std::int64_t started = monotonic.now();
  wall.set(wall_start - 24 * 3600 * 1000);
  monotonic.advance(5s);
  EXPECT_EQ(monotonic.now() - started, std::chrono::nanoseconds(5s).count());
  EXPECT_LT(wall.now_ms() - wall_start, 0) << "the wall clock went back";
}

TEST(MonotonicClockTest, TheSteadyClockSleepsOnTheRunTimesTimers) {
  asio::io_context context;
  const auto& clock = SteadyClock::instance();
  const std::int64_t started = clock.now();
  std::int64_t woke = 0;
  asio::co_spawn(
      context,
      [](const SteadyClock& steady, std::int64_t& at) -> asio::awaitable<void> {
        co_await steady.sleep_for(20ms);
        at = steady.now();
      }(clock, woke),
      asio::detached);
  // Returns once the coroutine has finished, so `woke` is set by then. Only a lower bound is
  // checked, since a real timer may fire late.
  context.run();
  EXPECT_GE(woke - started, std::chrono::nanoseconds(20ms).count());
}

}  // namespace
}  // namespace zb
