// The WebSocket /v2/ws: the bearer token is checked before the upgrade; afterwards the socket
// gets one text message "sync" whenever the device's stream grows. It also carries the call
// signals of the device's calls: a text that reads as a call signal to a device of the same
// conversation is relayed to every open socket of that device, stamped with the sender's
// device. Everything else a client sends is read and dropped without a reply.

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "call_replies.hpp"
#include "conversations.hpp"
#include "log.hpp"
#include "routes.hpp"
#include "sessions.hpp"
#include "zb/base/async/race.hpp"

namespace zb::devserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kStreamGrew = "sync";
// The longest call signal relayed; a longer message is read in pieces and dropped.
constexpr std::size_t kMostSignalBytes = 64 * 1024;
constexpr std::size_t kReadPieceBytes = 16 * 1024;

// Why a text is not relayed, for the log; the text itself is never logged.
std::optional<std::string_view> refusal_of_signal(ServerState& state, const Uuid& sender,
                                                  const IncomingCallSignal& signal) {
  if (signal.type != "webrtc") return "not of type webrtc";
  if (signal.version != 1) return "not of version 1";
  for (const Uuid& device : {sender, signal.target_device_id}) {
    auto member = member_conversation(state.database, signal.conversation_id, device);
    if (!member) {
      return member.error().status == 500 ? "membership unknown" : "not between members";
    }
  }
  return std::nullopt;
}

void relay_signal(ServerState& state, const Uuid& sender, std::string_view text) {
  auto signal = wire::read<IncomingCallSignal>(text);
  if (!signal) {
    log_line("WebSocket /v2/ws dropped a text that is no call signal");
    return;
  }
  if (const auto refusal = refusal_of_signal(state, sender, *signal)) {
    log_line(fmt::format("WebSocket /v2/ws dropped a call signal: {}", *refusal));
    return;
  }
  state.push.relay(
      signal->target_device_id,
      wire::write(RelayedCallSignal{std::move(signal->type), signal->version, signal->call_id,
                                    signal->conversation_id, sender, signal->target_device_id,
                                    std::move(signal->payload)}));
}

// Reads the client's messages, each in pieces so that an oversized one is dropped without
// ending the socket, and relays the call signals among them.
asio::awaitable<void> read_incoming(ServerState& state, WebSocket& socket, const Uuid& device_id) {
  socket.read_message_max(0);  // bounded below, piece by piece
  beast::flat_buffer buffer;
  bool oversized = false;
  while (true) {
    auto [failure, size] = co_await socket.async_read_some(buffer, kReadPieceBytes, kAwaitTuple);
    if (failure) co_return;
    if (buffer.size() > kMostSignalBytes) {
      oversized = true;
      buffer.clear();
    }
    if (!socket.is_message_done()) continue;
    if (oversized) {
      log_line("WebSocket /v2/ws dropped a message over 64 KiB");
    } else if (socket.got_text()) {
      relay_signal(state, device_id, beast::buffers_to_string(buffer.data()));
    } else {
      log_line("WebSocket /v2/ws dropped a binary message");
    }
    buffer.clear();
    oversized = false;
  }
}

// Writes what the socket's queue holds. Returns true when the socket is to stop, false when it
// closed or failed.
asio::awaitable<bool> write_queued(WebSocket& socket, PushSocket& queue) {
  while (true) {
    auto item = co_await queue.next();
    if (!item) co_return false;
    switch (item->action) {
      case PushAction::close:
        co_await socket.async_close(websocket::close_code::going_away, kAwaitTuple);
        co_return false;
      case PushAction::stop:
        co_return true;
      case PushAction::notify:
      case PushAction::relay: {
        const std::string_view text = item->action == PushAction::notify ? kStreamGrew : item->text;
        socket.text(true);
        auto [failure, size] = co_await socket.async_write(asio::buffer(text), kAwaitTuple);
        if (failure) co_return false;
        break;
      }
    }
  }
}

asio::awaitable<void> serve_push(ServerState& state, WebSocket& socket, const Uuid& device_id) {
  using namespace zb::race_operators;
  PushSocket queue(socket.get_executor(), [&socket] {
    log_line("WebSocket /v2/ws dropped a client that reads nothing");
    boost::system::error_code ignored;
    beast::get_lowest_layer(socket).socket().close(ignored);
  });
  state.push.add(device_id, queue);
  // Also runs when the server drops this coroutine at shutdown.
  struct Unregister {
    PushHub& hub;
    const Uuid& device_id;
    PushSocket& queue;
    ~Unregister() { hub.remove(device_id, queue); }
  } const unregister{state.push, device_id, queue};
  if (state.push.take_pending_close()) queue.close();

  const auto outcome =
      co_await (read_incoming(state, socket, device_id) || write_queued(socket, queue));
  if (outcome.index() != 1 || !std::get<1>(outcome)) co_return;
  // Stopped: the pending read is gone, so nothing is read and no ping is answered; the socket
  // stays open until it is closed.
  while (true) {
    const auto item = co_await queue.next();
    if (!item || item->action == PushAction::close) break;
  }
  boost::system::error_code ignored;
  beast::get_lowest_layer(socket).socket().close(ignored);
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
      },
      [&state]() { return state.push.hold_if_asked(); });
}

}  // namespace zb::devserver
