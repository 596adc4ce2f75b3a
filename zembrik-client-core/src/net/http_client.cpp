#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <utility>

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
  // Each request has its own connection; telling the server lets it close at once.
  message.keep_alive(false);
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

asio::awaitable<Result<HttpResponse>> exchange(HttpRequest& request,
                                               const detail::Endpoint& endpoint,
                                               const HttpClientSettings& settings,
                                               detail::TlsClientContext& tls,
                                               std::uint64_t body_limit) {
  if (auto refused = detail::check_header_values(request.headers()); !refused) {
    co_return std::unexpected(
        detail::with_failure(std::move(refused.error()), HttpFailure::invalid_request));
  }
  auto message = to_message(request, endpoint);

  const auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  detail::TlsStream stream(executor, tls.context);
  const detail::Deadline deadline(executor, settings.request_timeout,
                                  [&] { detail::abort_connection(resolver, stream); });
  const auto timed_out = [&](std::optional<unsigned> status = {}) {
    return std::unexpected(detail::with_failure(
        Error(fmt::format("no complete response within {}",
                          detail::describe_duration(*settings.request_timeout))),
        HttpFailure::timeout, status));
  };

  auto connected =
      co_await detail::connect_tls(resolver, stream, endpoint, settings.connect_timeout);
  if (deadline.expired()) co_return timed_out();
  if (!connected) co_return std::unexpected(std::move(connected.error()));

  auto [write_error, written] = co_await http::async_write(stream, message, kAwaitTuple);
  if (deadline.expired()) co_return timed_out();
  if (write_error) {
    co_return std::unexpected(detail::with_failure(
        Error(write_error.message()).wrap("write request"), HttpFailure::no_response));
  }

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(kResponseHeaderLimit);
  parser.body_limit(body_limit);
  if (request.method() == HttpMethod::head) parser.skip(true);
  auto [failure, read] = co_await http::async_read(stream, buffer, parser, kAwaitTuple);
  if (deadline.expired()) co_return timed_out(status_read(parser));
  if (failure) co_return std::unexpected(read_error(failure, status_read(parser), body_limit));
  co_return to_response(parser.release());
}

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
    : settings_(settings), tls_(std::move(tls)) {}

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
  auto result = co_await exchange(request, endpoint, settings_, *tls_, body_limit);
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
