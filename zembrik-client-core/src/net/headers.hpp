#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zb/base/error.hpp"
#include "zb/net/http.hpp"

namespace zb::net::detail {

// A header name is an RFC 9110 token.
bool is_header_name(std::string_view name);

// Refuses a header value holding a byte below 0x20 other than tab, or 0x7F. The error names the
// header, never its value.
Status check_header_values(const std::vector<HttpHeader>& headers);

// "Name: value; Name: [redacted]": the headers as a log line may show them.
std::string describe_headers(const std::vector<HttpHeader>& headers);

}  // namespace zb::net::detail
