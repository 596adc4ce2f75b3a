#pragma once

// The open sockets of "/v2/ws" by device. Whenever a device's stream grows, each of its sockets
// is told with one text message "sync", which only means "something new waits"; call signals
// relayed from another device go to each of its sockets as well. The test hooks close, stall
// or hold sockets through it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "zb/base/uuid.hpp"

namespace zb::devserver {

// What a socket is told to do next.
enum class PushAction {
  notify,  // send "sync"
  relay,   // send `text`
  close,   // close the socket
  stop,    // read, write and answer nothing any more, as a stuck server would
};

struct PushItem {
  PushAction action = PushAction::notify;
  std::string text;
};

// The queue of one open socket. "sync" notifications wait in a small share of it, as each only
// says "look"; relayed texts are never dropped: when their share is full the client reads
// nothing and is stuck, so its connection is dropped at once. Room for one close and one stop
// is kept apart, so they always get in.
class PushSocket {
 public:
  static constexpr std::size_t kQueuedNotifications = 16;
  static constexpr std::size_t kQueuedRelays = 256;

  // `drop` ends the connection without a closing handshake.
  PushSocket(const boost::asio::any_io_executor& executor, std::function<void()> drop)
      : channel_(executor, kQueuedNotifications + kQueuedRelays + 2), drop_(std::move(drop)) {}

  void notify() {
    if (notifications_ == kQueuedNotifications) return;
    ++notifications_;
    send({PushAction::notify, {}});
  }
  void relay(std::string text) {
    if (relays_ == kQueuedRelays) {
      if (!std::exchange(dropped_, true)) drop_();
      return;
    }
    ++relays_;
    send({PushAction::relay, std::move(text)});
  }
  void close() {
    if (std::exchange(closing_, true)) return;
    send({PushAction::close, {}});
  }
  void stop() {
    if (std::exchange(stopping_, true)) return;
    send({PushAction::stop, {}});
  }

  // The next item, or none when the wait was cancelled; the socket's writer is its one caller.
  boost::asio::awaitable<std::optional<PushItem>> next();

 private:
  using Channel = boost::asio::experimental::channel<void(boost::system::error_code, PushItem)>;
  void send(PushItem item) { channel_.try_send(boost::system::error_code(), std::move(item)); }

  Channel channel_;
  std::function<void()> drop_;
  std::size_t notifications_ = 0;
  std::size_t relays_ = 0;
  bool closing_ = false;
  bool dropped_ = false;
  bool stopping_ = false;
};

class PushHub {
 public:
  void add(const Uuid& device_id, PushSocket& socket) { sockets_[device_id].insert(&socket); }
  void remove(const Uuid& device_id, PushSocket& socket);

  void notify(const Uuid& device_id);
  // Queues `text` on every open socket of the device; returns how many there are.
  std::size_t relay(const Uuid& device_id, const std::string& text);
  // Closes (or stops) every open socket of the device; returns how many there were.
  std::size_t close_device(const Uuid& device_id);
  std::size_t stop_device(const Uuid& device_id);

  // Closes every open push socket and the next `further` ones right after their upgrade.
  // Returns how many were open.
  std::size_t close_all(std::size_t further);
  // True when a socket that has just opened is to be closed at once; counts it.
  bool take_pending_close();

  // The next upgrade waits without an answer until release_held() (or the server stops).
  void hold_next_upgrade() { hold_next_ = true; }
  // Waits when an upgrade is to be held, else returns at once.
  boost::asio::awaitable<void> hold_if_asked();
  // Lets every held upgrade go on; returns how many were held.
  std::size_t release_held();

 private:
  std::map<Uuid, std::set<PushSocket*>> sockets_;
  std::size_t closes_pending_ = 0;
  bool hold_next_ = false;
  std::set<boost::asio::steady_timer*> held_;
};

}  // namespace zb::devserver
