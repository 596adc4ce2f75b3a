/*
 * Presents a TURN relayed address as a packet connection. Outgoing bytes go to the TURN client's
 * send_to_peer; incoming ones are put by deliver into a bounded queue that recv_from reads. The
 * optional sender is both the queue's inlet and the open flag: close resets it, after which sends
 * fail and deliver does nothing. The mutex guards the sender and the remote address.
 */
#include "turn/relay_conn.hpp"

#include <algorithm>
#include <utility>

#include "turn/turn_client.hpp"

namespace zb::ice {

namespace asio = boost::asio;
using net::IoKind;
using net::NetResult;

namespace {

std::unexpected<net::NetError> relay_closed() {
  return net::io_failure(IoKind::NotConnected, "the relayed connection is closed");
}

}  // namespace

// The lambda that builds receiver_ also fills sender_, so sender_ must be declared before
// receiver_; otherwise its own initialization would follow the emplace and undo it. The client
// owns this object, so the pointer back is weak to avoid a cycle.
RelayConn::RelayConn(std::weak_ptr<TurnClient> client, SocketAddr relayed)
    : client_(std::move(client)), relayed_(std::move(relayed)), receiver_([this] {
        auto [sender, receiver] = Channel<Datagram>(kQueueDepth);
        sender_.emplace(std::move(sender));
        return std::move(receiver);
      }()) {}

// Sends nothing and sets no filter: recv_from still returns datagrams from other peers.
asio::awaitable<NetResult<void>> RelayConn::connect(SocketAddr peer) {
  const std::lock_guard lock(mutex_);
  remote_ = std::move(peer);
  co_return NetResult<void>{};
}

std::optional<SocketAddr> RelayConn::remote_addr() const {
  const std::lock_guard lock(mutex_);
  return remote_;
}

asio::awaitable<NetResult<net::Received>> RelayConn::recv_from(std::span<std::uint8_t> buffer) {
  while (true) {
    auto datagram = co_await receiver_.receive();
    if (!datagram) co_return relay_closed();
    if (datagram->bytes.size() > buffer.size()) {
      oversized_dropped_.fetch_add(1);
      continue;
    }
    std::ranges::copy(datagram->bytes, buffer.begin());
    co_return net::Received{datagram->bytes.size(), datagram->from};
  }
}

asio::awaitable<NetResult<std::size_t>> RelayConn::recv(std::span<std::uint8_t> buffer) {
  auto received = co_await recv_from(buffer);
  if (!received) co_return std::unexpected(std::move(received.error()));
  co_return received->size;
}

asio::awaitable<NetResult<std::size_t>> RelayConn::send_to(std::span<const std::uint8_t> bytes,
                                                           SocketAddr destination) {
  {
    // Locked in a scope of its own, so that the mutex is free before the co_await below.
    const std::lock_guard lock(mutex_);
    if (!sender_) co_return relay_closed();
  }
  const auto client = client_.lock();
  if (!client) co_return relay_closed();
  co_return co_await client->send_to_peer(bytes, destination);
}

asio::awaitable<NetResult<std::size_t>> RelayConn::send(std::span<const std::uint8_t> bytes) {
  const auto peer = remote_addr();
  if (!peer) co_return net::io_failure(IoKind::NotConnected, "the relayed connection has no peer");
  co_return co_await send_to(bytes, *peer);
}

asio::awaitable<NetResult<void>> RelayConn::close() {
  const std::lock_guard lock(mutex_);
  sender_.reset();
  co_return NetResult<void>{};
}

void RelayConn::deliver(std::span<const std::uint8_t> bytes, const SocketAddr& from) {
  const std::lock_guard lock(mutex_);
  if (!sender_) return;
  // A full queue costs the datagram, so a slow reader does not hold up the client's read loop.
  if (sender_->try_send(Datagram{{bytes.begin(), bytes.end()}, from}) != TrySendOutcome::Queued) {
    overflow_dropped_.fetch_add(1);
  }
}

}  // namespace zb::ice
