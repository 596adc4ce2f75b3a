#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

#include "net/net_error.hpp"
#include "zb/base/async/wake_list.hpp"

namespace zb::ice::net {

// A first-in first-out queue of whole packets with a byte limit, written from any thread and
// read by tasks. Each queued packet counts its length plus 2 against the limit. Its lock is held
// only while a packet goes in or out, never while a reader waits.
class PacketBuffer {
 public:
  // Packets of this length or longer are refused ("packet too big").
  static constexpr std::size_t kMaxPacket = 65536;
  static constexpr std::size_t kPerPacketOverhead = 2;

  // `byte_limit` 0 means no limit.
  explicit PacketBuffer(std::size_t byte_limit) : byte_limit_(byte_limit) {}
  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;

  // Queues one packet and wakes a waiting reader; refused with "packet too big", "buffer:
  // closed" or "buffer: full" (I/O errors of kind other), in that order of checks.
  NetResult<void> write(std::span<const std::uint8_t> packet);

  // Takes the oldest packet into `buffer` and gives its length, waiting until one is queued.
  // A packet longer than `buffer` fills it and fails with "buffer: short" (the packet is gone);
  // an empty closed buffer fails with "buffer: closed". Cancel-safe: a read that loses a select
  // takes nothing.
  boost::asio::awaitable<NetResult<std::size_t>> read(std::span<std::uint8_t> buffer);

  // Refuses further writes and wakes every reader; packets already queued are still read.
  void close();

  std::size_t queued_bytes() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::vector<std::uint8_t>> packets_;
  std::size_t counted_ = 0;
  const std::size_t byte_limit_;
  bool closed_ = false;
  async_detail::WakeList readers_;
};

}  // namespace zb::ice::net
