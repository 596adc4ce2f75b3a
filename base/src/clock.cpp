/*
 * Supplies wall-clock time and monotonic clocks that coroutines sleep on, one driven by the system
 * and one moved by hand. A relative sleep becomes an absolute deadline, which the steady clock
 * gives to an Asio timer, while the virtual clock lists a timer that `advance` fires once its time
 * reaches the deadline. One mutex guards the virtual clock's time, timer list and order counter,
 * so sleepers and `advance` may run on different threads.
 */
#include "zb/base/clock.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>

namespace zb {

namespace asio = boost::asio;
namespace {

constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();

}  // namespace

std::int64_t SystemClock::now_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The clocks are never destroyed: a worker thread that still runs while the process ends (a
// request that logs after the main function returned) may read them during the exit handlers.
const SystemClock& SystemClock::instance() {
  static const SystemClock& clock = *new SystemClock;
  return clock;
}

asio::awaitable<void> MonotonicClock::sleep_for(std::chrono::nanoseconds duration) const {
  const std::int64_t start = now();
  const std::int64_t step = std::max<std::int64_t>(duration.count(), 0);
  // Compared before adding, so the sum cannot overflow: from start 100, a step above kLatest - 100
  // gives the deadline kLatest.
  co_await sleep_until(step > kLatest - start ? kLatest : start + step);
}

std::int64_t SteadyClock::now() const {
  const auto since_epoch = std::chrono::steady_clock::now().time_since_epoch();
  // Held at 1 or above, as in the virtual clock, so a reading is never 0 or negative.
  return std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count(), 1);
}

asio::awaitable<void> SteadyClock::sleep_until(std::int64_t deadline) const {
  const std::chrono::steady_clock::time_point at(std::chrono::nanoseconds{deadline});
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  // The error code comes back as a value and is dropped, so a cancelled wait ends here without an
  // exception.
  co_await timer.async_wait(kAwaitTuple);
}

const SteadyClock& SteadyClock::instance() {
  static const SteadyClock& clock = *new SteadyClock;
  return clock;
}

// A timer of the virtual clock: a one-slot channel that `advance` fills from any thread and
// the sleeping coroutine receives from on its own executor.
struct VirtualClock::Timer {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  Timer(asio::any_io_executor executor, std::int64_t due, std::uint64_t set_order)
      : deadline(due), order(set_order), fired(std::move(executor), 1) {}
  std::int64_t deadline;
  std::uint64_t order;
  Channel fired;
};

VirtualClock::VirtualClock(std::chrono::nanoseconds start)
    : now_(std::max<std::int64_t>(start.count(), 1)) {}

std::int64_t VirtualClock::now() const {
  const std::lock_guard lock(mutex_);
  return now_;
}

asio::awaitable<void> VirtualClock::sleep_until(std::int64_t deadline) const {
  std::shared_ptr<Timer> timer;
  {
    const std::lock_guard lock(mutex_);
    if (deadline <= now_) co_return;
    // Listed under the same lock as the deadline check; otherwise an `advance` in between would
    // miss this timer.
    timer = std::make_shared<Timer>(co_await asio::this_coro::executor, deadline, next_order_++);
    timers_.push_back(timer);
  }
  // Leaves the list however the sleep ends: fired, cancelled, or destroyed with its run time.
  struct Unlist {
    const VirtualClock& clock;
    const Timer* timer;
    ~Unlist() {
      const std::lock_guard lock(clock.mutex_);
      std::erase_if(clock.timers_, [this](const auto& t) { return t.get() == timer; });
    }
  } unlist{*this, timer.get()};
  // If `advance` fires before this receive starts, the channel's one slot keeps the signal.
  co_await timer->fired.async_receive(kAwaitTuple);
}

void VirtualClock::advance(std::chrono::nanoseconds step) {
  std::vector<std::shared_ptr<Timer>> due;
  {
    const std::lock_guard lock(mutex_);
    const std::int64_t forward = std::max<std::int64_t>(step.count(), 0);
    now_ = forward > kLatest - now_ ? kLatest : now_ + forward;
    // Moves the due timers to the tail: at 100 with a step of 50, deadlines 120 and 150 are due
    // and 200 stays.
    const auto pending = std::partition(timers_.begin(), timers_.end(),
                                        [this](const auto& t) { return t->deadline > now_; });
    due.assign(pending, timers_.end());
    timers_.erase(pending, timers_.end());
  }
  // Partitioning does not keep the order, so the timers are sorted by deadline, then by the order
  // they were set.
  std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
    return a->deadline != b->deadline ? a->deadline < b->deadline : a->order < b->order;
  });
  // Sent after the mutex is released, since a woken sleeper locks it to leave the list; `due`
  // keeps each timer alive meanwhile.
  for (const auto& timer : due) timer->fired.try_send(boost::system::error_code{});
}

std::size_t VirtualClock::pending_timers() const {
  const std::lock_guard lock(mutex_);
  return timers_.size();
}

asio::awaitable<void> steady_sleep(std::chrono::milliseconds duration) {
  co_await SteadyClock::instance().sleep_for(duration);
}

Sleeper sleeper_on(const MonotonicClock& clock) {
  // Holds only a reference, so `clock` must outlive the sleeper and its running sleeps.
  return [&clock](std::chrono::milliseconds duration) { return clock.sleep_for(duration); };
}

std::int64_t now_unix_ms(const Clock& clock) {
  // A system time before 1970 is negative and reads as 0.
  return std::max<std::int64_t>(clock.now_ms(), 0);
}

}  // namespace zb
