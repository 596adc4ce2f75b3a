#pragma once

// The wake-up between the push listener and the pass loop, and the one place the sync thread
// sleeps, so that tests can replace the timers.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>

namespace zb::sync {

// Sleeps of the sync thread. The real one uses the run time's timers; a sleep must end early,
// without error, when its operation is cancelled.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) = 0;
};

class SteadySleeper final : public Sleeper {
 public:
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) override;
};

enum class WaitEnd { timer, wakeup };

// One pending wake-up at most: a flag, not a counter. `signal` is safe from any thread and
// never waits; the next `wait_for` then returns at once and clears the flag.
class SyncWakeup {
 public:
  explicit SyncWakeup(boost::asio::any_io_executor executor);

  void signal();
  // Ends when `duration` has passed on `sleeper` or a wake-up arrives, whichever is first.
  boost::asio::awaitable<WaitEnd> wait_for(Sleeper& sleeper, std::chrono::milliseconds duration);
  // Clears and reports a pending wake-up without waiting.
  bool take_pending();

 private:
  using Channel =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  Channel channel_;
};

}  // namespace zb::sync
