#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "net/packet_conn.hpp"
#include "zb/base/async/channel.hpp"

namespace zb::ice {

class TurnClient;

// The relayed transport address of an allocation as a packet connection: what is sent goes
// through the TURN client to the peer, what the peers send arrives here from the client's
// reader. A datagram longer than the reader's buffer is dropped and counted, never cut short.
class RelayConn final : public net::PacketConn {
 public:
  // Datagrams waiting for a reader; more are dropped and counted.
  static constexpr std::size_t kQueueDepth = 256;

  RelayConn(std::weak_ptr<TurnClient> client, SocketAddr relayed);

  boost::asio::awaitable<net::NetResult<void>> connect(SocketAddr peer) override;
  boost::asio::awaitable<net::NetResult<std::size_t>> recv(std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<net::NetResult<net::Received>> recv_from(
      std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<net::NetResult<std::size_t>> send(
      std::span<const std::uint8_t> bytes) override;
  boost::asio::awaitable<net::NetResult<std::size_t>> send_to(std::span<const std::uint8_t> bytes,
                                                              SocketAddr destination) override;
  net::NetResult<SocketAddr> local_addr() const override { return relayed_; }
  std::optional<SocketAddr> remote_addr() const override;
  // Ends waiting reads with not connected; the allocation stays until the client is closed.
  boost::asio::awaitable<net::NetResult<void>> close() override;

  // Called by the client's reader with what a peer sent.
  void deliver(std::span<const std::uint8_t> bytes, const SocketAddr& from);

  std::uint64_t oversized_dropped() const { return oversized_dropped_.load(); }
  std::uint64_t overflow_dropped() const { return overflow_dropped_.load(); }

 private:
  struct Datagram {
    std::vector<std::uint8_t> bytes;
    SocketAddr from;
  };

  const std::weak_ptr<TurnClient> client_;
  const SocketAddr relayed_;
  mutable std::mutex mutex_;
  std::optional<SocketAddr> remote_;
  std::optional<ChannelSender<Datagram>> sender_;
  ChannelReceiver<Datagram> receiver_;
  std::atomic<std::uint64_t> oversized_dropped_{0};
  std::atomic<std::uint64_t> overflow_dropped_{0};
};

}  // namespace zb::ice
