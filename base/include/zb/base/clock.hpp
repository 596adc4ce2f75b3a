#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zb {

// Source of wall-clock time in Unix milliseconds; tests substitute a manual clock. Only for
// times that are stored or shown: durations are measured on the monotonic clock below.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t now_ms() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::int64_t now_ms() const override;
  static const SystemClock& instance();
};

// A clock that moves only when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t start_ms = 0) : now_(start_ms) {}
  std::int64_t now_ms() const override { return now_.load(); }
  void set(std::int64_t ms) { now_.store(ms); }
  void advance(std::int64_t ms) { now_.fetch_add(ms); }

 private:
  std::atomic<std::int64_t> now_;
};

// Monotonic time for time-outs, keepalives and every other measure of a duration, with timers
// for the tasks of a run time. `now()` is in nanoseconds and never 0, so that a stored 0 can
// mean "never". A sleep runs on the executor of the awaiting coroutine and ends early, without
// an error, when its operation is cancelled (the losing branch of `||`, a dropped task).
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual std::int64_t now() const = 0;
  // Ends once `now()` has reached `deadline`; at once when it already has.
  virtual boost::asio::awaitable<void> sleep_until(std::int64_t deadline) const = 0;
  boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds duration) const;
};

// std::chrono::steady_clock and the run time's own timers.
class SteadyClock final : public MonotonicClock {
 public:
  std::int64_t now() const override;
  boost::asio::awaitable<void> sleep_until(std::int64_t deadline) const override;
  static const SteadyClock& instance();
};

// A monotonic clock for tests: it moves only when `advance` is called, and that call fires
// the timers that fall due, earliest deadline first (timers due together in the order they
// were set). Safe from any thread; a sleeping task's run time must outlive its sleep.
class VirtualClock final : public MonotonicClock {
 public:
  explicit VirtualClock(std::chrono::nanoseconds start = std::chrono::seconds(1));
  std::int64_t now() const override;
  boost::asio::awaitable<void> sleep_until(std::int64_t deadline) const override;
  void advance(std::chrono::nanoseconds step);
  // Timers set and not yet fired or cancelled.
  std::size_t pending_timers() const;

  struct Timer;

 private:
  mutable std::mutex mutex_;
  std::int64_t now_;
  mutable std::uint64_t next_order_ = 0;
  mutable std::vector<std::shared_ptr<Timer>> timers_;
};

// One wait of a task on its run time: the seam of every back-off and pause between passes.
// The program sleeps on the monotonic clock's timers (`steady_sleep`, `sleeper_on`); tests
// put a recorder in its place.
using Sleeper = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

// A sleep on SteadyClock.
boost::asio::awaitable<void> steady_sleep(std::chrono::milliseconds duration);

// Sleeps on `clock`, which must outlive the sleeper.
Sleeper sleeper_on(const MonotonicClock& clock);

// The wall-clock time in Unix milliseconds for the times that the program writes and shows:
// the clock's reading, or 0 when the clock reads before 1970.
std::int64_t now_unix_ms(const Clock& clock = SystemClock::instance());

}  // namespace zb
