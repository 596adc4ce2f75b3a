#pragma once

// The enumerations of a candidate, with their codes, texts and preferences.

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ice_error.hpp"

namespace zb::ice {

enum class CandidateType : std::uint8_t {
  Unspecified = 0,
  Host,
  ServerReflexive,
  PeerReflexive,
  Relay
};

// "host", "srflx", "prflx", "relay", and "Unknown candidate type" for Unspecified.
std::string_view candidate_type_text(CandidateType type);
// The RFC 8445 type preference: host 126, srflx 100, prflx 110, relay and unspecified 0.
std::uint32_t type_preference(CandidateType type);

enum class NetworkType : std::uint8_t { Unspecified = 0, Udp4, Udp6, Tcp4, Tcp6 };

// A stored code above 4 reads as Unspecified.
NetworkType network_type_from_code(std::uint8_t code);
// "unspecified", "udp4", "udp6", "tcp4", "tcp6".
std::string_view network_type_text(NetworkType type);
bool is_tcp(NetworkType type);
bool is_ipv6(NetworkType type);

// The network type's transport as the attribute text writes it: "udp", "tcp", or "Unspecified".
std::string_view transport_text(NetworkType type);

// The network type of a network text ("udp", "UDP", "tcp6", ...) on an address: only its first
// three characters, lower-cased, count, and the address chooses the family. Anything else is
// ErrDetermineNetworkType.
IceResult<NetworkType> determine_network_type(std::string_view network_text,
                                              const boost::asio::ip::address& ip);

// RFC 6544 direction of a TCP candidate.
enum class TcpType : std::uint8_t { Unspecified = 0, Active, Passive, SimultaneousOpen };

// "unspecified", "active", "passive", "so".
std::string_view tcp_type_text(TcpType type);
// "active", "passive" and "so", exactly and case-sensitively; anything else is Unspecified.
TcpType tcp_type_from_text(std::string_view text);

// The address a server-reflexive, peer-reflexive or relay candidate was derived from.
struct RelatedAddress {
  std::string address;
  std::uint16_t port = 0;

  friend bool operator==(const RelatedAddress&, const RelatedAddress&) = default;
};

// What the agent gathers and pairs when its configuration names nothing: udp4, udp6.
std::vector<NetworkType> default_network_types();
// host, srflx, relay: peer-reflexive candidates are never gathered.
std::vector<CandidateType> default_candidate_types();

}  // namespace zb::ice
