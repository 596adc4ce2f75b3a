#pragma once

// The open push sockets of "/v2/ws" by device. Whenever a device's stream grows, each of its
// sockets is told with one text message; the message only means "something new waits".

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <map>
#include <set>

#include "zb/base/uuid.hpp"

namespace zb::devserver {

// What a push socket is told to do next.
enum class PushSignal { notify, close };

using PushChannel = boost::asio::experimental::channel<void(boost::system::error_code, PushSignal)>;

class PushHub {
 public:
  void add(const Uuid& device_id, PushChannel& channel) { sockets_[device_id].insert(&channel); }
  void remove(const Uuid& device_id, PushChannel& channel) {
    const auto found = sockets_.find(device_id);
    if (found == sockets_.end()) return;
    found->second.erase(&channel);
    if (found->second.empty()) sockets_.erase(found);
  }

  void notify(const Uuid& device_id) {
    const auto found = sockets_.find(device_id);
    if (found == sockets_.end()) return;
    for (PushChannel* channel : found->second) {
      channel->try_send(boost::system::error_code(), PushSignal::notify);
    }
  }

  // Closes every open push socket and the next `further` ones right after their upgrade.
  // Returns how many were open.
  std::size_t close_all(std::size_t further) {
    std::size_t count = 0;
    for (const auto& [device, channels] : sockets_) {
      for (PushChannel* channel : channels) {
        channel->try_send(boost::system::error_code(), PushSignal::close);
        ++count;
      }
    }
    closes_pending_ = further;
    return count;
  }

  // True when a socket that has just opened is to be closed at once; counts it.
  bool take_pending_close() {
    if (closes_pending_ == 0) return false;
    --closes_pending_;
    return true;
  }

 private:
  std::map<Uuid, std::set<PushChannel*>> sockets_;
  std::size_t closes_pending_ = 0;
};

}  // namespace zb::devserver
