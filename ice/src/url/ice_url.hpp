#pragma once

// STUN and TURN server URLs: "stun:host[:port]", "stuns:...", "turn:host[:port][?transport=udp]",
// "turns:...".

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "ice_error.hpp"

namespace zb::ice {

enum class IceUrlScheme : std::uint8_t { Stun = 0, Stuns, Turn, Turns, Unknown };
enum class IceUrlProto : std::uint8_t { Udp = 0, Tcp, Unknown };

// "stun", "stuns", "turn", "turns", "unknown".
std::string_view scheme_text(IceUrlScheme scheme);
// "udp", "tcp", "unknown".
std::string_view proto_text(IceUrlProto proto);
// "udp" and "tcp", exactly; anything else is Unknown.
IceUrlProto proto_from_text(std::string_view text);

struct IceUrl {
  IceUrlScheme scheme = IceUrlScheme::Unknown;
  // A host name or an IP literal, without brackets.
  std::string host;
  std::uint16_t port = 0;
  // Empty after parsing: the layer above copies a TURN server's credentials in.
  std::string username;
  std::string password;
  IceUrlProto proto = IceUrlProto::Unknown;

  // "stun:host:3478", "turn:[2001:db8::1]:3478?transport=udp": a host holding ":" in brackets,
  // and a TURN URL always naming its transport. Never the credentials.
  std::string display() const;

  friend bool operator==(const IceUrl&, const IceUrl&) = default;
};

// Why the URL syntax was refused: the kind a ParseUrl error carries.
enum class UrlParseKind : int {
  InvalidPort = 1,
  EmptyHost,
  InvalidIpv6,
  InvalidCharacter,
  RelativeUrl
};
UrlParseError url_parse_error(UrlParseKind kind);

// Parses a server URL. The checks run in this order: "//" anywhere (ErrInvalidUrl), no ":"
// (ErrSchemeType), the URL syntax (ParseUrl), no host (ErrHost), then the query by scheme
// (ErrStunQuery, ErrInvalidQuery, ErrProtoType) and an unknown scheme (ErrSchemeType).
IceResult<IceUrl> parse_ice_url(std::string_view text);

}  // namespace zb::ice

template <>
struct fmt::formatter<zb::ice::IceUrl> : fmt::formatter<std::string_view> {
  auto format(const zb::ice::IceUrl& url, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(url.display(), context);
  }
};
