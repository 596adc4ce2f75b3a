#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zb/base/error.hpp"
#include "zb/net/http.hpp"

namespace zb::net {

struct WebSocketSettings {
  // Bounds resolving, TCP, TLS and the opening handshake; none means no bound.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // The largest message in bytes that a receive accepts; a longer one ends the connection.
  std::uint64_t message_limit = 0;
  // Liveness of an open connection; none means none is checked. Once half of it passes
  // without a frame from the server a ping goes out, and when all of it passes without one
  // (no pong either) the connection is closed and the pending receive fails.
  std::optional<std::chrono::milliseconds> liveness_timeout = std::nullopt;
};

enum class WebSocketMessageKind { text, binary, closed };

// The control frames a connection reports: pings from the server and pongs to anyone's ping.
enum class WebSocketControlKind { ping, pong };
using WebSocketControlCallback =
    std::function<void(WebSocketControlKind kind, std::string_view payload)>;
// A ping or pong carries at most this many bytes.
inline constexpr std::size_t kWebSocketMostPingBytes = 125;

struct WebSocketMessage {
  WebSocketMessageKind kind = WebSocketMessageKind::text;
  std::string data;              // the message; the close reason for `closed`
  std::uint16_t close_code = 0;  // for `closed`: the code the server sent, 0 for none
};

// One open WebSocket over TLS. A receive and a send (a text or a ping) may be pending at the
// same time, but not two of either. Pings from the server are answered with a pong of the same
// payload while a receive is pending.
class WebSocketConnection {
 public:
  struct State;
  explicit WebSocketConnection(std::unique_ptr<State> state);
  ~WebSocketConnection();
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  // The next text or binary message, or `closed` when the server sent a close frame. A
  // connection that ends without a close frame, or any other read failure, is an error.
  boost::asio::awaitable<Result<WebSocketMessage>> receive();
  boost::asio::awaitable<Status> send_text(std::string text);
  // Sends a ping; a payload over kWebSocketMostPingBytes is refused before anything is sent.
  boost::asio::awaitable<Status> send_ping(std::string payload);
  // Called, during a receive, for every ping and pong that arrives; replaces the one before.
  void on_control_frame(WebSocketControlCallback callback);
  // Sends a close frame and waits for the server's answer.
  boost::asio::awaitable<Status> close(std::uint16_t code = 1000);

 private:
  std::unique_ptr<State> state_;
};

// Opens WebSocket connections ("wss" only) with the same TLS rules as HttpClient: the server
// verified against the system's trust store, its name or IP address checked.
class WebSocketClient {
 public:
  static Result<std::shared_ptr<WebSocketClient>> build(WebSocketSettings settings);

  const WebSocketSettings& settings() const { return settings_; }

  // Runs the opening handshake for `url` with the extra headers (for example bearer_header).
  // Header values are checked as HttpClient checks them; a refused upgrade (an HTTP status
  // other than 101) is an error that names the status. Terminal cancellation of the awaiting
  // operation (through its cancellation slot, as `||` of awaitables does) ends the connect at once
  // with an error, its socket closed.
  boost::asio::awaitable<Result<std::unique_ptr<WebSocketConnection>>> connect(
      std::string url, std::vector<HttpHeader> headers) const;

  WebSocketClient(WebSocketSettings settings, std::shared_ptr<detail::TlsClientContext> tls);

 private:
  boost::asio::awaitable<Result<std::unique_ptr<WebSocketConnection>>> connect_steps(
      std::string url, std::vector<HttpHeader> headers) const;

  WebSocketSettings settings_;
  std::shared_ptr<detail::TlsClientContext> tls_;
};

}  // namespace zb::net
