/*
 * Builds HTTP requests and looks up headers by name, ignoring ASCII case. A request parses its URL
 * when constructed and keeps a failure in `error_` instead of throwing; once `failed()` holds, the
 * setters change nothing, so a caller can set everything and look at the error afterwards. Header
 * names are checked as they are set, while values are judged for a whole list by
 * `check_header_values`. The `secret` flag travels with a header so that its value stays out of
 * descriptions.
 */
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "endpoint.hpp"
#include "headers.hpp"
#include "zb/base/ascii_case.hpp"
#include "zb/net/http.hpp"

namespace zb::net {
namespace detail {

// Accepts HTTP's token characters only: `X-Id` passes, while `X Id`, `X:` and the empty name do
// not.
bool is_header_name(std::string_view name) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

// The error names the header but not its value, which may be secret.
Status check_header_values(const std::vector<HttpHeader>& headers) {
  for (const HttpHeader& header : headers) {
    if (!is_sendable_header_value(header.value)) {
      return std::unexpected(
          Error(fmt::format("header `{}` holds a control character", header.name))
              .wrap("refuse to send request"));
    }
  }
  return {};
}

// Gives text such as `Accept: text/plain; Authorization: [redacted]`, and an empty string for no
// headers.
std::string describe_headers(const std::vector<HttpHeader>& headers) {
  std::string out;
  for (const HttpHeader& header : headers) {
    if (!out.empty()) out += "; ";
    out += header.name;
    out += ": ";
    out += header.secret ? std::string_view("[redacted]") : std::string_view(header.value);
  }
  return out;
}

}  // namespace detail

std::string_view method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::get:
      return "GET";
    case HttpMethod::head:
      return "HEAD";
    case HttpMethod::post:
      return "POST";
    case HttpMethod::put:
      return "PUT";
    case HttpMethod::patch:
      return "PATCH";
    case HttpMethod::delete_:
      return "DELETE";
  }
  // Reached only by a value outside the enumerators.
  return "GET";
}

HttpRequest::HttpRequest(HttpMethod method, std::string url)
    : method_(method), url_(std::move(url)) {
  // Parses `url_`, because `url` has already been moved from. `endpoint_` is set only when this
  // succeeds.
  auto endpoint = detail::parse_endpoint(url_, "https");
  if (endpoint) {
    endpoint_ = std::make_shared<const detail::Endpoint>(std::move(*endpoint));
  } else {
    error_ = std::move(endpoint.error());
  }
}

void HttpRequest::put_header(std::string_view name, std::string_view value, bool secret) {
  if (failed()) return;
  if (!detail::is_header_name(name)) {
    error_ = Error(fmt::format("`{}` is not a header name", name));
    return;
  }
  // These three are secret whichever setter was used: `set_header("cookie", ...)` is stored as
  // secret too.
  for (const std::string_view always_secret : {"Authorization", "Proxy-Authorization", "Cookie"}) {
    secret = secret || equals_ignoring_ascii_case(name, always_secret);
  }
  // A header replaces its namesake: setting `accept` after `Accept` leaves one entry, last in the
  // list and spelled `accept`.
  std::erase_if(headers_,
                [&](const HttpHeader& h) { return equals_ignoring_ascii_case(h.name, name); });
  headers_.push_back({std::string(name), std::string(value), secret});
}

void HttpRequest::set_header(std::string_view name, std::string_view value) {
  put_header(name, value, false);
}

void HttpRequest::set_secret_header(std::string_view name, std::string_view value) {
  put_header(name, value, true);
}

bool is_sendable_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where plain `char` is signed, a byte such as 0xE9 would be negative and count as below 0x20;
    // the cast lets it through. Carriage return and line feed are refused, so a value cannot begin
    // another header line.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

HttpHeader bearer_header(std::string_view token) {
  return {"Authorization", fmt::format("Bearer {}", token), true};
}

void HttpRequest::set_bearer_token(std::string_view token) {
  const HttpHeader header = bearer_header(token);
  put_header(header.name, header.value, true);
}

bool HttpRequest::has_header(std::string_view name) const {
  return std::any_of(headers_.begin(), headers_.end(), [&](const HttpHeader& h) {
    return equals_ignoring_ascii_case(h.name, name);
  });
}

void HttpRequest::set_body(std::string body) {
  if (!failed()) body_ = std::move(body);
}

// The first match wins when a name is repeated. The view points into this response's `headers` and
// must not outlive them.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (equals_ignoring_ascii_case(h.name, name)) return h.value;
  }
  return std::nullopt;
}

}  // namespace zb::net
