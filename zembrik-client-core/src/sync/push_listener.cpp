#include "zb/sync/push_listener.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "zb/net/http.hpp"
#include "zb/net/websocket.hpp"

namespace zb::sync {
namespace {

// A header value may hold no control byte but the horizontal tab.
bool is_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != 0x09) || byte == 0x7f;
  });
}

// Reads until the connection stops; every text message is a wake-up.
boost::asio::awaitable<void> listen(net::WebSocketConnection& connection, SyncWakeup& wakeup) {
  while (true) {
    auto message = co_await connection.receive();
    if (!message || message->kind == net::WebSocketMessageKind::closed) co_return;
    if (message->kind == net::WebSocketMessageKind::text) wakeup.signal();
  }
}

}  // namespace

std::string push_socket_url(std::string_view origin) {
  std::string url;
  constexpr std::string_view kFrom = "https://";
  for (std::size_t at = 0; at < origin.size();) {
    if (origin.substr(at).starts_with(kFrom)) {
      url += "wss://";
      at += kFrom.size();
    } else {
      url += origin[at++];
    }
  }
  return url + "/v2/ws";
}

boost::asio::awaitable<void> run_push_socket(std::string origin, std::string access_token,
                                             std::shared_ptr<SyncWakeup> wakeup, Sleeper sleeper,
                                             std::chrono::milliseconds liveness_timeout) {
  const std::vector<net::HttpHeader> headers{net::bearer_header(access_token)};
  if (!is_header_value(headers.front().value)) co_return;
  const net::WebSocketSettings settings{kPushConnectTimeout, kPushMessageLimit, liveness_timeout};
  while (true) {
    auto client = net::WebSocketClient::build(settings);
    if (client) {
      auto connection = co_await (*client)->connect(push_socket_url(origin), headers);
      if (connection) {
        // Whatever arrived while the socket was down waits on the server: one pass fetches it.
        wakeup->signal();
        co_await listen(**connection, *wakeup);
      }
    }
    co_await sleeper(kPushRetryDelay);
  }
}

}  // namespace zb::sync
