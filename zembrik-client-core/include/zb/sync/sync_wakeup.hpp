#pragma once

// The wake-up between the push listener and the pass loop. The sync thread sleeps through a
// zb::Sleeper, so that tests can replace the timers.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>

#include "zb/base/clock.hpp"

namespace zb::sync {

enum class WaitEnd { timer, wakeup };

// One pending wake-up at most: a flag, not a counter. `signal` is safe from any thread and
// never waits; the next `wait_for` then returns at once and clears the flag.
class SyncWakeup {
 public:
  explicit SyncWakeup(boost::asio::any_io_executor executor);

  void signal();
  // Ends when `duration` has passed on `sleeper` or a wake-up arrives, whichever is first; the
  // sleep must end early, without error, when it loses.
  boost::asio::awaitable<WaitEnd> wait_for(const Sleeper& sleeper,
                                           std::chrono::milliseconds duration);
  // Clears and reports a pending wake-up without waiting.
  bool take_pending();

 private:
  using Channel =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  Channel channel_;
};

}  // namespace zb::sync
