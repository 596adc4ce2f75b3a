#pragma once

// The call's own signalling WebSocket as the signalling loop uses it: one writer (the loop),
// one reader (a task of the loop's own), and the pings and pongs reported as they arrive. The
// program opens it with the WebSocket client; tests may wrap what the client opened.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zb/base/clock.hpp"
#include "zb/base/error.hpp"
#include "zb/net/http.hpp"
#include "zb/net/websocket.hpp"

namespace zb::call {

// The largest message the socket takes: a sealed signal of 30000 bytes of text is about 41 KB
// once encrypted, encoded and wrapped.
inline constexpr std::uint64_t kSignallingMessageLimit = 256 * 1024;
// The bound on connecting, TLS and the opening handshake together.
inline constexpr std::chrono::seconds kSignallingConnectLimit{10};

inline constexpr std::string_view kBadCallSession = "Некорректная сессия звонка";
inline constexpr std::string_view kCallServerTooSlow = "Сервер звонков не ответил вовремя";
inline constexpr std::string_view kSignallingPrefix = "WebRTC signaling: ";

class SignallingSocket {
 public:
  virtual ~SignallingSocket() = default;
  // The next text or binary message, or a `closed` one for the server's close frame.
  virtual boost::asio::awaitable<Result<net::WebSocketMessage>> receive() = 0;
  virtual boost::asio::awaitable<Status> send_text(std::string text) = 0;
  // A ping with an empty payload.
  virtual boost::asio::awaitable<Status> send_ping() = 0;
  // A close frame without a status code.
  virtual boost::asio::awaitable<Status> close() = 0;
  // Called during a receive for every ping and pong that arrives.
  virtual void on_control_frame(net::WebSocketControlCallback callback) = 0;
};

// Opens the socket at `url` with `headers`; cancellable through the awaiting operation.
using SignallingConnector =
    std::function<boost::asio::awaitable<Result<std::shared_ptr<SignallingSocket>>>(
        std::string url, std::vector<net::HttpHeader> headers)>;

// A connector on a WebSocket client with a message limit of kSignallingMessageLimit and no
// connect bound of its own (the caller bounds it on its clock). Fails with the client's text
// when the client cannot be built.
Result<SignallingConnector> websocket_signalling_connector();

// The socket on one open WebSocket connection.
std::shared_ptr<SignallingSocket> signalling_socket_on(
    std::unique_ptr<net::WebSocketConnection> connection);

// Opens the signalling socket of a call at `url` with the bearer header of `access_token`.
// The header is checked before anything connects (kBadCallSession); the connect must end
// within kSignallingConnectLimit on `clock` (kCallServerTooSlow); any other failure is
// kSignallingPrefix followed by the connector's whole error text.
boost::asio::awaitable<Result<std::shared_ptr<SignallingSocket>>> open_signalling_socket(
    const SignallingConnector& connect, std::string url, std::string_view access_token,
    const MonotonicClock& clock);

}  // namespace zb::call
