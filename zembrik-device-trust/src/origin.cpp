#include "zb/device_trust/origin.hpp"

#include <charconv>
#include <cstdint>
#include <string>

namespace zb::device_trust {
namespace {

constexpr std::string_view kScheme = "https://";
constexpr std::size_t kMaxOriginBytes = 255;

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Every dot-separated label is non-empty, made of a-z, 0-9 and "-", and does not begin or end
// with "-". This also refuses a host that begins or ends with ".".
bool host_is_canonical(std::string_view host) {
  if (host.starts_with('.') || host.ends_with('.')) return false;
  while (true) {
    const std::size_t dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      if (!is_lower_alnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

// A port is the canonical decimal form of 1 to 65,535, and 443 is written by leaving it out.
bool port_is_canonical(std::string_view port) {
  std::uint16_t value = 0;
  const auto parsed = std::from_chars(port.data(), port.data() + port.size(), value);
  if (parsed.ec != std::errc{} || value == 0 || value == 443) return false;
  return std::to_string(value) == port;
}

bool is_canonical(std::string_view origin) {
  if (origin.size() > kMaxOriginBytes) return false;
  for (const char c : origin) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  if (!origin.starts_with(kScheme) || origin.ends_with('/')) return false;
  for (const char c : origin) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  const std::string_view authority = origin.substr(kScheme.size());
  if (authority.empty() || authority.find_first_of("/?#@") != std::string_view::npos) return false;
  if (authority.find_first_of("\t\n\v\f\r ") != std::string_view::npos) return false;

  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    const std::string_view before = authority.substr(0, colon);
    // With another ":" in front the whole authority stays the host, which the label rule
    // refuses.
    if (before.find(':') == std::string_view::npos) {
      if (before.empty()) return false;
      host = before;
      port = authority.substr(colon + 1);
      has_port = true;
    }
  }
  if (!host_is_canonical(host)) return false;
  return !has_port || port_is_canonical(port);
}

}  // namespace

TrustResult<std::string> check_canonical_origin(std::string_view origin) {
  if (!is_canonical(origin)) return refuse(DeviceTrustError::NonCanonicalOrigin);
  return std::string(origin);
}

}  // namespace zb::device_trust
