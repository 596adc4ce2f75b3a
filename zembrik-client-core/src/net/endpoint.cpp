/*
 * Splits a request URL into the parts that connecting, the Host header, the request line and
 * logging each need. The URL must parse and pass the checks on scheme, host and user information
 * before any field is filled. Host header, target and origin are then derived from the host, port
 * and path, and every error gets the same context added.
 */
#include "endpoint.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>

#include "headers.hpp"
#include "zb/base/ascii_case.hpp"

namespace zb::net::detail {
namespace {

// No text means 443, which also covers a URL ending in a bare colon. The end pointer must reach
// the end of the text, so "80x" is refused although 80 was read, and 70000 fails the range check.
Result<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return 443;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return fail(fmt::format("port `{}` is not a number from 1 to 65535", text));
  }
  return static_cast<std::uint16_t>(value);
}

Result<Endpoint> read_endpoint(std::string_view url, std::string_view scheme) {
  const auto parsed = boost::urls::parse_absolute_uri(url);
  // The absolute-URI grammar has no fragment, so a URL with "#" fails here; redirect_target strips
  // it beforehand.
  if (!parsed) return fail("not an absolute URL");
  const boost::urls::url_view& view = *parsed;
  if (!equals_ignoring_ascii_case(view.scheme(), scheme)) {
    return fail(fmt::format("the scheme must be {}", scheme));
  }
  if (!view.has_authority() || view.encoded_host().empty()) {
    return fail("the URL names no host");
  }
  if (view.has_userinfo()) {
    return fail("user information in a URL is not sent");
  }

  Endpoint endpoint;
  switch (view.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      endpoint.host = std::string(view.encoded_host_address());
      endpoint.host_is_ip = true;
      break;
    case boost::urls::host_type::name:
      if (view.encoded_host().find('%') != boost::core::string_view::npos) {
        return fail("percent-encoded host names are not supported");
      }
      endpoint.host = std::string(view.encoded_host());
      break;
    default:
      return fail("unsupported host form");
  }

  auto port = parse_port(view.has_port() ? std::string_view(view.port()) : std::string_view());
  if (!port) return std::unexpected(std::move(port.error()));
  endpoint.port = *port;

  const std::string host_text(view.encoded_host());  // IPv6 literals keep their brackets
  endpoint.host_header =
      endpoint.port == 443 ? host_text : fmt::format("{}:{}", host_text, endpoint.port);
  endpoint.path = view.encoded_path().empty() ? "/" : std::string(view.encoded_path());
  endpoint.target = endpoint.path;
  if (view.has_query()) endpoint.target += "?" + std::string(view.encoded_query());
  endpoint.origin = fmt::format("{}://{}", scheme, endpoint.host_header);
  return endpoint;
}

}  // namespace

Result<Endpoint> parse_endpoint(std::string_view url, std::string_view scheme) {
  return with_context(read_endpoint(url, scheme), "read request URL");
}

}  // namespace zb::net::detail
