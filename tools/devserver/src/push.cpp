// The push WebSocket /v2/ws: the bearer token is checked before the upgrade; afterwards the
// socket gets one text message "sync" whenever the device's stream grows. What the client sends
// is read and dropped.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "routes.hpp"
#include "sessions.hpp"

namespace zb::devserver {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kStreamGrew = "sync";
// Notifications that wait for a slow socket; more add nothing, as each only says "look".
constexpr std::size_t kQueuedSignals = 16;

asio::awaitable<void> serve_push(ServerState& state, WebSocket& socket, const Uuid& device_id) {
  using namespace asio::experimental::awaitable_operators;
  PushChannel channel(socket.get_executor(), kQueuedSignals);
  state.push.add(device_id, channel);
  // Also runs when the server drops this coroutine at shutdown.
  struct Unregister {
    PushHub& hub;
    const Uuid& device_id;
    PushChannel& channel;
    ~Unregister() { hub.remove(device_id, channel); }
  } const unregister{state.push, device_id, channel};
  if (state.push.take_pending_close()) {
    channel.try_send(boost::system::error_code(), PushSignal::close);
  }

  const auto drain_incoming = [&]() -> asio::awaitable<void> {
    boost::beast::flat_buffer buffer;
    while (true) {
      auto [failure, size] = co_await socket.async_read(buffer, kAwaitTuple);
      if (failure) co_return;
      buffer.clear();
    }
  };
  const auto send = [&]() -> asio::awaitable<void> {
    while (true) {
      auto [closed, signal] = co_await channel.async_receive(kAwaitTuple);
      if (closed) co_return;
      if (signal == PushSignal::close) {
        co_await socket.async_close(websocket::close_code::going_away, kAwaitTuple);
        co_return;
      }
      socket.text(true);
      auto [failure, size] = co_await socket.async_write(asio::buffer(kStreamGrew), kAwaitTuple);
      if (failure) co_return;
    }
  };
  co_await (drain_incoming() || send());
}

}  // namespace

void register_push_routes(ServerState& state) {
  state.router.add_websocket(
      "/v2/ws",
      [&state](WebSocket& socket, const Request& request) -> asio::awaitable<void> {
        auto caller = authenticate(state, request);
        if (!caller) co_return;  // the token expired between the check and the upgrade
        co_await serve_push(state, socket, caller->device_id);
      },
      [&state](const Request& request) -> std::optional<Response> {
        auto caller = authenticate(state, request);
        if (!caller) return std::move(caller.error());
        return std::nullopt;
      });
}

}  // namespace zb::devserver
