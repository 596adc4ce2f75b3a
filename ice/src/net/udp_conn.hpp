#pragma once

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "net/interfaces.hpp"
#include "net/packet_conn.hpp"

namespace zb::ice::net {

// Converts between the library's socket address and Asio's UDP endpoint.
boost::asio::ip::udp::endpoint to_udp_endpoint(const SocketAddr& address);
SocketAddr to_socket_addr(const boost::asio::ip::udp::endpoint& endpoint);

// A packet connection on an operating-system UDP socket, used on the run time it was bound on.
// A datagram longer than the reader's buffer is never handed out cut short: the kernel reports
// the truncation, the datagram is dropped and counted, and the read goes on with the next one.
class UdpConn final : public PacketConn {
 public:
  // Binds a socket on `local` (port 0 lets the system choose).
  static NetResult<std::shared_ptr<UdpConn>> bind(const boost::asio::any_io_executor& executor,
                                                  const SocketAddr& local);
  // Binds a socket on `local` with address and port reuse and joins `group` on each of
  // `interfaces` that has an address of the group's family (on the system's choice when none
  // has); it fails only when no join succeeds. Group datagrams loop back to the host, with a
  // hop limit of 255 (RFC 6762 section 11). Reads report the address of the interface each
  // datagram arrived on, taken from the packet information the system gives (IP_PKTINFO,
  // IPV6_PKTINFO): the local address it would answer from, or else the interface's address of
  // the socket's family in `interfaces`.
  static NetResult<std::shared_ptr<UdpConn>> bind_multicast(
      const boost::asio::any_io_executor& executor, const SocketAddr& local,
      const boost::asio::ip::address& group, const std::vector<Interface>& interfaces);

  boost::asio::awaitable<NetResult<void>> connect(SocketAddr peer) override;
  boost::asio::awaitable<NetResult<std::size_t>> recv(std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<NetResult<Received>> recv_from(std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<NetResult<std::size_t>> send(std::span<const std::uint8_t> bytes) override;
  boost::asio::awaitable<NetResult<std::size_t>> send_to(std::span<const std::uint8_t> bytes,
                                                         SocketAddr destination) override;
  NetResult<SocketAddr> local_addr() const override;
  std::optional<SocketAddr> remote_addr() const override;
  // Ends pending reads and sends with a not-connected error; later calls fail the same way.
  boost::asio::awaitable<NetResult<void>> close() override;

  // Datagrams dropped because they were longer than the reader's buffer.
  std::uint64_t oversized_dropped() const { return oversized_dropped_.load(); }

  explicit UdpConn(boost::asio::ip::udp::socket socket, SocketAddr local);

 private:
  NetError failure(const boost::system::error_code& code) const;
  std::optional<boost::asio::ip::address> arrival_address(msghdr& message) const;

  // A multicast socket's interfaces by system index, with the address each one answers from.
  struct ArrivalInterface {
    unsigned index = 0;
    boost::asio::ip::address ip;
  };
  std::vector<ArrivalInterface> arrival_interfaces_;

  boost::asio::ip::udp::socket socket_;
  const SocketAddr local_;
  std::optional<SocketAddr> remote_;
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> oversized_dropped_{0};
};

}  // namespace zb::ice::net
