/*
 * Opens WebSocket connections over TLS and carries messages, pings and the close on them.
 * `WebSocketClient::build` prepares a TLS context that its connections share; `connect` then runs
 * the TLS connection and the upgrade under one deadline and passes the finished `State` to a
 * `WebSocketConnection`. Failures come back as errors that say what was being attempted. Beast
 * allows one pending read and one pending message write per socket, so calls of `receive` must not
 * overlap each other, nor calls of `send_text`.
 */
#include "zb/net/websocket.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <utility>

#include "deadline.hpp"
#include "endpoint.hpp"
#include "headers.hpp"
#include "tls_connect.hpp"

namespace zb::net {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

// Exists before the connection does, so that a deadline or a cancellation can close the socket
// halfway through connecting. It lives on the heap and keeps its address when ownership moves to
// the connection.
struct WebSocketConnection::State {
  State(const asio::any_io_executor& executor, detail::TlsClientContext& tls)
      : resolver(executor), socket(executor, tls.context) {}

  asio::ip::tcp::resolver resolver;
  websocket::stream<detail::TlsStream> socket;
  boost::beast::flat_buffer buffer;
  std::string origin;  // what errors name
};

namespace {

// Makes each operation return its error code as the first element of a tuple instead of throwing.
constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

// These headers come straight from the caller and have not passed through `HttpRequest`, so their
// names are checked here along with their values.
Status check_headers(const std::vector<HttpHeader>& headers) {
  for (const HttpHeader& header : headers) {
    if (!detail::is_header_name(header.name)) {
      return fail(fmt::format("`{}` is not a header name", header.name));
    }
  }
  return detail::check_header_values(headers);
}

// A declined upgrade is reported by the server's status, as in `upgrade refused with status 401`,
// which the error code's own message lacks.
Error upgrade_error(const boost::system::error_code& ec, const websocket::response_type& reply) {
  if (ec == websocket::error::upgrade_declined) {
    return Error(fmt::format("upgrade refused with status {}", reply.result_int()));
  }
  return Error(ec.message()).wrap("WebSocket opening handshake");
}

}  // namespace

WebSocketConnection::WebSocketConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because destroying the `unique_ptr` needs the complete `State`.
WebSocketConnection::~WebSocketConnection() = default;

asio::awaitable<Result<WebSocketMessage>> WebSocketConnection::receive() {
  // `async_read` appends to the buffer; without this, a message would begin with the one before
  // it.
  state_->buffer.clear();
  auto [failure, size] = co_await state_->socket.async_read(state_->buffer, kAwaitTuple);
  // The peer's close is a result and not an error: a message of kind `closed` with the close
  // reason as its text and the close code, such as 1000.
  if (failure == websocket::error::closed) {
    const websocket::close_reason& reason = state_->socket.reason();
    co_return WebSocketMessage{WebSocketMessageKind::closed, std::string(reason.reason.c_str()),
                               static_cast<std::uint16_t>(reason.code)};
  }
  if (failure) {
    co_return std::unexpected(
        Error(failure.message())
            .wrap(fmt::format("receive WebSocket message from {}", state_->origin)));
  }
  co_return WebSocketMessage{
      state_->socket.got_text() ? WebSocketMessageKind::text : WebSocketMessageKind::binary,
      boost::beast::buffers_to_string(state_->buffer.data()), 0};
}

// Taking `text` by value keeps its bytes in the coroutine's frame while the write, which only
// refers to them, is pending.
asio::awaitable<Status> WebSocketConnection::send_text(std::string text) {
  state_->socket.text(true);
  auto [failure, size] = co_await state_->socket.async_write(asio::buffer(text), kAwaitTuple);
  if (failure) {
    co_return std::unexpected(
        Error(failure.message()).wrap(fmt::format("send WebSocket message to {}", state_->origin)));
  }
  co_return Status{};
}

asio::awaitable<Status> WebSocketConnection::send_ping(std::string payload) {
  // Checked before `ping_data` is built, since that type has a fixed capacity.
  if (payload.size() > kWebSocketMostPingBytes) {
    co_return fail(fmt::format("a ping carries at most {} bytes, not {}", kWebSocketMostPingBytes,
                               payload.size()));
  }
  auto [failure] = co_await state_->socket.async_ping(
      websocket::ping_data(payload.data(), payload.size()), kAwaitTuple);
  if (failure) {
    co_return std::unexpected(
        Error(failure.message()).wrap(fmt::format("send WebSocket ping to {}", state_->origin)));
  }
  co_return Status{};
}

// Beast runs this callback from within reads, so pings and pongs are reported only while a
// `receive` is in progress. The data is a view to be used during the call; a callback that keeps
// it must copy it.
void WebSocketConnection::on_control_frame(WebSocketControlCallback callback) {
  state_->socket.control_callback(
      [callback = std::move(callback)](websocket::frame_type kind, boost::beast::string_view data) {
        if (kind == websocket::frame_type::close) return;  // receive() reports the close
        callback(kind == websocket::frame_type::ping ? WebSocketControlKind::ping
                                                     : WebSocketControlKind::pong,
                 std::string_view(data.data(), data.size()));
      });
}

// Sends the close frame and waits for the peer's; messages that arrive in between are discarded.
asio::awaitable<Status> WebSocketConnection::close(std::uint16_t code) {
  auto [failure] = co_await state_->socket.async_close(websocket::close_reason(code), kAwaitTuple);
  if (failure) {
    co_return std::unexpected(
        Error(failure.message()).wrap(fmt::format("close WebSocket to {}", state_->origin)));
  }
  co_return Status{};
}

Result<std::shared_ptr<WebSocketClient>> WebSocketClient::build(WebSocketSettings settings) {
  // Zero has to be refused because Beast takes a `read_message_max` of 0 as no limit at all.
  if (settings.message_limit == 0)
    return std::unexpected(Error("a message limit is required").wrap("build WebSocket client"));
  auto tls = detail::make_tls_client_context();
  if (!tls) return std::unexpected(std::move(tls.error()).wrap("build WebSocket client"));
  return std::make_shared<WebSocketClient>(settings, std::move(*tls));
}

WebSocketClient::WebSocketClient(WebSocketSettings settings,
                                 std::shared_ptr<detail::TlsClientContext> tls)
    : settings_(settings), tls_(std::move(tls)) {}

asio::awaitable<Result<std::unique_ptr<WebSocketConnection>>> WebSocketClient::connect(
    std::string url, std::vector<HttpHeader> headers) const {
  // A cancelled step ends with an error of its own, which the steps below turn into the
  // cancellation's error; no co_await may throw meanwhile. The setting belongs to the caller's
  // coroutine, so it is put back.
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto connection = co_await connect_steps(std::move(url), std::move(headers));
  co_await asio::this_coro::throw_if_cancelled(throwing);
  co_return connection;
}

// The URL and the headers are checked before anything touches the network. After each network step
// the deadline is asked first, then the cancellation, then the step's own error.
asio::awaitable<Result<std::unique_ptr<WebSocketConnection>>> WebSocketClient::connect_steps(
    std::string url, std::vector<HttpHeader> headers) const {
  auto endpoint = detail::parse_endpoint(url, "wss");
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()).wrap("open WebSocket"));
  const std::string what = fmt::format("open WebSocket {}{}", endpoint->origin, endpoint->path);
  if (auto refused = check_headers(headers); !refused) {
    co_return std::unexpected(std::move(refused.error()).wrap(what));
  }

  const auto executor = co_await asio::this_coro::executor;
  auto state = std::make_unique<WebSocketConnection::State>(executor, *tls_);
  state->origin = endpoint->origin;
  // Covers resolution, TCP, TLS and the upgrade together. It is declared after `state`, which its
  // callback uses, and so is destroyed before it.
  const detail::Deadline deadline(executor, settings_.connect_timeout, [&] {
    detail::abort_connection(state->resolver, state->socket.next_layer());
  });
  // This copy shares its state with the coroutine's, so `cancelled()` also sees a cancellation
  // that arrives later.
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  const auto cancelled = [&] { return cancellation.cancelled() != asio::cancellation_type::none; };
  const auto cancelled_error = [&] {
    detail::abort_connection(state->resolver, state->socket.next_layer());
    return std::unexpected(Error("cancelled").wrap(what));
  };
  const auto timed_out = [&] {
    return std::unexpected(Error(fmt::format("no connection within {}",
                                             detail::describe_duration(*settings_.connect_timeout)))
                               .wrap(what));
  };

  if (cancelled()) co_return cancelled_error();  // cancelled before it began
  // No connect time-out is passed because the deadline above already runs: with a limit of 10 s, a
  // connection that takes 7 s leaves 3 s for the upgrade.
  auto connected = co_await detail::connect_tls(state->resolver, state->socket.next_layer(),
                                                *endpoint, std::nullopt);
  // An expired deadline has closed the socket, and the step then fails with a mere abort message.
  // Asking here first gives the real cause; if the attempt was also cancelled, the time-out is
  // what gets reported.
  if (deadline.expired()) co_return timed_out();
  if (cancelled()) co_return cancelled_error();
  if (!connected) co_return std::unexpected(std::move(connected.error()).wrap(what));

  state->socket.read_message_max(settings_.message_limit);
  // Must be installed before the handshake, which calls it while building the upgrade request.
  // `set` replaces a field of the same name, so the last of several duplicates is sent.
  state->socket.set_option(websocket::stream_base::decorator(
      [headers = std::move(headers)](websocket::request_type& request) {
        for (const HttpHeader& header : headers) request.set(header.name, header.value);
      }));
  websocket::response_type reply;
  // `reply` is filled in for a declined upgrade too, which is where `upgrade_error` gets the
  // status.
  auto [failure] = co_await state->socket.async_handshake(reply, endpoint->host_header,
                                                          endpoint->target, kAwaitTuple);
  if (deadline.expired()) co_return timed_out();
  if (cancelled()) co_return cancelled_error();
  if (failure) co_return std::unexpected(upgrade_error(failure, reply).wrap(what));
  // Set only once the upgrade is done, as the deadline bounds everything before. With a time-out
  // of 60 s, Beast sends a ping after 30 s of silence and fails the connection if nothing has
  // arrived after 60 s.
  if (settings_.liveness_timeout) {
    state->socket.set_option(websocket::stream_base::timeout{
        websocket::stream_base::none(), *settings_.liveness_timeout, /*keep_alive_pings=*/true});
  }
  co_return std::make_unique<WebSocketConnection>(std::move(state));
}

}  // namespace zb::net
