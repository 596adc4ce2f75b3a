#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "net/net_error.hpp"
#include "util/ip_literal.hpp"

namespace zb::ice::net {

// A connected TCP byte stream as TURN over TCP uses it. One read and one write may run at the
// same time; a read that gives 0 bytes means the peer has ended its sending direction.
class TcpStream {
 public:
  virtual ~TcpStream() = default;

  virtual boost::asio::awaitable<NetResult<std::size_t>> read_some(
      std::span<std::uint8_t> buffer) = 0;
  virtual boost::asio::awaitable<NetResult<std::size_t>> write_some(
      std::span<const std::uint8_t> bytes) = 0;
  virtual NetResult<void> set_nodelay(bool on) = 0;
  virtual NetResult<SocketAddr> local_addr() const = 0;
  virtual NetResult<SocketAddr> peer_addr() const = 0;
  // Ends the sending direction: the peer reads an end of stream once it has read what came before.
  virtual NetResult<void> shutdown_send() = 0;
};

// A stream on an operating-system TCP socket, used on the run time it was made on.
class SystemTcpStream final : public TcpStream {
 public:
  explicit SystemTcpStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  // Connects to `peer` on the caller's run time.
  static boost::asio::awaitable<NetResult<std::shared_ptr<TcpStream>>> connect(SocketAddr peer);

  boost::asio::awaitable<NetResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<NetResult<std::size_t>> write_some(
      std::span<const std::uint8_t> bytes) override;
  NetResult<void> set_nodelay(bool on) override;
  NetResult<SocketAddr> local_addr() const override;
  NetResult<SocketAddr> peer_addr() const override;
  NetResult<void> shutdown_send() override;

 private:
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace zb::ice::net
