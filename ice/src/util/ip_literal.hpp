#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zb::ice {

// Why an IP literal or a socket address text was refused.
struct AddrParseError {
  enum class Kind : std::uint8_t { Ip, Socket };
  Kind kind;

  // "invalid IP address syntax" or "invalid socket address syntax".
  std::string_view message() const;
  // "Ip" or "Socket".
  std::string_view debug_form() const;

  friend bool operator==(const AddrParseError&, const AddrParseError&) = default;
};

// An IP literal: dotted-decimal IPv4 (four numbers of 0 to 255, no leading zeros) or textual
// IPv6, nothing else (no brackets, no zone, no white space).
std::expected<boost::asio::ip::address, AddrParseError> parse_ip(std::string_view text);

// The address as text: dotted decimal for IPv4, the RFC 5952 form for IPv6 (lower-case hex,
// no leading zeros, the first longest run of two or more zero groups as "::", and an
// IPv4-mapped address with its last 32 bits in dotted decimal).
std::string format_ip(const boost::asio::ip::address& ip);

// The address without an IPv6 scope identifier (an IPv4 address as it is).
boost::asio::ip::address without_scope(const boost::asio::ip::address& ip);

// An IP address with a port, for any transport.
struct SocketAddr {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// "1.2.3.4:5" or "[v6]:5": an IPv6 literal is always in brackets, the port is ASCII digits.
std::expected<SocketAddr, AddrParseError> parse_socket_addr(std::string_view text);
std::string format_socket_addr(const SocketAddr& address);

// "host:port" for a host given as text (a name, an IP literal, even empty), the host in
// brackets when it holds a ":" so that the text splits back into host and port.
std::string join_host_port(std::string_view host, std::uint16_t port);

}  // namespace zb::ice
