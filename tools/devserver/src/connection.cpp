#include "connection.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <utility>

#include "log.hpp"
#include "response_writing.hpp"

namespace zb::devserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);
// The time that a request has from the end of its header to the end of its answer.
constexpr auto kBodyTimeout = std::chrono::seconds(30);
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// Each read takes as much as the read buffer has room for, at least 512 bytes; a buffer left at
// its first size would pull an upload of many MiB off TLS 512 bytes per read, so it starts with
// room for several whole TLS records.
constexpr std::size_t kReadBufferSize = 64 * 1024;

// Keeps a connection in the registry while it lives, with a way to close its socket.
class Tracked {
 public:
  Tracked(ConnectionRegistry& registry, beast::tcp_stream& stream)
      : registry_(registry), id_(registry.add(closer(stream))) {}
  ~Tracked() { registry_.remove(id_); }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;

  // The socket moved into another stream object.
  void moved_to(beast::tcp_stream& stream) { registry_.replace(id_, closer(stream)); }

 private:
  static std::function<void()> closer(beast::tcp_stream& stream) {
    return [&stream] {
      boost::system::error_code ignored;
      stream.socket().close(ignored);
    };
  }
  ConnectionRegistry& registry_;
  std::uint64_t id_;
};

std::optional<Request> to_request(http::request<http::string_body> message) {
  const auto target = boost::urls::parse_origin_form(message.target());
  if (!target) return std::nullopt;
  Request request;
  request.path = std::string(target->encoded_path());
  for (const auto& param : target->params()) request.query[param.key] = param.value;
  request.message = std::move(message);
  return request;
}

// The answer to a request that breaks HTTP's framing, sent before the connection closes; none
// when the connection itself failed (closed, reset, timed out) and no answer can arrive.
std::optional<Response> framing_refusal(const boost::system::error_code& failure) {
  if (failure.category() != http::make_error_code(http::error::bad_target).category()) {
    return std::nullopt;
  }
  switch (static_cast<http::error>(failure.value())) {
    case http::error::end_of_stream:
    case http::error::partial_message:
      return std::nullopt;
    case http::error::header_limit:
      return text_response(431, "request header too large");
    case http::error::body_limit:
      return text_response(413, "request body too large");
    default:
      return text_response(400, "malformed request: " + failure.message());
  }
}

// Whether the request names a transfer coding other than chunked alone, which this server
// cannot read.
bool unsupported_coding(const http::request_parser<http::string_body>& parser) {
  const auto codings = parser.get().find(http::field::transfer_encoding);
  if (codings == parser.get().end()) return false;
  const http::token_list list(codings->value());
  auto first = list.begin();
  return first == list.end() || !beast::iequals(*first, "chunked") || ++first != list.end();
}

// The answer to a request that is refused from its header alone, its body unread: a framing
// that cannot be read, an unknown route, a declared body over the route's limit, or the route's
// own body check.
std::optional<Response> refusal_before_body(const http::request_parser<http::string_body>& parser,
                                            const Router::Match& match, bool upgrade,
                                            bool target_readable) {
  if (unsupported_coding(parser)) {
    return text_response(501, "only the chunked transfer coding is supported");
  }
  if (!target_readable) return text_response(400, "unreadable request target");
  if (!match.route) {
    return match.path_known ? text_response(405, "method not allowed")
                            : text_response(404, "not found");
  }
  if (upgrade) return std::nullopt;
  const auto declared = parser.content_length();
  if (declared && *declared > match.route->body_limit) {
    return text_response(413, "request body too large");
  }
  if (match.route->body_check) {
    const auto head = to_request(http::request<http::string_body>(parser.get().base()));
    return match.route->body_check(*head);
  }
  return std::nullopt;
}

// Ends a connection that may still carry unread request bytes. Closing a socket with unread data
// resets the connection, and a reset can overtake the answer before the client read it; so the
// sending side is shut first and what the client still sends is read and dropped, for a short
// time and up to a bound, before the socket closes.
asio::awaitable<void> close_with_unread_input(TlsStream& stream) {
  constexpr std::size_t kMostDropped = 8 * 1024 * 1024;
  auto& tcp = beast::get_lowest_layer(stream);
  boost::system::error_code ignored;
  tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  tcp.expires_after(std::chrono::seconds(1));
  std::array<char, 16 * 1024> dropped;
  std::size_t total = 0;
  while (total < kMostDropped) {
    auto [failure, size] = co_await tcp.async_read_some(asio::buffer(dropped), kAwaitTuple);
    if (failure) break;
    total += size;
  }
  tcp.socket().close(ignored);
}

asio::awaitable<void> serve_websocket(TlsStream& stream, Tracked& tracked,
                                      const Router::Route& route, Request& request) {
  beast::get_lowest_layer(stream).expires_never();
  WebSocket websocket(std::move(stream));
  tracked.moved_to(beast::get_lowest_layer(websocket));
  websocket.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  if (route.upgrade_gate) co_await route.upgrade_gate();
  auto [failure] = co_await websocket.async_accept(request.message, kAwaitTuple);
  if (failure) {
    log_line(fmt::format("WebSocket {} refused: {}", request.path, failure.message()));
    co_return;
  }
  log_line(fmt::format("WebSocket {} -> 101", request.path));
  co_await route.websocket_handler(websocket, request);
}

}  // namespace

asio::awaitable<void> serve_connection(ServerState& state, asio::ip::tcp::socket socket) {
  TlsStream stream(std::move(socket), state.tls);
  Tracked tracked(state.connections, beast::get_lowest_layer(stream));
  beast::get_lowest_layer(stream).expires_after(state.limits.idle_timeout);
  auto [handshake_failure] =
      co_await stream.async_handshake(asio::ssl::stream_base::server, kAwaitTuple);
  if (handshake_failure) co_return;

  beast::flat_buffer buffer;
  buffer.reserve(kReadBufferSize);
  bool keep_open = true;
  while (keep_open) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // A declared length is weighed against the route's limit below, once the route is known.
    parser.body_limit(boost::none);
    // A connection that does not finish its next request header in time is closed.
    beast::get_lowest_layer(stream).expires_after(state.limits.idle_timeout);
    auto [header_failure, header_size] =
        co_await http::async_read_header(stream, buffer, parser, kAwaitTuple);
    if (header_failure) {
      if (auto refusal = framing_refusal(header_failure)) {
        log_line(fmt::format("unreadable request header -> {}", refusal->status));
        co_await send_response(stream, std::move(*refusal), 11, false, nullptr);
        co_await close_with_unread_input(stream);
      }
      co_return;
    }

    const bool upgrade = websocket::is_upgrade(parser.get());
    const auto target = boost::urls::parse_origin_form(parser.get().target());
    const std::string path = target ? std::string(target->encoded_path()) : std::string();
    auto match = state.router.find(parser.get().method(), path, upgrade);
    const std::string query = target ? std::string(target->encoded_query()) : std::string();
    if (auto refusal = refusal_before_body(parser, match, upgrade, target.has_value())) {
      // A body left unread ends the connection, as the next request would start inside it.
      const bool reusable = parser.is_done() && parser.get().keep_alive();
      const auto plan =
          state.hooks ? state.hooks->take_plan(parser.get().method(), path, query) : std::nullopt;
      if (co_await answer(stream, parser.get(), path, std::move(*refusal), reusable, plan)) {
        continue;
      }
      co_await close_with_unread_input(stream);
      co_return;
    }

    std::optional<RequestDeadline> deadline;
    if (!upgrade) {
      parser.body_limit(match.route->body_limit);
      deadline.emplace(stream, kBodyTimeout);
      auto [body_failure, body_size] =
          co_await http::async_read(stream, buffer, parser, kAwaitTuple);
      if (body_failure) {
        if (auto refusal = framing_refusal(body_failure)) {
          log_line(fmt::format("{} {} -> {} (unreadable body)",
                               std::string_view(parser.get().method_string()), path,
                               refusal->status));
          co_await send_response(stream, std::move(*refusal), parser.get().version(), false,
                                 nullptr);
          co_await close_with_unread_input(stream);
        }
        co_return;
      }
    }
    const unsigned version = parser.get().version();
    const bool keep_alive = parser.get().keep_alive();
    auto request = to_request(parser.release());
    request->path_parameters = std::move(match.path_parameters);

    if (upgrade) {
      if (match.route->upgrade_check) {
        if (auto refusal = match.route->upgrade_check(*request)) {
          log_line(fmt::format("WebSocket {} -> {}", request->path, refusal->status));
          co_await send_response(stream, std::move(*refusal), version, false, nullptr);
          co_return;
        }
      }
      co_await serve_websocket(stream, tracked, *match.route, *request);
      co_return;
    }
    const auto plan = state.hooks
                          ? state.hooks->take_plan(request->message.method(), request->path, query)
                          : std::nullopt;
    if (plan) state.hooks->keep_planned_request(request->message.body());
    Response response = plan && plan->skip_handler
                            ? text_response(*plan->status, "answered by the test hooks")
                            : match.route->http_handler(*request);
    keep_open = co_await answer(stream, request->message, request->path, std::move(response),
                                keep_alive, plan, deadline ? &*deadline : nullptr);
  }
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
  co_await stream.async_shutdown(kAwaitTuple);
}

}  // namespace zb::devserver
