/*
 * Maps the candidate enumerations to and from the words and numbers that the attribute text, the
 * display text, the foundation and the priority are built from. The functions keep no state.
 * Values outside an enumeration give the same result as Unspecified, so the text functions return
 * a word even for them.
 */
#include "candidate/candidate_types.hpp"

#include <array>
#include <cstddef>

namespace zb::ice {

// These words enter both the attribute text and the foundation hash, and unmarshal_candidate
// compares against the same spellings, so a changed word must change there too.
std::string_view candidate_type_text(CandidateType type) {
  switch (type) {
    case CandidateType::Host:
      return "host";
    case CandidateType::ServerReflexive:
      return "srflx";
    case CandidateType::PeerReflexive:
      return "prflx";
    case CandidateType::Relay:
      return "relay";
    case CandidateType::Unspecified:
      break;
  }
  return "Unknown candidate type";
}

// priority() shifts this above the low 24 bits, so the type outweighs local preference and
// component: on UDP with component 1, srflx gives 1694498815 and relay 16777215.
std::uint32_t type_preference(CandidateType type) {
  switch (type) {
    case CandidateType::Host:
      return 126;
    case CandidateType::ServerReflexive:
      return 100;
    case CandidateType::PeerReflexive:
      return 110;
    case CandidateType::Relay:
    case CandidateType::Unspecified:
      break;
  }
  return 0;
}

NetworkType network_type_from_code(std::uint8_t code) {
  // Tcp6 must remain the last enumerator: code 4 passes, code 5 becomes Unspecified.
  return code <= static_cast<std::uint8_t>(NetworkType::Tcp6) ? static_cast<NetworkType>(code)
                                                              : NetworkType::Unspecified;
}

std::string_view network_type_text(NetworkType type) {
  // Indexed by code, so the order must follow NetworkType; going through network_type_from_code
  // keeps the index at 4 or below.
  constexpr std::array<std::string_view, 5> kTexts{"unspecified", "udp4", "udp6", "tcp4", "tcp6"};
  return kTexts[static_cast<std::size_t>(network_type_from_code(static_cast<std::uint8_t>(type)))];
}

bool is_tcp(NetworkType type) {
  return type == NetworkType::Tcp4 || type == NetworkType::Tcp6;
}
bool is_ipv6(NetworkType type) {
  return type == NetworkType::Udp6 || type == NetworkType::Tcp6;
}

std::string_view transport_text(NetworkType type) {
  switch (type) {
    case NetworkType::Udp4:
    case NetworkType::Udp6:
      return "udp";
    case NetworkType::Tcp4:
    case NetworkType::Tcp6:
      return "tcp";
    case NetworkType::Unspecified:
      break;
  }
  return "Unspecified";
}

IceResult<NetworkType> determine_network_type(std::string_view network_text,
                                              const boost::asio::ip::address& ip) {
  if (network_text.size() < 3)
    return std::unexpected(IceError(IceErrorCode::ErrDetermineNetworkType));
  std::string prefix(network_text.substr(0, 3));
  for (char& c : prefix) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // A digit in the text has no say: "TCP4" on an IPv6 address gives tcp6.
  const bool v6 = ip.is_v6();
  if (prefix == "udp") return v6 ? NetworkType::Udp6 : NetworkType::Udp4;
  if (prefix == "tcp") return v6 ? NetworkType::Tcp6 : NetworkType::Tcp4;
  return std::unexpected(IceError(IceErrorCode::ErrDetermineNetworkType));
}

// marshal() omits the tcptype attribute for Unspecified, so "unspecified" is not written there.
std::string_view tcp_type_text(TcpType type) {
  switch (type) {
    case TcpType::Active:
      return "active";
    case TcpType::Passive:
      return "passive";
    case TcpType::SimultaneousOpen:
      return "so";
    case TcpType::Unspecified:
      break;
  }
  return "unspecified";
}

TcpType tcp_type_from_text(std::string_view text) {
  if (text == "active") return TcpType::Active;
  if (text == "passive") return TcpType::Passive;
  if (text == "so") return TcpType::SimultaneousOpen;
  return TcpType::Unspecified;
}

// Builds a new vector on each call, so a caller can change its result without affecting others.
std::vector<NetworkType> default_network_types() {
  return {NetworkType::Udp4, NetworkType::Udp6};
}

std::vector<CandidateType> default_candidate_types() {
  return {CandidateType::Host, CandidateType::ServerReflexive, CandidateType::Relay};
}

}  // namespace zb::ice
