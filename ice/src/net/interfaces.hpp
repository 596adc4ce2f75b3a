#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zb::ice::net {

// One address of an interface with its prefix length (an IPv6 link-local address keeps its
// scope identifier).
struct InterfaceAddress {
  boost::asio::ip::address ip;
  std::uint8_t prefix_length = 0;

  friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

// A network interface as the layer lists it.
struct Interface {
  std::string name;
  std::vector<InterfaceAddress> addresses;

  friend bool operator==(const Interface&, const Interface&) = default;
};

// Predicates of the agent's configuration on what host gathering may use; both are called from
// any thread.
using InterfaceFilter = std::function<bool(std::string_view name)>;
using IpFilter = std::function<bool(const boost::asio::ip::address& ip)>;

// The machine's interfaces that are up, each with its IPv4 and IPv6 addresses, in the order in
// which the system lists them. An empty list when the system cannot list them.
std::vector<Interface> list_system_interfaces();

}  // namespace zb::ice::net
