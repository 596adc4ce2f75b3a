#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "net/net.hpp"
#include "net/packet_conn.hpp"
#include "net/tcp_stream.hpp"
#include "zb/base/async/async_lock.hpp"
#include "zb/base/async/watch.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/random.hpp"

namespace zb::ice {

// The packet connection of one TURN client to one TURN server over one TCP stream: every recv
// gives one whole STUN or ChannelData message, every send writes one (with the ChannelData
// padding). Its peer never changes. Any failed read or send closes it for good, since a stream
// that lost its framing can never be read or written again; later operations fail with not
// connected.
class TurnTcpConn final : public net::PacketConn {
 public:
  static constexpr std::chrono::seconds kSendLimit{5};

  // Opens a stream to `server` ("host:port", an IPv6 host in brackets), trying its addresses
  // in the resolver's order. `clock` bounds every send; `random` breaks ties in a read.
  static boost::asio::awaitable<net::NetResult<std::shared_ptr<TurnTcpConn>>> open(
      net::Net& net, std::string server, const MonotonicClock& clock = SteadyClock::instance(),
      RandomSource& random = SystemRandom::instance());

  // Prepares a stream that is already connected.
  static net::NetResult<std::shared_ptr<TurnTcpConn>> prepare(
      std::shared_ptr<net::TcpStream> stream, const MonotonicClock& clock, RandomSource& random);

  TurnTcpConn(std::shared_ptr<net::TcpStream> stream, SocketAddr local, SocketAddr peer,
              const MonotonicClock& clock, RandomSource& random);
  // Ends the sending direction unless close already did.
  ~TurnTcpConn() override;

  boost::asio::awaitable<net::NetResult<void>> connect(SocketAddr peer) override;
  boost::asio::awaitable<net::NetResult<std::size_t>> recv(std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<net::NetResult<net::Received>> recv_from(
      std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<net::NetResult<std::size_t>> send(
      std::span<const std::uint8_t> bytes) override;
  boost::asio::awaitable<net::NetResult<std::size_t>> send_to(std::span<const std::uint8_t> bytes,
                                                              SocketAddr destination) override;
  net::NetResult<SocketAddr> local_addr() const override { return local_; }
  std::optional<SocketAddr> remote_addr() const override { return peer_; }
  boost::asio::awaitable<net::NetResult<void>> close() override;

  bool is_closed() const { return closed_flag_.load(); }

 private:
  void mark_closed();
  boost::asio::awaitable<net::NetResult<void>> write_locked(std::span<const std::uint8_t> bytes);

  const std::shared_ptr<net::TcpStream> stream_;
  const SocketAddr local_;
  const SocketAddr peer_;
  const MonotonicClock& clock_;
  RandomSource& random_;
  WatchSender<bool> closed_;
  std::atomic<bool> closed_flag_{false};
  std::atomic<bool> shut_down_{false};
  AsyncLock reader_;
  AsyncLock writer_;
};

}  // namespace zb::ice
