/*
 * Passes whole packets from writers to waiting readers under one mutex: write appends a copy and
 * wakes the readers, and read hands wait_until a step that either takes the front packet or asks
 * to go on waiting.
 */
#include "net/packet_buffer.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace zb::ice::net {

NetResult<void> PacketBuffer::write(std::span<const std::uint8_t> packet) {
  if (packet.size() >= kMaxPacket) return io_failure(IoKind::Other, "packet too big");
  // Copied before the lock is taken, so allocating and copying do not hold up other users of the
  // queue.
  std::vector<std::uint8_t> copy(packet.begin(), packet.end());
  const std::lock_guard lock(mutex_);
  if (closed_) return io_failure(IoKind::Other, "buffer: closed");
  const std::size_t cost = packet.size() + kPerPacketOverhead;
  // With a limit of 10, an 8-byte packet costs 10 and fits an empty queue, while a 9-byte one
  // costs 11 and is refused.
  if (byte_limit_ != 0 && counted_ + cost > byte_limit_) {
    return io_failure(IoKind::Other, "buffer: full");
  }
  packets_.push_back(std::move(copy));
  counted_ += cost;
  readers_.wake_all();
  return {};
}

boost::asio::awaitable<NetResult<std::size_t>> PacketBuffer::read(std::span<std::uint8_t> buffer) {
  std::optional<NetResult<std::size_t>> outcome;
  std::vector<std::uint8_t> taken;  // freed after the lock is released
  co_await async_detail::wait_until(mutex_, readers_, [&] {
    if (packets_.empty()) {
      if (closed_) outcome.emplace(io_failure(IoKind::Other, "buffer: closed"));
      return closed_;
    }
    taken = std::move(packets_.front());
    packets_.pop_front();
    // Gives back exactly the cost write added, also when the reader's buffer is too short.
    counted_ -= taken.size() + kPerPacketOverhead;
    const std::size_t copied = std::min(taken.size(), buffer.size());
    std::copy_n(taken.begin(), copied, buffer.begin());
    if (copied < taken.size()) {
      outcome.emplace(io_failure(IoKind::Other, "buffer: short"));
    } else {
      outcome.emplace(copied);
    }
    return true;
  });
  co_return std::move(*outcome);
}

void PacketBuffer::close() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
  readers_.wake_all();
}

std::size_t PacketBuffer::queued_bytes() const {
  const std::lock_guard lock(mutex_);
  return counted_;
}

}  // namespace zb::ice::net
