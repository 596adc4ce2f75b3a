/*
 * Collects the machine's usable local addresses and binds UDP sockets within a port range. The
 * collection passes each interface address through a chain of filters into a hash set, so an
 * address found twice appears once. Binding either makes one attempt at a fixed place or walks the
 * range in a circle from a random start until a bind succeeds.
 */
#include "util/local_addresses.hpp"

#include <algorithm>
#include <array>
#include <boost/container_hash/hash.hpp>
#include <initializer_list>
#include <vector>

#include "diagnostics.hpp"

namespace zb::ice {

// The scope identifier is hashed because address equality compares it too: the same link-local
// address on two scopes makes two entries. The family goes into the seed.
std::size_t IpAddressHash::operator()(const boost::asio::ip::address& ip) const {
  std::size_t seed = ip.is_v6() ? 6 : 4;
  if (ip.is_v6()) {
    const auto bytes = ip.to_v6().to_bytes();
    boost::hash_range(seed, bytes.begin(), bytes.end());
    boost::hash_combine(seed, ip.to_v6().scope_id());
  } else {
    boost::hash_combine(seed, ip.to_v4().to_uint());
  }
  return seed;
}

bool is_loopback_address(const boost::asio::ip::address& ip) {
  if (ip.is_v4()) return ip.to_v4().to_bytes()[0] == 127;
  // The comparison includes the scope, so ::1 with a non-zero scope does not match.
  return ip.to_v6() == boost::asio::ip::address_v6::loopback();
}

boost::asio::awaitable<IpAddressSet> local_interface_addresses(
    const net::Net& net, const net::InterfaceFilter& interface_filter,
    const net::IpFilter& ip_filter, std::span<const NetworkType> network_types,
    bool include_loopback) {
  const std::vector<net::Interface> interfaces = co_await net.interfaces();
  // True when any requested type is in the given list. With no network types both families are off
  // and the result is empty.
  const auto requested = [&](std::initializer_list<NetworkType> types) {
    return std::any_of(network_types.begin(), network_types.end(), [&](NetworkType type) {
      return std::find(types.begin(), types.end(), type) != types.end();
    });
  };
  const bool ipv4 = requested({NetworkType::Udp4, NetworkType::Tcp4});
  const bool ipv6 = requested({NetworkType::Udp6, NetworkType::Tcp6});

  IpAddressSet addresses;
  for (const net::Interface& interface : interfaces) {
    if (interface_filter && !interface_filter(interface.name)) continue;
    for (const net::InterfaceAddress& entry : interface.addresses) {
      const auto& ip = entry.ip;
      if (!include_loopback && is_loopback_address(ip)) continue;
      // The family is that of the address object, so an IPv4-mapped address counts as IPv6.
      if (ip.is_v4() ? !ipv4 : !ipv6) continue;
      // Runs last, so the caller's filter sees only addresses that passed the other tests.
      if (ip_filter && !ip_filter(ip)) continue;
      addresses.insert(ip);
    }
  }
  co_return addresses;
}

boost::asio::awaitable<IceResult<std::shared_ptr<net::PacketConn>>> bind_udp_in_port_range(
    net::Net& net, std::uint16_t port_max, std::uint16_t port_min, SocketAddr local,
    RandomSource& random) {
  // Here the address is passed on unchanged, scope included, and a failure keeps its cause instead
  // of becoming ErrPort.
  if (local.port != 0 || (port_min == 0 && port_max == 0)) {
    auto conn = co_await net.bind_udp(local);
    if (!conn) co_return std::unexpected(IceError(UtilError{std::move(conn.error())}));
    co_return std::move(*conn);
  }
  const std::uint32_t low = port_min == 0 ? 1 : port_min;
  const std::uint32_t high = port_max == 0 ? 65535 : port_max;
  // Must come before the range size is computed, since high - low + 1 would wrap for a reversed
  // range.
  if (low > high) co_return std::unexpected(IceError(IceErrorCode::ErrPort));

  std::array<std::uint8_t, 4> draw{};
  random.fill(draw);
  // The low 16 bits of a little-endian u32.
  const std::uint32_t r = draw[0] | (std::uint32_t{draw[1]} << 8);
  // With 5000 to 5002 and r = 7, 7 % 3 = 1 makes 5001 the start. The order is then 5001, 5002,
  // 5000.
  const std::uint32_t first = low + r % (high - low + 1);
  // Each try binds on the bare IP and port: no flow information, no scope identifier.
  const auto ip = without_scope(local.ip);
  std::uint32_t port = first;
  while (true) {
    const SocketAddr candidate{ip, static_cast<std::uint16_t>(port)};
    auto conn = co_await net.bind_udp(candidate);
    if (conn) co_return std::move(*conn);
    // Any bind error moves on to the next port, not just a port in use. The cause appears only in
    // this log line, as the caller finally gets ErrPort.
    log(LogLevel::Debug, "failed to listen {}: {}", format_socket_addr(candidate),
        conn.error().cause());
    const std::uint32_t next = (port == 65535 || port + 1 > high) ? low : port + 1;
    // Back at the start means that each port was tried once. A range of one port ends after its
    // single try.
    if (next == first) co_return std::unexpected(IceError(IceErrorCode::ErrPort));
    port = next;
  }
}

}  // namespace zb::ice
