#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "net/interfaces.hpp"
#include "net/net_error.hpp"
#include "net/packet_conn.hpp"
#include "net/tcp_stream.hpp"
#include "util/ip_literal.hpp"

namespace zb::ice::net {

// The networking layer handle that the agent gathers and binds through: the machine's own
// networking, or a virtual network for tests. Its operations run on the caller's run time.
class Net {
 public:
  virtual ~Net() = default;

  // True for the virtual network.
  virtual bool is_virtual() const = 0;
  virtual boost::asio::awaitable<std::vector<Interface>> interfaces() const = 0;
  virtual boost::asio::awaitable<NetResult<std::shared_ptr<PacketConn>>> bind_udp(
      SocketAddr local) = 0;
  // A UDP socket for the multicast `group`: bound on `local` with address reuse, so that it
  // shares the port with other listeners of the group on the host, and joined to the group
  // (an IPv4 group on an IPv4 address, an IPv6 group on an IPv6 one). Its reads fill in
  // Received::arrived_on.
  virtual boost::asio::awaitable<NetResult<std::shared_ptr<PacketConn>>> bind_multicast_udp(
      SocketAddr local, boost::asio::ip::address group) = 0;
  // Every address that "host:port" or "[v6]:port" names, in the resolver's order; an IP
  // literal names itself.
  virtual boost::asio::awaitable<NetResult<std::vector<SocketAddr>>> resolve(
      std::string address) = 0;
  virtual boost::asio::awaitable<NetResult<std::shared_ptr<TcpStream>>> dial_tcp(
      SocketAddr peer) = 0;
};

// The host and port of "host:port" or "[v6]:port", the host without its brackets; an
// invalid-input error for any other form.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};
NetResult<HostPort> split_host_port(std::string_view address);

// The first address of one family that `address` resolves to, or the I/O error "No available
// ipv4 IP address found!" (or "... ipv6 ...").
boost::asio::awaitable<NetResult<SocketAddr>> resolve_addr(Net& net, bool ipv4,
                                                           std::string address);

// The machine's own networking. The interface list is read once, when the handle is made, so
// interfaces and addresses that appear later are not seen.
class SystemNet final : public Net {
 public:
  SystemNet();

  bool is_virtual() const override { return false; }
  boost::asio::awaitable<std::vector<Interface>> interfaces() const override;
  boost::asio::awaitable<NetResult<std::shared_ptr<PacketConn>>> bind_udp(
      SocketAddr local) override;
  // Joined on every listed interface that has an address of the group's family, or on the one
  // the system picks when none has; failures on single interfaces are skipped.
  boost::asio::awaitable<NetResult<std::shared_ptr<PacketConn>>> bind_multicast_udp(
      SocketAddr local, boost::asio::ip::address group) override;
  // Names go to the system resolver on Asio's resolver thread, off the event loop.
  boost::asio::awaitable<NetResult<std::vector<SocketAddr>>> resolve(std::string address) override;
  boost::asio::awaitable<NetResult<std::shared_ptr<TcpStream>>> dial_tcp(SocketAddr peer) override;

 private:
  const std::vector<Interface> interfaces_;
};

}  // namespace zb::ice::net
