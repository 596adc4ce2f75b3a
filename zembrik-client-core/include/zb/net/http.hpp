#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zb/base/error.hpp"

namespace zb::net {

namespace detail {
struct Endpoint;
struct TlsClientContext;
}  // namespace detail

enum class HttpMethod { get, head, post, put, patch, delete_ };

std::string_view method_name(HttpMethod method);

struct HttpHeader {
  std::string name;
  std::string value;
  bool secret = false;  // never logged and never put into an error text
};

// "Authorization: Bearer " followed by the token exactly as given, marked secret.
HttpHeader bearer_header(std::string_view token);

// A header value may hold no byte below 0x20 other than tab, and no 0x7F.
bool is_sendable_header_value(std::string_view value);

// One HTTPS request, built step by step. A step that cannot be taken (a URL that does not read,
// a header name that is not a token) marks the request failed; later steps leave a failed
// request unchanged, and sending it returns that error. Header values are checked when the
// request is sent: a byte below 0x20 other than tab, or 0x7F, refuses the send.
class HttpRequest {
 public:
  HttpRequest(HttpMethod method, std::string url);

  HttpMethod method() const { return method_; }
  const std::string& url() const { return url_; }

  // Sets a header, replacing every earlier header of the same name (names ignore letter case).
  // "Authorization", "Proxy-Authorization" and "Cookie" are always secret.
  void set_header(std::string_view name, std::string_view value);
  void set_secret_header(std::string_view name, std::string_view value);
  // "Authorization: Bearer " followed by the token exactly as given.
  void set_bearer_token(std::string_view token);

  bool has_header(std::string_view name) const;
  const std::vector<HttpHeader>& headers() const { return headers_; }

  void set_body(std::string body);
  const std::string& body() const { return body_; }
  // Moves the body out, leaving the request without one: sending uses it so that a large
  // upload is not held twice.
  std::string take_body() { return std::exchange(body_, {}); }

  bool failed() const { return error_.has_value(); }
  const std::optional<Error>& error() const { return error_; }

  // The parsed URL; null when the request failed.
  const std::shared_ptr<const detail::Endpoint>& endpoint() const { return endpoint_; }

 private:
  void put_header(std::string_view name, std::string_view value, bool secret);

  HttpMethod method_;
  std::string url_;
  std::shared_ptr<const detail::Endpoint> endpoint_;
  std::vector<HttpHeader> headers_;
  std::string body_;
  std::optional<Error> error_;
};

struct HttpResponse {
  unsigned status = 0;
  std::vector<HttpHeader> headers;
  std::string body;

  // The first header of that name (names ignore letter case).
  std::optional<std::string_view> header(std::string_view name) const;
  bool is_success() const { return status >= 200 && status <= 299; }
};

// What went wrong in a failed send, for callers that act on the kind of a failure instead of
// its text.
enum class HttpFailure {
  invalid_request,  // refused before connecting: a URL or a header value that cannot be sent
  connect,          // resolving the host or making the TCP connection
  tls,              // the TLS handshake, the server's certificate and name included
  timeout,          // the connect time-out or the whole exchange's
  no_response,      // the request could not be written, or no readable response head came back
  body_too_large,   // the response's body is longer than the call's limit
  truncated_body,   // the connection ended inside the response's body
  malformed_body,   // the response's body could not be read (a broken chunked encoding)
};

struct HttpFailureInfo {
  HttpFailure kind;
  // The response's status, when its head had arrived before the failure.
  std::optional<unsigned> status;

  friend bool operator==(const HttpFailureInfo&, const HttpFailureInfo&) = default;
};

// The kind of failure of an error that `HttpClient::send` returned, however it was wrapped
// since; none for an error that did not come from a send.
std::optional<HttpFailureInfo> http_failure(const Error& error);

// The two time-outs of a client. Without a value the step is bounded only by the other one.
struct HttpClientSettings {
  // Bounds resolving the host, the TCP connection and the TLS handshake.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Bounds the whole exchange, from connecting until the last byte of the body has arrived;
  // with redirects followed, the whole chain.
  std::optional<std::chrono::milliseconds> request_timeout;
  // How many redirects (301, 302, 303, 307, 308 with a Location) one GET or HEAD request
  // follows; 0 hands every 3xx response back as it is. Each hop is a new HTTPS request to the
  // resolved Location with its own certificate and host check. A request that carries a secret
  // header is never sent on: its redirect fails the send. One redirect past the limit fails it.
  std::uint32_t max_redirects = 0;
};

// An HTTPS client: TLS with the server's certificate verified against the system's trust store
// (OpenSSL's default paths, so SSL_CERT_FILE chooses them), the host name or IP address always
// checked. Redirects are followed only when the settings ask for it, and never for a request
// with a secret header, so a bearer token goes nowhere but to the URL it was set for. A
// connection that carried a whole exchange is kept a short while for the client's next request to
// the same origin on the same run time, and closes with that run time.
class HttpClient {
 public:
  static Result<std::shared_ptr<HttpClient>> build(HttpClientSettings settings);

  const HttpClientSettings& settings() const { return settings_; }

  // Sends one request and reads the whole response. `body_limit` is the largest body in bytes
  // that this call accepts; a longer one fails the call. Every failure (a refused request, the
  // connection, TLS, a time-out, a malformed or oversized response) is an error value whose
  // kind `http_failure` gives.
  boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request,
                                                    std::uint64_t body_limit) const;

  HttpClient(HttpClientSettings settings, std::shared_ptr<detail::TlsClientContext> tls);

 private:
  boost::asio::awaitable<Result<HttpResponse>> follow_redirects(
      HttpRequest& request, std::chrono::steady_clock::time_point started,
      std::uint64_t body_limit) const;

  HttpClientSettings settings_;
  std::shared_ptr<detail::TlsClientContext> tls_;
  std::uint64_t id_;  // the key of its kept connections
};

}  // namespace zb::net
