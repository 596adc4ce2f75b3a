/*
 * Carries what the server has to tell a device to each of that device's open push sockets. The hub
 * keeps sets of plain pointers by device and fans each call out to their queues, from which a
 * socket's writer takes items one at a time. It also keeps the state of the test hooks: closes
 * still owed to coming sockets, and upgrades parked on a timer.
 */
#include "push_hub.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zb::devserver {

namespace asio = boost::asio;

asio::awaitable<std::optional<PushItem>> PushSocket::next() {
  auto [failure, item] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
  // The channel is never closed while its socket lives; an error can only be a cancellation.
  if (failure) co_return std::nullopt;
  // Taking an item out frees its place in its share of the queue. Close and stop have no count, as
  // their flags let each in only once.
  if (item.action == PushAction::notify) --notifications_;
  if (item.action == PushAction::relay) --relays_;
  co_return std::move(item);
}

void PushHub::remove(const Uuid& device_id, PushSocket& socket) {
  const auto found = sockets_.find(device_id);
  if (found == sockets_.end()) return;
  found->second.erase(&socket);
  // No empty set stays behind, so a device found in the map has at least one open socket.
  if (found->second.empty()) sockets_.erase(found);
}

void PushHub::notify(const Uuid& device_id) {
  const auto found = sockets_.find(device_id);
  if (found == sockets_.end()) return;
  for (PushSocket* socket : found->second) socket->notify();
}

std::size_t PushHub::relay(const Uuid& device_id, const std::string& text) {
  const auto found = sockets_.find(device_id);
  if (found == sockets_.end()) return 0;
  for (PushSocket* socket : found->second) socket->relay(text);
  return found->second.size();
}

std::size_t PushHub::close_device(const Uuid& device_id) {
  const auto found = sockets_.find(device_id);
  if (found == sockets_.end()) return 0;
  for (PushSocket* socket : found->second) socket->close();
  return found->second.size();
}

std::size_t PushHub::stop_device(const Uuid& device_id) {
  const auto found = sockets_.find(device_id);
  if (found == sockets_.end()) return 0;
  for (PushSocket* socket : found->second) socket->stop();
  return found->second.size();
}

std::size_t PushHub::close_all(std::size_t further) {
  std::size_t count = 0;
  for (const auto& [device, sockets] : sockets_) {
    for (PushSocket* socket : sockets) {
      socket->close();
      ++count;
    }
  }
  // Replaces what an earlier call left over rather than adding to it.
  closes_pending_ = further;
  return count;
}

bool PushHub::take_pending_close() {
  if (closes_pending_ == 0) return false;
  --closes_pending_;
  return true;
}

asio::awaitable<void> PushHub::hold_if_asked() {
  // The exchange uses up the request, so one call to hold_next_upgrade() holds one upgrade.
  if (!std::exchange(hold_next_, false)) co_return;
  asio::steady_timer hold(co_await asio::this_coro::executor,
                          asio::steady_timer::time_point::max());
  held_.insert(&hold);
  // Also runs when the server drops this coroutine at shutdown.
  struct Forget {
    std::set<asio::steady_timer*>& held;
    asio::steady_timer* timer;
    ~Forget() { held.erase(timer); }
  } const forget{held_, &hold};
  co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::size_t PushHub::release_held() {
  hold_next_ = false;
  const std::size_t count = held_.size();
  // cancel() only queues the waiters' completion, so no Forget erases from the set during this
  // loop.
  for (asio::steady_timer* timer : held_) timer->cancel();
  return count;
}

}  // namespace zb::devserver
