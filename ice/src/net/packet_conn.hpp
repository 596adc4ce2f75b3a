#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "net/net_error.hpp"
#include "util/ip_literal.hpp"

namespace zb::ice::net {

// One datagram taken by recv_from: its length and where it came from, and on a multicast
// socket the address of the local interface it arrived on (empty where it is not known).
struct Received {
  std::size_t size = 0;
  SocketAddr from;
  std::optional<boost::asio::ip::address> arrived_on = std::nullopt;
};

// A datagram connection: what candidates send on, what the agent offers upward, and what the
// TURN client talks through. The operations are awaited on the run time of the caller; send and
// receive may run at the same time on different tasks of that run time.
class PacketConn {
 public:
  virtual ~PacketConn() = default;

  virtual boost::asio::awaitable<NetResult<void>> connect(SocketAddr peer) = 0;
  // One whole datagram into `buffer`; its length.
  virtual boost::asio::awaitable<NetResult<std::size_t>> recv(std::span<std::uint8_t> buffer) = 0;
  virtual boost::asio::awaitable<NetResult<Received>> recv_from(std::span<std::uint8_t> buffer) = 0;
  virtual boost::asio::awaitable<NetResult<std::size_t>> send(
      std::span<const std::uint8_t> bytes) = 0;
  virtual boost::asio::awaitable<NetResult<std::size_t>> send_to(
      std::span<const std::uint8_t> bytes, SocketAddr destination) = 0;
  virtual NetResult<SocketAddr> local_addr() const = 0;
  virtual std::optional<SocketAddr> remote_addr() const = 0;
  virtual boost::asio::awaitable<NetResult<void>> close() = 0;

  // The type access: the connection as its own type, or null when it is of another type.
  template <class Conn>
  Conn* as() {
    return dynamic_cast<Conn*>(this);
  }
};

}  // namespace zb::ice::net
