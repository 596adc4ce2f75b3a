#pragma once

// The two operations that gatherers share: which local addresses may carry host candidates,
// and binding a UDP socket inside the agent's port range.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_set>

#include "candidate/candidate_types.hpp"
#include "ice_error.hpp"
#include "net/net.hpp"
#include "zb/base/random.hpp"

namespace zb::ice {

struct IpAddressHash {
  std::size_t operator()(const boost::asio::ip::address& ip) const;
};
// A set without defined order: callers must not rely on the order they walk it in.
using IpAddressSet = std::unordered_set<boost::asio::ip::address, IpAddressHash>;

// 127.0.0.0/8 and exactly ::1 (an IPv4-mapped 127.x address is no loopback address here).
bool is_loopback_address(const boost::asio::ip::address& ip);

// The addresses of `net`'s interfaces that the filters let through: an interface refused by
// `interface_filter` gives nothing; loopback addresses only with `include_loopback`; IPv4
// addresses only when a udp4 or tcp4 network type is asked for, IPv6 ones only for udp6 or
// tcp6; then `ip_filter`. Nothing else is excluded. An empty filter lets everything through.
boost::asio::awaitable<IpAddressSet> local_interface_addresses(
    const net::Net& net, const net::InterfaceFilter& interface_filter,
    const net::IpFilter& ip_filter, std::span<const NetworkType> network_types,
    bool include_loopback);

// A UDP connection on `local`. With a port in `local`, or with both bounds 0, exactly there
// (a failure is Util). Otherwise on the IP of `local` at the first free port of
// [port_min or 1, port_max or 65535], starting at a random port and wrapping round to the low
// end; ErrPort when the range is empty or every port of it is taken. `random` draws the start.
boost::asio::awaitable<IceResult<std::shared_ptr<net::PacketConn>>> bind_udp_in_port_range(
    net::Net& net, std::uint16_t port_max, std::uint16_t port_min, SocketAddr local,
    RandomSource& random = SystemRandom::instance());

}  // namespace zb::ice
