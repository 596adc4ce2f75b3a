#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <tuple>
#include <utility>

#include "connection_pool.hpp"
#include "deadline.hpp"
#include "endpoint.hpp"
#include "headers.hpp"
#include "http_failure_code.hpp"
#include "tls_connect.hpp"
#include "zb/net/http.hpp"
#include "zb/net/log.hpp"

namespace zb::net {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);
// Our server's response headers are a few hundred bytes; this bounds a hostile one.
constexpr std::uint32_t kResponseHeaderLimit = 16 * 1024;
// A body without an announced length gets a buffer of the call's whole limit up front (its
// pages are only taken as the body fills them), so that growing never holds the old and the
// new buffer at once. Limits above this one let the buffer grow as the body comes.
constexpr std::uint64_t kMostReservedBody = 1024ull * 1024 * 1024;
// Each read takes as much as the read buffer has room for, at least 512 bytes; a buffer left at
// its first size would pull a large body off TLS 512 bytes per read, so it starts with room for
// several whole TLS records.
constexpr std::size_t kReadBufferSize = 64 * 1024;

http::verb verb_of(HttpMethod method) {
  switch (method) {
    case HttpMethod::get:
      return http::verb::get;
    case HttpMethod::head:
      return http::verb::head;
    case HttpMethod::post:
      return http::verb::post;
    case HttpMethod::put:
      return http::verb::put;
    case HttpMethod::patch:
      return http::verb::patch;
    case HttpMethod::delete_:
      return http::verb::delete_;
  }
  return http::verb::get;
}

http::request<http::string_body> to_message(HttpRequest& request,
                                            const detail::Endpoint& endpoint) {
  http::request<http::string_body> message(verb_of(request.method()), endpoint.target, 11);
  message.set(http::field::host, endpoint.host_header);
  for (const HttpHeader& header : request.headers()) message.set(header.name, header.value);
  message.body() = request.take_body();
  message.prepare_payload();
  return message;
}

// The status of a response whose head has arrived, none before.
std::optional<unsigned> status_read(const http::response_parser<http::string_body>& parser) {
  if (!parser.is_header_done()) return std::nullopt;
  return parser.get().result_int();
}

Error read_error(const boost::system::error_code& ec, std::optional<unsigned> status,
                 std::uint64_t body_limit) {
  if (ec == http::error::body_limit) {
    return detail::with_failure(
        Error(fmt::format("response body exceeds the limit of {} bytes", body_limit)),
        HttpFailure::body_too_large, status);
  }
  // A connection that ends inside the body, with or without TLS's closing alert.
  if (ec == http::error::partial_message || (status && ec == asio::ssl::error::stream_truncated)) {
    return detail::with_failure(Error("response ended before its body was complete"),
                                status ? HttpFailure::truncated_body : HttpFailure::no_response,
                                status);
  }
  return detail::with_failure(Error(ec.message()).wrap("read response"),
                              status ? HttpFailure::malformed_body : HttpFailure::no_response,
                              status);
}

HttpResponse to_response(http::response<http::string_body>&& message) {
  HttpResponse response;
  response.status = message.result_int();
  for (const auto& field : message) {
    response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  response.body = std::move(message.body());
  return response;
}

// Whether the connection that carried this response may carry the next request: the server
// keeps it open, and nothing arrived past the response.
bool may_carry_another(const http::response_parser<http::string_body>& parser,
                       const boost::beast::flat_buffer& buffer, detail::TlsStream& stream) {
  return parser.get().keep_alive() && buffer.size() == 0 &&
         SSL_pending(stream.native_handle()) == 0;
}

// One request and its response, on an idle connection of the same client and origin when there
// is one, else on a new one. A server may close an idle connection at any moment, so a kept
// connection that fails before any byte of a response came back is given up and the request
// goes once more on a new connection.
asio::awaitable<Result<HttpResponse>> exchange(HttpRequest& request,
                                               const detail::Endpoint& endpoint,
                                               const HttpClientSettings& settings,
                                               detail::TlsClientContext& tls,
                                               std::uint64_t client_id,
                                               std::uint64_t body_limit) {
  if (auto refused = detail::check_header_values(request.headers()); !refused) {
    co_return std::unexpected(
        detail::with_failure(std::move(refused.error()), HttpFailure::invalid_request));
  }
  auto message = to_message(request, endpoint);

  const auto executor = co_await asio::this_coro::executor;
  detail::PoolKey key{client_id, endpoint.origin};
  asio::ip::tcp::resolver resolver(executor);
  std::unique_ptr<detail::IdleConnection> connection =
      detail::take_idle_connection(executor, key);
  const detail::Deadline deadline(executor, settings.request_timeout, [&] {
    if (connection) {
      detail::abort_connection(resolver, connection->stream);
    } else {
      resolver.cancel();
    }
  });
  const auto timed_out = [&](std::optional<unsigned> status = {}) {
    return std::unexpected(detail::with_failure(
        Error(fmt::format("no complete response within {}",
                          detail::describe_duration(*settings.request_timeout))),
        HttpFailure::timeout, status));
  };

  for (bool kept = connection != nullptr;; kept = false) {
    if (!kept) {
      connection = std::make_unique<detail::IdleConnection>(executor, tls.context);
      auto connected = co_await detail::connect_tls(resolver, connection->stream, endpoint,
                                                    settings.connect_timeout);
      if (deadline.expired()) co_return timed_out();
      if (!connected) co_return std::unexpected(std::move(connected.error()));
    }
    auto& stream = connection->stream;

    auto [write_error, written] = co_await http::async_write(stream, message, kAwaitTuple);
    if (deadline.expired()) co_return timed_out();
    if (write_error && kept) continue;
    if (write_error) {
      co_return std::unexpected(detail::with_failure(
          Error(write_error.message()).wrap("write request"), HttpFailure::no_response));
    }

    boost::beast::flat_buffer buffer;
    buffer.reserve(kReadBufferSize);
    http::response_parser<http::string_body> parser;
    parser.header_limit(kResponseHeaderLimit);
    parser.body_limit(body_limit);
    if (request.method() == HttpMethod::head) parser.skip(true);
    auto [failure, read] = co_await http::async_read_header(stream, buffer, parser, kAwaitTuple);
    if (failure && kept && !parser.got_some() && !deadline.expired()) continue;
    if (!failure && !parser.is_done()) {
      if (!parser.content_length() && body_limit <= kMostReservedBody) {
        parser.get().body().reserve(static_cast<std::size_t>(body_limit));
      }
      std::tie(failure, read) = co_await http::async_read(stream, buffer, parser, kAwaitTuple);
    }
    if (deadline.expired()) co_return timed_out(status_read(parser));
    if (failure) co_return std::unexpected(read_error(failure, status_read(parser), body_limit));
    const bool reusable = may_carry_another(parser, buffer, stream);
    auto response = to_response(parser.release());
    if (reusable) detail::keep_idle_connection(executor, std::move(key), std::move(connection));
    co_return response;
  }
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The absolute URL that a Location value names, resolved against the URL it came from.
std::optional<std::string> redirect_target(std::string_view from, std::string_view location) {
  const auto base = boost::urls::parse_uri(from);
  const auto reference = boost::urls::parse_uri_reference(location);
  if (!base || !reference) return std::nullopt;
  boost::urls::url target;
  if (!boost::urls::resolve(*base, *reference, target)) return std::nullopt;
  target.remove_fragment();
  return std::string(target.buffer());
}

Error redirect_error(std::string message, unsigned status) {
  return detail::with_failure(Error(std::move(message)), HttpFailure::no_response, status);
}

// The request of the next hop: the same method and headers, to `url`.
HttpRequest next_hop(const HttpRequest& request, std::string url) {
  HttpRequest next(request.method(), std::move(url));
  for (const HttpHeader& header : request.headers()) next.set_header(header.name, header.value);
  return next;
}

// Tells clients apart for their kept connections; never reused, unlike addresses.
std::atomic<std::uint64_t> next_client_id = 0;

}  // namespace

std::optional<HttpFailureInfo> http_failure(const Error& error) {
  const auto& code = error.code();
  if (!code || code->domain != detail::kHttpFailureDomain) return std::nullopt;
  HttpFailureInfo info{static_cast<HttpFailure>(code->kind), std::nullopt};
  if (code->detail != 0) info.status = static_cast<unsigned>(code->detail);
  return info;
}

Result<std::shared_ptr<HttpClient>> HttpClient::build(HttpClientSettings settings) {
  auto tls = detail::make_tls_client_context();
  if (!tls) return std::unexpected(std::move(tls.error()).wrap("build HTTP client"));
  return std::make_shared<HttpClient>(settings, std::move(*tls));
}

HttpClient::HttpClient(HttpClientSettings settings, std::shared_ptr<detail::TlsClientContext> tls)
    : settings_(settings), tls_(std::move(tls)), id_(next_client_id.fetch_add(1) + 1) {}

// One exchange, and one more for every redirect the settings let it follow, all within the
// request time-out counted from `started`.
asio::awaitable<Result<HttpResponse>> HttpClient::follow_redirects(
    HttpRequest& request, std::chrono::steady_clock::time_point started,
    std::uint64_t body_limit) const {
  const bool may_follow = settings_.max_redirects > 0 && (request.method() == HttpMethod::get ||
                                                          request.method() == HttpMethod::head);
  HttpClientSettings hop_settings = settings_;
  // The caller's request first (its headers stay for the log line), then each hop's own.
  HttpRequest* hop = &request;
  std::optional<HttpRequest> followed;
  for (std::uint32_t redirects = 0;; ++redirects) {
    if (settings_.request_timeout) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - started);
      hop_settings.request_timeout =
          std::max(std::chrono::milliseconds(1), *settings_.request_timeout - spent);
    }
    auto result =
        co_await exchange(*hop, *hop->endpoint(), hop_settings, *tls_, id_, body_limit);
    if (!result || !may_follow || !is_redirect(result->status)) co_return result;
    const auto location = result->header("location");
    if (!location) co_return result;
    if (std::ranges::any_of(hop->headers(), &HttpHeader::secret)) {
      co_return std::unexpected(redirect_error(
          "redirect not followed: the request carries a secret header", result->status));
    }
    if (redirects == settings_.max_redirects) {
      co_return std::unexpected(redirect_error(
          fmt::format("more than {} redirects", settings_.max_redirects), result->status));
    }
    auto target = redirect_target(hop->url(), *location);
    if (!target) {
      co_return std::unexpected(redirect_error("redirect to a location that does not read",
                                               result->status));
    }
    HttpRequest next = next_hop(*hop, std::move(*target));
    if (next.failed()) {
      co_return std::unexpected(
          detail::with_failure(Error(*next.error()), HttpFailure::invalid_request, result->status)
              .wrap("follow redirect"));
    }
    followed = std::move(next);
    hop = &*followed;
  }
}

asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request,
                                                       std::uint64_t body_limit) const {
  if (request.failed()) {
    co_return std::unexpected(
        detail::with_failure(Error(*request.error()), HttpFailure::invalid_request)
            .wrap("build request"));
  }
  const detail::Endpoint& endpoint = *request.endpoint();
  const std::string what =
      fmt::format("{} {}{}", method_name(request.method()), endpoint.origin, endpoint.path);

  const auto started = std::chrono::steady_clock::now();
  auto result = co_await follow_redirects(request, started, body_limit);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  if (result) {
    log_line(fmt::format("http {} -> {}, {} bytes, {} ms; request headers: {}", what,
                         result->status, result->body.size(), elapsed.count(),
                         detail::describe_headers(request.headers())));
    co_return result;
  }
  result.error().wrap(what);
  log_line(fmt::format("http {} failed after {} ms: {}", what, elapsed.count(),
                       result.error().to_string()));
  co_return result;
}

}  // namespace zb::net
