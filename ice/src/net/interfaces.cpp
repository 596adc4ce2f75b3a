/*
 * Reads the system's address list with getifaddrs and regroups it by interface. The system reports
 * one entry per address, so an interface with several addresses appears several times under one
 * name; list_system_interfaces merges these entries while address_of converts each one.
 */
#include "net/interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

namespace zb::ice::net {
namespace {

namespace ip = boost::asio::ip;

std::uint8_t prefix_of(std::span<const std::uint8_t> mask) {
  int bits = 0;
  for (const std::uint8_t byte : mask) bits += std::popcount(byte);
  return static_cast<std::uint8_t>(bits);
}

// The entry's address and prefix, for IPv4 and IPv6 entries only.
std::optional<InterfaceAddress> address_of(const ifaddrs& entry) {
  if (entry.ifa_addr == nullptr) return std::nullopt;
  if (entry.ifa_addr->sa_family == AF_INET) {
    sockaddr_in address{};
    std::memcpy(&address, entry.ifa_addr, sizeof(address));
    std::array<std::uint8_t, 4> bytes{};
    // The field is in network byte order, the order address_v4 expects of its bytes, so nothing is
    // swapped.
    std::memcpy(bytes.data(), &address.sin_addr, bytes.size());
    // Stays zero when the entry has no netmask, which gives prefix length 0.
    std::array<std::uint8_t, 4> mask{};
    if (entry.ifa_netmask != nullptr) {
      sockaddr_in netmask{};
      std::memcpy(&netmask, entry.ifa_netmask, sizeof(netmask));
      std::memcpy(mask.data(), &netmask.sin_addr, mask.size());
    }
    return InterfaceAddress{ip::address_v4(bytes), prefix_of(mask)};
  }
  if (entry.ifa_addr->sa_family == AF_INET6) {
    sockaddr_in6 address{};
    std::memcpy(&address, entry.ifa_addr, sizeof(address));
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &address.sin6_addr, bytes.size());
    std::array<std::uint8_t, 16> mask{};
    if (entry.ifa_netmask != nullptr) {
      sockaddr_in6 netmask{};
      std::memcpy(&netmask, entry.ifa_netmask, sizeof(netmask));
      std::memcpy(mask.data(), &netmask.sin6_addr, mask.size());
    }
    return InterfaceAddress{ip::address_v6(bytes, address.sin6_scope_id), prefix_of(mask)};
  }
  return std::nullopt;
}

}  // namespace

std::vector<Interface> list_system_interfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return {};
  // Owns the list from here on, so it is freed on every way out, also when a push_back throws.
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(head, &::freeifaddrs);

  std::vector<Interface> interfaces;
  for (const ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr || (entry->ifa_flags & IFF_UP) == 0) continue;
    const std::string_view name(entry->ifa_name);
    auto found = std::find_if(interfaces.begin(), interfaces.end(),
                              [&](const Interface& known) { return known.name == name; });
    if (found == interfaces.end()) {
      interfaces.push_back(Interface{std::string(name), {}});
      // push_back may have moved the elements, so the iterator is taken anew.
      found = std::prev(interfaces.end());
    }
    // An entry of another family adds no address but has already listed its interface, which can
    // therefore end up with none.
    if (auto address = address_of(*entry)) found->addresses.push_back(*address);
  }
  return interfaces;
}

}  // namespace zb::ice::net
