/*
 * Turns a server origin into the address of its signalling WebSocket by editing a parsed copy part
 * by part. The scheme, host and port are checked before the first edit. An exception thrown while
 * editing becomes kMalformedServerAddress.
 */
#include "webrtc_call/signalling_url.hpp"

#include <algorithm>
#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <cstdint>
#include <exception>
#include <optional>

namespace zb::call {
namespace {

struct SocketScheme {
  boost::urls::scheme socket;
  std::uint16_t default_port;  // of the origin's scheme
};

// The port as a number, as a browser reads it ("08080" is 8080); none when it is empty, and
// an error when it is past 65535.
Result<std::optional<std::uint16_t>> port_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // An overflow of `unsigned` shows in `error`, a stray character in `end` stopping short, and
  // 65536 parses well but fails the range check.
  if (error != std::errc() || end != digits.data() + digits.size() || value > 65535) {
    return fail(std::string(kMalformedServerAddress));
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

Result<std::string> signalling_socket_url(std::string_view origin) {
  const auto parsed = boost::urls::parse_uri(origin);
  if (!parsed) return fail(parsed.error().message());
  boost::urls::url url = *parsed;

  SocketScheme scheme{};
  switch (url.scheme_id()) {
    case boost::urls::scheme::http:
      scheme = {boost::urls::scheme::ws, 80};
      break;
    case boost::urls::scheme::https:
      scheme = {boost::urls::scheme::wss, 443};
      break;
    default:
      return fail(std::string(kUnsupportedCallServer));
  }
  if (!url.has_authority() || url.encoded_host().empty()) {
    return fail(std::string(kMalformedServerAddress));
  }
  const auto port = port_number(url.port());
  if (!port) return std::unexpected(port.error());
  try {
    url.set_scheme_id(scheme.socket);
    std::string host(url.encoded_host());
    std::ranges::transform(host, host.begin(), boost::urls::grammar::to_lower);
    url.set_encoded_host(host);
    // Compared as a number, so "080" on an http origin counts as the default and is dropped, as is
    // an empty port. An http origin with port 443 keeps it, since only 80 is the default there.
    if (!*port || **port == scheme.default_port) {
      url.remove_port();
    } else {
      url.set_port_number(**port);
    }
    // Trailing slashes go first so that the suffix never follows a double one: "/api//" becomes
    // "/api" and then "/api/v2/ws", while "/" becomes empty and then "/v2/ws".
    std::string path(url.encoded_path());
    while (!path.empty() && path.back() == '/') path.pop_back();
    url.set_encoded_path(path + "/v2/ws");
    url.remove_query();
    url.remove_fragment();
  } catch (const std::exception&) {
    return fail(std::string(kMalformedServerAddress));
  }
  return std::string(url.buffer());
}

}  // namespace zb::call
