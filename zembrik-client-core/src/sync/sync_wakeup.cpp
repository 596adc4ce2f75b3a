#include "zb/base/async/race.hpp"
#include "zb/sync/sync_wakeup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zb::sync {

namespace asio = boost::asio;
constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

// A channel with room for one message holds the pending wake-up: a second signal finds it
// full and adds nothing.
SyncWakeup::SyncWakeup(asio::any_io_executor executor) : channel_(std::move(executor), 1) {}

void SyncWakeup::signal() { channel_.try_send(boost::system::error_code{}); }

bool SyncWakeup::take_pending() {
  return channel_.try_receive([](boost::system::error_code) {});
}

asio::awaitable<WaitEnd> SyncWakeup::wait_for(const Sleeper& sleeper,
                                              std::chrono::milliseconds duration) {
  using namespace zb::race_operators;
  if (take_pending()) co_return WaitEnd::wakeup;
  auto received = [this]() -> asio::awaitable<void> {
    co_await channel_.async_receive(kAwaitTuple);
  };
  const auto ended = co_await (sleeper(duration) || received());
  co_return ended.index() == 0 ? WaitEnd::timer : WaitEnd::wakeup;
}

}  // namespace zb::sync
