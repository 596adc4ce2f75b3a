/*
 * Carries a call's signalling on a WebSocket client's connection and limits how long opening one
 * may take. The connector wraps each connection it opens in an adapter that forwards every call to
 * it. Opening a call's socket works with whatever connector it is given: it vets the token, runs
 * the connect against the clock, and turns a refusal, a timeout or an error into a failure text.
 */
#include "webrtc_call/signalling_socket.hpp"

#include <optional>
#include <utility>

#include "zb/base/async/with_timeout.hpp"

namespace zb::call {
namespace {

// A close frame with this code carries no status code at all.
constexpr std::uint16_t kNoCloseCode = 0;

class WebSocketSignallingSocket final : public SignallingSocket {
 public:
  explicit WebSocketSignallingSocket(std::unique_ptr<net::WebSocketConnection> connection)
      : connection_(std::move(connection)) {}

  boost::asio::awaitable<Result<net::WebSocketMessage>> receive() override {
    return connection_->receive();
  }
  boost::asio::awaitable<Status> send_text(std::string text) override {
    return connection_->send_text(std::move(text));
  }
  boost::asio::awaitable<Status> send_ping() override { return connection_->send_ping({}); }
  boost::asio::awaitable<Status> close() override { return connection_->close(kNoCloseCode); }
  void on_control_frame(net::WebSocketControlCallback callback) override {
    connection_->on_control_frame(std::move(callback));
  }

 private:
  // Owned by the adapter alone, so the connection is destroyed when the last shared_ptr to the
  // adapter goes.
  std::unique_ptr<net::WebSocketConnection> connection_;
};

}  // namespace

Result<SignallingConnector> websocket_signalling_connector() {
  auto client = net::WebSocketClient::build(
      {.connect_timeout = std::nullopt, .message_limit = kSignallingMessageLimit});
  if (!client) return std::unexpected(std::move(client.error()));
  // The client lives in the closure, and the coroutine reads it from there, not from its own
  // frame. The connector must therefore stay alive until the awaitable it returned has finished.
  return [client = std::move(*client)](std::string url, std::vector<net::HttpHeader> headers)
             -> boost::asio::awaitable<Result<std::shared_ptr<SignallingSocket>>> {
    auto connection = co_await client->connect(std::move(url), std::move(headers));
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    co_return signalling_socket_on(std::move(*connection));
  };
}

std::shared_ptr<SignallingSocket> signalling_socket_on(
    std::unique_ptr<net::WebSocketConnection> connection) {
  return std::make_shared<WebSocketSignallingSocket>(std::move(connection));
}

boost::asio::awaitable<Result<std::shared_ptr<SignallingSocket>>> open_signalling_socket(
    const SignallingConnector& connect, std::string url, std::string_view access_token,
    const MonotonicClock& clock) {
  if (!net::is_sendable_header_value(access_token)) co_return fail(std::string(kBadCallSession));
  std::vector<net::HttpHeader> headers{net::bearer_header(access_token)};
  auto connecting = connect(std::move(url), std::move(headers));
  // Two results are nested here: the outer one is empty when the time ran out, the inner one holds
  // the connector's own outcome. A refusal after 3 s gives the prefixed error text, a connect
  // still pending at 10 s gives kCallServerTooSlow.
  auto connected = co_await with_timeout(clock, kSignallingConnectLimit, std::move(connecting));
  if (!connected) co_return fail(std::string(kCallServerTooSlow));
  if (!*connected) {
    co_return fail(std::string(kSignallingPrefix) + connected->error().to_string());
  }
  co_return std::move(**connected);
}

}  // namespace zb::call
