#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zb/base/error.hpp"

namespace zb::net::detail {

// Where one request or WebSocket connection goes, taken from its URL.
struct Endpoint {
  std::string host;         // without IPv6 brackets
  bool host_is_ip = false;  // an IPv4 or IPv6 literal: checked against the certificate's IP
  std::uint16_t port = 443;
  std::string host_header;  // the Host header: host, with ":port" unless it is 443
  std::string target;       // path and query; "/" when the URL has no path
  std::string origin;       // scheme, host and port: what errors and log lines name
  std::string path;         // the path alone; the query may hold values that logs must not show
};

// Reads an absolute URL of the given scheme ("https" or "wss", in any letter case). A URL with
// user information is refused: credentials belong in headers that are kept out of logs.
Result<Endpoint> parse_endpoint(std::string_view url, std::string_view scheme);

}  // namespace zb::net::detail
