/*
 * Converts IP addresses and socket addresses between text and Boost.Asio values. Parsing picks the
 * family by a colon or by brackets, then hands over to a strict parser for that family. IPv4 is
 * read by hand, while IPv6 text is first limited to permitted characters and then given to Asio.
 * Formatting writes IPv6 itself, and host and port are joined in one place, so brackets follow one
 * rule.
 */
#include "util/ip_literal.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <optional>
#include <string>

#include "util/decimal.hpp"

namespace zb::ice {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kIpv6Characters = "0123456789abcdefABCDEF:.";

// Each dot stores the number before it and starts the next; the fourth number has no dot after it
// and is stored once the loop ends. `part` counts the numbers already stored.
std::expected<asio::ip::address_v4, AddrParseError> parse_ipv4(std::string_view text) {
  const auto refused = std::unexpected(AddrParseError{AddrParseError::Kind::Ip});
  asio::ip::address_v4::bytes_type bytes{};
  std::size_t part = 0;
  std::size_t digits = 0;
  unsigned value = 0;
  for (const char c : text) {
    if (c == '.') {
      // Refuses an empty number, as in "1..2", and a fourth dot, which keeps `part` inside the
      // array.
      if (digits == 0 || part == 3) return refused;
      bytes[part++] = static_cast<unsigned char>(value);
      digits = 0;
      value = 0;
      continue;
    }
    if (c < '0' || c > '9') return refused;
    // A single "0" passes because `digits` is still 0 when it is read; the "1" of "01" is refused.
    if (digits > 0 && value == 0) return refused;  // a leading zero
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after every digit keeps `value` small, so the multiplication cannot overflow.
    if (++digits > 3 || value > 255) return refused;
  }
  // Catches a trailing dot ("1.2.3.") and too few numbers ("1.2.3").
  if (digits == 0 || part != 3) return refused;
  bytes[3] = static_cast<unsigned char>(value);
  return asio::ip::address_v4(bytes);
}

std::expected<asio::ip::address_v6, AddrParseError> parse_ipv6(std::string_view text) {
  // The characters of the textual form only: this refuses brackets, a zone, white space and
  // the NUL that would cut the text short for the system's parser.
  if (text.empty() || text.find_first_not_of(kIpv6Characters) != std::string_view::npos) {
    return std::unexpected(AddrParseError{AddrParseError::Kind::Ip});
  }
  boost::system::error_code error;
  const auto address = asio::ip::make_address_v6(std::string(text), error);
  if (error) return std::unexpected(AddrParseError{AddrParseError::Kind::Ip});
  return address;
}

// Works on the 16 address bytes, so a scope identifier is left out of the text.
std::string format_ipv6(const asio::ip::address_v6& ip) {
  const auto bytes = ip.to_bytes();
  if (ip.is_v4_mapped()) {
    return fmt::format("::ffff:{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
  }
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < groups.size(); ++i) groups[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
  // The first longest run of zero groups, when it is at least two long.
  std::size_t run_start = groups.size();
  // Starting at 1 with a strict comparison below means that a single zero group is never shortened
  // and that the first of two equal runs wins.
  std::size_t run_length = 1;
  for (std::size_t i = 0; i < groups.size();) {
    std::size_t end = i;
    while (end < groups.size() && groups[end] == 0) ++end;
    if (end - i > run_length) {
      run_start = i;
      run_length = end - i;
    }
    // Jumps past a run just measured, or past one non-zero group.
    i = end > i ? end : i + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // For 2001:db8:0:0:1:0:0:1 the run starts at 2 with length 2, giving "2001:db8::1:0:0:1".
    // Without a run, run_start is 8 and never matches.
    if (i == run_start) {
      out += "::";
      // One less than the run, since the loop's own step adds the last.
      i += run_length - 1;
      continue;
    }
    // No separator at the start or straight after "::".
    if (!out.empty() && out.back() != ':') out += ':';
    fmt::format_to(std::back_inserter(out), "{:x}", groups[i]);
  }
  return out;
}

}  // namespace

std::string_view AddrParseError::message() const {
  return kind == Kind::Ip ? "invalid IP address syntax" : "invalid socket address syntax";
}

std::string_view AddrParseError::debug_form() const {
  return kind == Kind::Ip ? "Ip" : "Socket";
}

// A colon cannot occur in dotted decimal, so its presence alone picks the IPv6 parser.
std::expected<asio::ip::address, AddrParseError> parse_ip(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return parse_ipv6(text);
  return parse_ipv4(text);
}

std::string format_ip(const asio::ip::address& ip) {
  return ip.is_v6() ? format_ipv6(ip.to_v6()) : ip.to_v4().to_string();
}

std::expected<SocketAddr, AddrParseError> parse_socket_addr(std::string_view text) {
  const auto refused = std::unexpected(AddrParseError{AddrParseError::Kind::Socket});
  // The last colon, because an IPv6 host has colons of its own.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return refused;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  // parse_u16 would accept a leading "+", so it is refused here.
  if (port_text.empty() || port_text.front() == '+') return refused;
  const auto port = parse_u16(port_text);
  std::optional<asio::ip::address> ip;
  if (bracketed) {
    if (const auto v6 = parse_ipv6(host)) ip = *v6;
  } else if (const auto v4 = parse_ipv4(host)) {
    ip = *v4;
  }
  if (!port || !ip) return refused;
  return SocketAddr{*ip, *port};
}

std::string format_socket_addr(const SocketAddr& address) {
  return join_host_port(format_ip(address.ip), address.port);
}

// Rebuilding from the bytes alone sets the scope to 0. Addresses that differ only in scope become
// equal.
boost::asio::ip::address without_scope(const boost::asio::ip::address& ip) {
  if (!ip.is_v6()) return ip;
  return asio::ip::address_v6(ip.to_v6().to_bytes());
}

std::string join_host_port(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace zb::ice
