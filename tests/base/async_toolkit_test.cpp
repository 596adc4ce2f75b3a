/*
 * Exercises the coroutine tools: channels, close broadcasts, watches, wait groups, select, races,
 * time limits and a swappable shared slot. Most tests use a fixture whose io_context runs only
 * when polled and whose clock moves only when told, so settling brings the tasks to a known
 * resting point before each expectation. Tests about threads or a destroyed io_context make their
 * own, to control who runs it and when it goes. Fixture tasks write to locals of the test, so they
 * should be finished when the test body ends: the fixture's io_context outlives those locals.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "zb/base/async/atomic_slot.hpp"
#include "zb/base/async/channel.hpp"
#include "zb/base/async/close_broadcast.hpp"
#include "zb/base/async/race.hpp"
#include "zb/base/async/select.hpp"
#include "zb/base/async/wait_group.hpp"
#include "zb/base/async/watch.hpp"
#include "zb/base/async/with_timeout.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/random.hpp"

namespace zb {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One run time driven by the test, with a virtual clock: nothing here waits on wall time.
class AsyncToolkitTest : public ::testing::Test {
 protected:
  // `task` is an awaitable, or a function that makes one (kept alive while its task runs).
  template <class Task>
  void spawn(Task task) {
    // The move is needed because an awaitable cannot be copied. With detached, an exception that
    // leaves the task is dropped, so a test has to observe a failure by other means.
    asio::co_spawn(context_, std::move(task), asio::detached);
  }
  // Runs every task until each one waits.
  void settle() {
    // A poll that runs out of work leaves the context stopped, and later polls would then return
    // without running anything.
    context_.restart();
    context_.poll();
  }
  void advance(std::chrono::nanoseconds step) {
    // Settling first lets freshly spawned tasks set their timers from the current time; the second
    // settle runs the tasks that the step woke.
    settle();
    clock_.advance(step);
    settle();
  }

  asio::io_context context_;
  VirtualClock clock_;
  SeededRandom random_{7};
};

// Finishes without ever suspending, which makes it a branch that is ready at once.
asio::awaitable<int> ready_value(int value) { co_return value; }

// Receives one item into `out`.
asio::awaitable<void> receive_into(ChannelReceiver<int>& receiver, std::optional<int>& out,
                                   bool& done) {
  // At the close `out` becomes empty, which is also how it may have started, so `done` is what
  // tells a finished receive from a waiting one.
  out = co_await receiver.receive();
  done = true;
}

TEST_F(AsyncToolkitTest, TrySendQueuesUpToTheCapacityThenReportsFullAndKeepsWhatIsQueued) {
  // 3 is there beside the powers of two: a buffer that rounded its size up to 4 would accept one
  // item too many.
  for (const std::size_t capacity : {1u, 3u, 4u, 64u}) {
    SCOPED_TRACE(capacity);
    auto [sender, receiver] = Channel<std::string>(capacity);
    for (std::size_t i = 0; i < capacity; ++i) {
      std::string item = std::to_string(i);
      ASSERT_EQ(sender.try_send(std::move(item)), TrySendOutcome::Queued);
    }
    std::string extra = "extra";
    // std::move is only a cast, so `extra` keeps its text as long as a refusing try_send does not
    // move from it.
    EXPECT_EQ(sender.try_send(std::move(extra)), TrySendOutcome::Full);
    EXPECT_EQ(extra, "extra") << "a refused value stays with the caller";
    for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(receiver.try_receive(), std::to_string(i));
    EXPECT_EQ(receiver.try_receive(), std::unexpected(TryReceiveError::Empty));
  }
}

TEST_F(AsyncToolkitTest, AWaitingSendResumesOnceTheReceiverTakes) {
  auto [sender, receiver] = Channel<int>(1);
  ASSERT_EQ(sender.try_send(1), TrySendOutcome::Queued);
  bool sent = false;
  spawn([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await sender.send(2));
    sent = true;
  });
  settle();
  EXPECT_FALSE(sent) << "no room yet";
  // Taking 1 frees the only place, but the waiting send finishes only when its task runs again,
  // hence the settle before `sent` is checked.
  EXPECT_EQ(receiver.try_receive(), 1);
  settle();
  EXPECT_TRUE(sent);
  EXPECT_EQ(receiver.try_receive(), 2);
}

TEST_F(AsyncToolkitTest, TheReceiverSeesClosedOnlyAfterTheLastSenderIsGoneAndTheBufferIsDrained) {
  auto [sender, receiver] = Channel<int>(4);
  auto second = sender;
  ASSERT_EQ(sender.try_send(1), TrySendOutcome::Queued);
  ASSERT_EQ(second.try_send(2), TrySendOutcome::Queued);
  // Drops one of two sender handles; the item it queued stays and the channel remains open through
  // `second`.
  sender.reset();
  std::optional<int> got;
  bool done = false;
  spawn(receive_into(receiver, got, done));
  settle();
  EXPECT_EQ(got, 1);
  spawn(receive_into(receiver, got, done));
  settle();
  EXPECT_EQ(got, 2);

  // `got` still holds 2 from the last receive, so finding it empty at the end shows that the close
  // itself completed this one.
  done = false;
  spawn(receive_into(receiver, got, done));
  settle();
  EXPECT_FALSE(done) << "one sender is left";
  second.reset();
  settle();
  EXPECT_TRUE(done);
  EXPECT_EQ(got, std::nullopt);
  EXPECT_EQ(receiver.try_receive(), std::unexpected(TryReceiveError::Closed));
}

TEST_F(AsyncToolkitTest, ASendAfterTheReceiverIsGoneHandsTheValueBack) {
  // Kept on the heap so that the receiver can be destroyed at a chosen moment while the copied
  // sender lives on.
  auto channel = std::make_unique<Channel<std::string>>(1);
  auto sender = channel->sender;
  std::string first = "first";
  ASSERT_EQ(sender.try_send(std::move(first)), TrySendOutcome::Queued);
  std::optional<std::string> waiting_refused;
  spawn([&]() -> asio::awaitable<void> {
    // "first" fills the single place, so this send is still waiting when the receiver goes.
    auto outcome = co_await sender.send("waiting");
    if (!outcome) waiting_refused = std::move(outcome.error().value);
  });
  settle();
  channel.reset();  // the receiver goes while a send waits for room
  settle();
  EXPECT_EQ(waiting_refused, "waiting");

  std::string late = "late";
  EXPECT_EQ(sender.try_send(std::move(late)), TrySendOutcome::Closed);
  EXPECT_EQ(late, "late");
  std::optional<std::string> refused;
  spawn([&]() -> asio::awaitable<void> {
    // An awaited send has taken its value over, so a refusal returns it inside the error, while a
    // refused try_send leaves it in the caller's variable.
    auto outcome = co_await sender.send("after");
    if (!outcome) refused = std::move(outcome.error().value);
  });
  settle();
  EXPECT_EQ(refused, "after");
}

TEST_F(AsyncToolkitTest, AReceiveThatLosesASelectTakesNothing) {
  auto [a_sender, a] = Channel<int>(64);
  auto [b_sender, b] = Channel<int>(64);
  constexpr int kRounds = 50;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(a_sender.try_send(int{i}), TrySendOutcome::Queued);
    ASSERT_EQ(b_sender.try_send(100 + i), TrySendOutcome::Queued);
  }
  std::vector<int> taken;
  spawn([&]() -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      // Both channels have an item in every round, since each starts with 50 and 50 rounds take at
      // most 50 from either; the dereferences below rely on that.
      const auto won = co_await select(random_, a.receive(), b.receive());
      taken.push_back(won.index() == 0 ? *std::get<0>(won) : *std::get<1>(won));
    }
  });
  settle();
  ASSERT_EQ(taken.size(), std::size_t{kRounds});
  // Whatever the selects took, everything else is still in the channels, in order.
  std::vector<int> all = taken;
  while (auto item = a.try_receive()) all.push_back(*item);
  while (auto item = b.try_receive()) all.push_back(*item);
  // Sorting merges the two ranges, so a lost or doubled item shows as a mismatch with 0 to 49
  // followed by 100 to 149.
  std::sort(all.begin(), all.end());
  std::vector<int> expected;
  for (int i = 0; i < kRounds; ++i) expected.push_back(i);
  for (int i = 0; i < kRounds; ++i) expected.push_back(100 + i);
  EXPECT_EQ(all, expected);
}

TEST_F(AsyncToolkitTest, AReceiveCancelledByATimeLimitTakesNothingThatArrivesLater) {
  auto [sender, receiver] = Channel<int>(1);
  bool timed_out = false;
  spawn([&]() -> asio::awaitable<void> {
    timed_out = !co_await with_timeout(clock_, 1s, receiver.receive());
  });
  // The first settle inside advance() gets the receive waiting before the clock moves, so the
  // limit cancels a receive that has really begun.
  advance(1s);
  EXPECT_TRUE(timed_out);
  // A cancelled receive that was still registered could take this 5 and leave the try_receive
  // below with nothing.
  ASSERT_EQ(sender.try_send(5), TrySendOutcome::Queued);
  EXPECT_EQ(receiver.try_receive(), 5);
}

TEST(AsyncChannelThreads, ABlockingReceiveOnAnotherThreadWakesOnAnItemAndOnTheClose) {
  auto [sender, receiver] = Channel<int>(3);
  std::promise<void> receiving;
  std::vector<std::optional<int>> got;
  std::thread playback([&, rx = std::move(receiver)]() mutable {
    // Says only that the thread is about to receive. Whether the item comes before or after it
    // blocks, the results are the same.
    receiving.set_value();
    got.push_back(rx.receive_blocking());
    got.push_back(rx.receive_blocking());
  });
  receiving.get_future().wait();
  ASSERT_EQ(sender.try_send(9), TrySendOutcome::Queued);
  // The close ends the second blocking receive with an empty result; without it join() would never
  // return.
  sender.reset();
  playback.join();
  EXPECT_EQ(got, (std::vector<std::optional<int>>{9, std::nullopt}));
}

TEST(AsyncChannelThreads, ATrySendFromAPlainThreadReachesAReceiverTaskOnAnotherRunTime) {
  auto [sender, receiver] = Channel<int>(3);
  std::optional<int> got;
  std::thread::id received_on;
  std::thread::id runtime_thread;
  asio::io_context runtime;
  // Keeps run() from returning for lack of work; the task's completion handler drops it so that
  // the worker can be joined.
  auto keep = asio::make_work_guard(runtime);
  asio::co_spawn(
      runtime,
      [&, rx = std::move(receiver)]() mutable -> asio::awaitable<void> {
        got = co_await rx.receive();
        received_on = std::this_thread::get_id();
      },
      [&](std::exception_ptr) { keep.reset(); });
  std::thread worker([&] {
    runtime_thread = std::this_thread::get_id();
    runtime.run();
  });
  // The thread sends through a copy, so the channel stays open through the test's own sender after
  // this thread ends.
  std::thread capture([&, tx = sender]() mutable { EXPECT_EQ(tx.try_send(42), TrySendOutcome::Queued); });
  capture.join();
  worker.join();
  EXPECT_EQ(got, 42);
  EXPECT_EQ(received_on, runtime_thread);
}

TEST(AsyncChannelRunTime, AReceiverDroppedWithItsRunTimeLeavesTheChannelUsable) {
  auto [sender, receiver] = Channel<int>(1);
  auto runtime = std::make_unique<asio::io_context>();
  bool resumed = false;
  asio::co_spawn(
      *runtime,
      [&]() -> asio::awaitable<void> {
        co_await receiver.receive();
        resumed = true;
      },
      asio::detached);
  runtime->poll();  // the task waits for an item
  runtime.reset();  // and is destroyed with its run time
  // The item has to go into the buffer and not to the receive that was destroyed, which the
  // try_receive below confirms.
  EXPECT_EQ(sender.try_send(1), TrySendOutcome::Queued);
  EXPECT_FALSE(resumed);
  EXPECT_EQ(receiver.try_receive(), 1);
}

// A run time destroyed with its tasks still waiting destroys them in no fixed order, so every
// handle of what a task waits on may be gone before the task's frame is; the frame's last step
// (taking its doorbell off the wake list) then needs the state still there. Without it, that
// step reads freed memory, which AddressSanitizer reports.
TEST(AsyncChannelRunTime, ATaskOutlivingEveryHandleOfWhatItWaitsOnIsDestroyedWithItsRunTime) {
  // wait() needs an outstanding share, or it would finish at once. The share is declared after the
  // group because its initializer uses it.
  struct GroupWithShare {
    WaitGroup group;
    WaitGroup::Share share = group.share();
  };
  const auto check = [](const char* waits_on, auto handles, auto wait) {
    SCOPED_TRACE(waits_on);
    auto runtime = std::make_unique<asio::io_context>();
    bool resumed = false;
    // The task gets a raw pointer so that it owns no handle, and handles.reset() really drops the
    // last ones while it waits. The pointer is followed only on the first poll, when the handles
    // still exist.
    asio::co_spawn(
        *runtime,
        [&resumed, wait, raw = handles.get()]() -> asio::awaitable<void> {
          co_await wait(*raw);
          resumed = true;
        },
        asio::detached);
    runtime->poll();  // the task waits
    handles.reset();  // every handle goes first
    runtime.reset();  // then the task, with its run time
    EXPECT_FALSE(resumed);
  };
  check("a receive", std::make_unique<Channel<int>>(1),
        [](Channel<int>& c) -> asio::awaitable<void> { (void)co_await c.receiver.receive(); });
  // The place is filled beforehand, since a send with room would complete and the task would not
  // be waiting when its run time goes.
  auto full = std::make_unique<Channel<int>>(1);
  ASSERT_EQ(full->sender.try_send(1), TrySendOutcome::Queued);
  check("a send to a full channel", std::move(full),
        [](Channel<int>& c) -> asio::awaitable<void> { (void)co_await c.sender.send(2); });
  check("a watch", std::make_unique<Watch<int>>(0),
        [](Watch<int>& w) -> asio::awaitable<void> { (void)co_await w.receiver.changed(); });
  check("a close broadcast", std::make_unique<CloseBroadcast>(),
        [](CloseBroadcast& b) -> asio::awaitable<void> { co_await b.subscriber.closed(); });
  check("a wait group", std::make_unique<GroupWithShare>(),
        [](GroupWithShare& g) -> asio::awaitable<void> { co_await g.group.wait(); });
}

TEST_F(AsyncToolkitTest, EverySubscriberOfACloseBroadcastSeesTheCloseWhenTheSenderIsDropped) {
  auto [sender, subscriber] = CloseBroadcast();
  int woken = 0;
  for (int i = 0; i < 3; ++i) {
    // Each task holds its own copy of the subscriber, so three separate handles have to be woken
    // by one close.
    spawn([&woken, s = subscriber]() -> asio::awaitable<void> {
      co_await s.closed();
      ++woken;
    });
  }
  settle();
  EXPECT_EQ(woken, 0);
  EXPECT_FALSE(subscriber.is_closed());
  sender.reset();
  settle();
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(subscriber.is_closed());
  spawn([&]() -> asio::awaitable<void> {
    co_await subscriber.closed();
    ++woken;
  });
  settle();
  EXPECT_EQ(woken, 4) << "a late subscriber sees the close at once";
}

TEST_F(AsyncToolkitTest, EveryWatchSubscriberWakesOnAChangeAndSeesTheEndOfTheSender) {
  // On the heap so that the sender can be dropped on cue; each task keeps a receiver of its own.
  auto watch = std::make_unique<Watch<bool>>(false);
  std::vector<bool> changes;
  std::vector<bool> values;
  for (int i = 0; i < 3; ++i) {
    spawn([&, r = watch->sender.subscribe()]() mutable -> asio::awaitable<void> {
      // changed() gives true for a new value and false once the sender is gone, so each task adds
      // one of each.
      changes.push_back(co_await r.changed());
      values.push_back(r.borrow());
      changes.push_back(co_await r.changed());
    });
  }
  settle();
  EXPECT_TRUE(changes.empty()) << "nothing new since they subscribed";
  watch->sender.send(true);
  settle();
  EXPECT_EQ(changes, std::vector<bool>(3, true));
  EXPECT_EQ(values, std::vector<bool>(3, true));
  watch.reset();
  settle();
  EXPECT_EQ(changes, (std::vector<bool>{true, true, true, false, false, false}));
}

TEST_F(AsyncToolkitTest, AWaitGroupReachesZeroWhenOneTaskThrowsAndAnotherIsCancelled) {
  WaitGroup group;
  auto [never_sender, never] = Channel<int>(1);
  // The share lives in the closure, so it is given back when the task is torn down, even though
  // the body throws.
  spawn([share = group.share()]() -> asio::awaitable<void> {
    // The co_return after the throw is never reached, but it is what makes this lambda a
    // coroutine.
    throw std::runtime_error("task failed");
    co_return;
  });
  spawn([&, share = group.share()]() -> asio::awaitable<void> {
    // never_sender stays in scope, so this receive can end neither by an item nor by a close, only
    // by the 5 s limit.
    EXPECT_EQ(co_await with_timeout(clock_, 5s, never.receive()), std::nullopt);
  });
  bool all_done = false;
  spawn([&]() -> asio::awaitable<void> {
    co_await group.wait();
    all_done = true;
  });
  settle();
  // The task that threw has already given its share back; the one still counted is waiting for its
  // limit.
  EXPECT_EQ(group.outstanding(), 1u);
  EXPECT_FALSE(all_done);
  advance(5s);
  EXPECT_EQ(group.outstanding(), 0u);
  EXPECT_TRUE(all_done);
}

TEST_F(AsyncToolkitTest, ASelectOverTwoReadyBranchesTakesEachAboutHalfTheTime) {
  constexpr int kRounds = 10000;
  int first = 0;
  spawn([&]() -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      // Both branches can finish as soon as they start, so the winner hangs on the choice made
      // with random_ and not on timing.
      const auto won = co_await select(random_, ready_value(1), ready_value(2));
      if (won.index() == 0) {
        EXPECT_EQ(std::get<0>(won), 1);
        ++first;
      }
    }
  });
  settle();
  // For a fair choice the expected count is 5000 with a standard deviation of 50, so the bounds of
  // 4000 and 6000 lie 20 deviations away.
  EXPECT_GE(first, kRounds * 40 / 100);
  EXPECT_LE(first, kRounds * 60 / 100);
}

TEST_F(AsyncToolkitTest, ATimeLimitFiresWhenTheVirtualClockReachesItAndNotBefore) {
  const auto wall_start = std::chrono::steady_clock::now();
  std::optional<bool> in_time;
  spawn([&]() -> asio::awaitable<void> {
    // An operation without a value yields a bool: true if it finished, false if the limit came
    // first. Here the 60 s sleep cannot beat the 30 s limit.
    in_time = co_await with_timeout(clock_, 30s, clock_.sleep_for(60s));
  });
  // Stops 1 ms short of the limit, so the next step of 1 ms lands exactly on 30 s.
  advance(29999ms);
  EXPECT_FALSE(in_time.has_value());
  advance(1ms);
  EXPECT_EQ(in_time, false);
  EXPECT_EQ(clock_.pending_timers(), 0u) << "the cancelled operation's timer is gone";

  // The outer optional tells whether the task has finished, the inner one whether the value came
  // within the limit.
  std::optional<std::optional<int>> value;
  spawn([&]() -> asio::awaitable<void> {
    value = co_await with_timeout(clock_, 4s, ready_value(3));
  });
  settle();
  EXPECT_EQ(value, std::optional<int>(3));
  // The virtual 30 s must pass in less than one real second, which shows that no real timer was
  // waited on.
  EXPECT_LT(std::chrono::steady_clock::now() - wall_start, 1s);
}

asio::awaitable<int> delayed_value(const VirtualClock& clock, std::chrono::nanoseconds delay,
                                   int value) {
  co_await clock.sleep_for(delay);
  co_return value;
}

// An awaitable starts only when awaited, so the exception comes out of the co_await and not out of
// the call.
asio::awaitable<int> failing_value() {
  throw std::runtime_error("branch failed");
  co_return 0;
}

// A chain of races yields one flat variant; a branch that throws loses to one that finishes, and
// the branches still waiting are cancelled and awaited (their timers are gone).
TEST_F(AsyncToolkitTest, ARaceChainTakesTheFirstBranchToFinishWithoutAnExceptionAtItsFlatIndex) {
  using namespace race_operators;
  // The sleep has no value and stands as std::monostate. Two alternatives are int, so the winner
  // has to be told by index and not by type.
  std::optional<std::variant<int, std::monostate, int>> won;
  spawn([&]() -> asio::awaitable<void> {
    // The first branch throws at once, the third finishes at 2 s and wins with index 2, and the 10
    // s sleep is cancelled.
    won = co_await (failing_value() || clock_.sleep_for(10s) ||
                    delayed_value(clock_, 2s, 5));
  });
  advance(1s);
  EXPECT_FALSE(won.has_value());
  advance(1s);
  ASSERT_TRUE(won.has_value());
  EXPECT_EQ(won->index(), 2u);
  EXPECT_EQ(std::get<2>(*won), 5);
  EXPECT_EQ(clock_.pending_timers(), 0u);

  bool both_failed = false;
  // With no branch left to win, the race has nothing to return and throws the failures together.
  spawn([&]() -> asio::awaitable<void> {
    try {
      (void)co_await (failing_value() || failing_value());
    } catch (const asio::multiple_exceptions&) {
      both_failed = true;
    }
  });
  settle();
  EXPECT_TRUE(both_failed);
}

TEST(AtomicSlot, ReadersKeepTheValueTheyLoadedWhileItIsSwapped) {
  AtomicSlot<const std::string> slot;
  EXPECT_EQ(slot.load(), nullptr);
  slot.store(std::make_shared<const std::string>("first"));
  // A loaded pointer shares ownership, so the string lives on after the slot has moved to another
  // one.
  const auto held = slot.load();
  const auto previous = slot.exchange(std::make_shared<const std::string>("second"));
  // Compares pointers and not text: exchange() has to hand back the very object that was stored.
  EXPECT_EQ(previous, held);
  EXPECT_EQ(*held, "first");
  EXPECT_EQ(*slot.load(), "second");
}

}  // namespace
}  // namespace zb
