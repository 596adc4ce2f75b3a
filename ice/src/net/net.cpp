/*
 * Parses and resolves "host:port" texts and implements the Net interface on the machine's own
 * sockets. Resolving splits the text first, answers IP literals directly and asks the system
 * resolver only for names; resolve_addr then filters the outcome by family and works with
 * whichever Net it is given. Sockets and the resolver use the executor of the awaiting coroutine,
 * and failures are returned as NetError values.
 */
#include "net/net.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/udp_conn.hpp"
#include "util/decimal.hpp"

namespace zb::ice::net {

namespace asio = boost::asio;

NetResult<HostPort> split_host_port(std::string_view address) {
  const auto invalid = [&] {
    return io_failure(IoKind::InvalidInput, fmt::format("invalid socket address: {}", address));
  };
  std::string_view host;
  std::string_view port;
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    // When the bracket is the last character, substr starts at the end and yields an empty view,
    // so the test fails without throwing. For "[::1]:80" the bracket is at 4, the host is "::1"
    // and the port starts at 6.
    if (close == std::string_view::npos || address.substr(close + 1, 1) != ":") return invalid();
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    // Splitting at the last colon leaves any earlier one in the host: "::1:80" gives the host
    // "::1", which is refused below.
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return invalid();
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return invalid();  // IPv6 needs brackets
  }
  const auto number = parse_u16(port);
  // Catches the empty hosts of both forms, ":80" and "[]:80".
  if (host.empty() || !number) return invalid();
  return HostPort{std::string(host), *number};
}

asio::awaitable<NetResult<SocketAddr>> resolve_addr(Net& net, bool ipv4, std::string address) {
  auto resolved = co_await net.resolve(std::move(address));
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  for (const SocketAddr& candidate : *resolved) {
    if (candidate.ip.is_v4() == ipv4) co_return candidate;
  }
  co_return io_failure(IoKind::Other,
                       fmt::format("No available {} IP address found!", ipv4 ? "ipv4" : "ipv6"));
}

// The list is const after this, so coroutines can read it without a lock.
SystemNet::SystemNet() : interfaces_(list_system_interfaces()) {}

asio::awaitable<std::vector<Interface>> SystemNet::interfaces() const {
  co_return interfaces_;
}

asio::awaitable<NetResult<std::shared_ptr<PacketConn>>> SystemNet::bind_udp(SocketAddr local) {
  auto conn = UdpConn::bind(co_await asio::this_coro::executor, local);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  co_return std::shared_ptr<PacketConn>(std::move(*conn));
}

asio::awaitable<NetResult<std::shared_ptr<PacketConn>>> SystemNet::bind_multicast_udp(
    SocketAddr local, asio::ip::address group) {
  auto conn =
      UdpConn::bind_multicast(co_await asio::this_coro::executor, local, group, interfaces_);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  co_return std::shared_ptr<PacketConn>(std::move(*conn));
}

asio::awaitable<NetResult<std::vector<SocketAddr>>> SystemNet::resolve(std::string address) {
  auto parts = split_host_port(address);
  if (!parts) co_return std::unexpected(std::move(parts.error()));
  // A literal needs no lookup, so it does not depend on the resolver and gives exactly one
  // address.
  if (const auto literal = parse_ip(parts->host)) {
    co_return std::vector<SocketAddr>{{*literal, parts->port}};
  }
  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  // The port is already a number, so numeric_service keeps the resolver from looking up a service
  // name. as_tuple hands back the error code as a value where plain use_awaitable would throw.
  const auto [code, results] = co_await resolver.async_resolve(
      parts->host, std::to_string(parts->port), asio::ip::resolver_base::numeric_service,
      asio::as_tuple(asio::use_awaitable));
  if (code) co_return std::unexpected(NetError::from_system(code));
  std::vector<SocketAddr> addresses;
  for (const auto& entry : results) addresses.push_back(to_socket_addr(entry.endpoint()));
  co_return addresses;
}

asio::awaitable<NetResult<std::shared_ptr<TcpStream>>> SystemNet::dial_tcp(SocketAddr peer) {
  co_return co_await SystemTcpStream::connect(peer);
}

}  // namespace zb::ice::net
