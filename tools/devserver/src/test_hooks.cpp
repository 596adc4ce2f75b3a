/*
 * Lets tests plan one altered answer for a coming request and drive a group of echo WebSockets.
 * plan_next_response validates and stores the plan, and take_plan hands it to the first matching
 * request and clears it. Each socket runs a reading loop and a writing loop joined by a channel;
 * broadcast puts its frames into the same channels, so echoes and hook frames leave through one
 * writer. The plan, the socket set and the received pongs are shared without a lock, which relies
 * on the server's single thread.
 */
#include "test_hooks.hpp"
#include "zb/base/async/race.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <charconv>
#include <utility>

namespace zb::devserver {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
// Makes asynchronous calls return their error code as part of a tuple instead of throwing, so the
// socket loops can end with a plain co_return.
constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kHookPrefix = "/test-hooks/";
// The largest body the oversized-body fault sends.
constexpr std::size_t kMaxOversizedBytes = 256 * 1024 * 1024;
// The longest a planned answer is held back.
constexpr std::uint32_t kMaxDelayMs = 30 * 1000;
constexpr std::string_view kPlantedContentType = "application/json";

// A missing parameter and an unreadable one both give nullopt, so callers that must tell them
// apart check query.contains first.
template <class Number>
std::optional<Number> number_parameter(const Request& request, std::string_view name) {
  const auto found = request.query.find(name);
  if (found == request.query.end()) return std::nullopt;
  Number value{};
  const std::string& text = found->second;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: "503x" stops early and is refused, as are an empty text and
  // a value too large for the type, such as 70000 for 16 bits.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string parameter(const Request& request, std::string_view name) {
  const auto found = request.query.find(name);
  return found == request.query.end() ? std::string() : found->second;
}

// An absent fault parameter arrives as empty text and means no fault. An unknown name gives
// nullopt instead, so a misspelled fault is answered with a 400 and not planned as none.
std::optional<BodyFault> fault_named(std::string_view name) {
  if (name.empty() || name == "none") return BodyFault::none;
  if (name == "stall_mid_body") return BodyFault::stall_mid_body;
  if (name == "truncated_body") return BodyFault::truncated_body;
  if (name == "oversized_body") return BodyFault::oversized_body;
  return std::nullopt;
}

}  // namespace

// Lives in the coroutine frame of serve_socket, while sockets_ holds only a pointer to it. It does
// not own the WebSocket.
struct TestHooks::Socket {
  Socket(WebSocket& open_websocket, const asio::any_io_executor& executor)
      : websocket(open_websocket), outgoing(executor, 64) {}

  WebSocket& websocket;
  // Buffers up to 64 frames for the writing loop. Senders use try_send, which does not wait, so a
  // frame that finds the buffer full is not queued.
  asio::experimental::channel<void(boost::system::error_code, Frame)> outgoing;
};

// Conditions left out of the plan match everything, and a request that fails one leaves the plan
// waiting. Requests to the hooks themselves are passed over, so a test can call them without using
// up its own plan.
std::optional<PlannedResponse> TestHooks::take_plan(http::verb method, std::string_view path,
                                                    std::string_view query) {
  if (!plan_ || path.starts_with(kHookPrefix)) return std::nullopt;
  if (!plan_->path.empty() && plan_->path != path) return std::nullopt;
  if (plan_->query && *plan_->query != query) return std::nullopt;
  if (plan_->method && *plan_->method != method) return std::nullopt;
  // Empties plan_ while returning its value, so one plan alters one request.
  return std::exchange(plan_, std::nullopt);
}

// POST /test-hooks/next-response?status=503&fault=stall_mid_body&size=N&path=/health
//   &method=GET&skip_handler=1, and body=TEXT&content_type=TYPE (application/json when not
//   given) and delay_ms=N. A path with a query ("/noise?after_sequence=3", percent-encoded in
//   the hook's own query) waits for a request with exactly that query.
Response TestHooks::plan_next_response(const Request& request) {
  // The plan is built locally and stored only at the end, so a refused request leaves an earlier
  // plan in place.
  PlannedResponse plan;
  if (request.query.contains("status")) {
    plan.status = number_parameter<unsigned>(request, "status");
    if (!plan.status || *plan.status < 100 || *plan.status > 599) {
      return text_response(400, "status must be a number from 100 to 599");
    }
  }
  const auto fault = fault_named(parameter(request, "fault"));
  if (!fault) return text_response(400, "unknown fault");
  plan.fault = *fault;
  // The size is read only for this fault, where it is required. Zero and the limit of 268435456
  // bytes itself are both accepted.
  if (plan.fault == BodyFault::oversized_body) {
    const auto size = number_parameter<std::size_t>(request, "size");
    if (!size || *size > kMaxOversizedBytes) {
      return text_response(400, fmt::format("size must be a number up to {}", kMaxOversizedBytes));
    }
    plan.oversized_bytes = *size;
  }
  if (request.query.contains("body")) {
    plan.body = parameter(request, "body");
    plan.content_type = request.query.contains("content_type") ? parameter(request, "content_type")
                                                               : std::string(kPlantedContentType);
  } else if (request.query.contains("content_type")) {
    return text_response(400, "content_type needs a body");
  }
  if (request.query.contains("delay_ms")) {
    const auto delay = number_parameter<std::uint32_t>(request, "delay_ms");
    if (!delay || *delay > kMaxDelayMs) {
      return text_response(400, fmt::format("delay_ms must be a number up to {}", kMaxDelayMs));
    }
    plan.delay = std::chrono::milliseconds(*delay);
  }
  plan.path = parameter(request, "path");
  // "/noise?after_sequence=3" becomes path "/noise" and query "after_sequence=3". A bare "/noise?"
  // demands an empty query, while "/noise" leaves the query unset and matches any. The query is
  // copied out before the path is cut at the mark.
  if (const auto mark = plan.path.find('?'); mark != std::string::npos) {
    plan.query = plan.path.substr(mark + 1);
    plan.path.resize(mark);
  }
  if (request.query.contains("method")) {
    // Method names are case-sensitive, so "get" is unknown while "GET" is accepted.
    const http::verb method = http::string_to_verb(parameter(request, "method"));
    if (method == http::verb::unknown) return text_response(400, "unknown method");
    plan.method = method;
  }
  plan.skip_handler = parameter(request, "skip_handler") == "1";
  // With the handler skipped nothing else supplies a status, so the plan has to.
  if (plan.skip_handler && !plan.status) {
    return text_response(400, "skip_handler needs the status to answer");
  }
  // Replaces any plan that has not been taken yet; at most one waits at a time.
  plan_ = std::move(plan);
  return text_response(200, "planned");
}

// The caller must keep the websocket alive until this coroutine ends, as both loops and the
// registered Socket refer to it.
asio::awaitable<void> TestHooks::serve_socket(WebSocket& websocket) {
  using namespace zb::race_operators;
  Socket socket(websocket, websocket.get_executor());
  sockets_.insert(&socket);
  // Also runs when the server drops this coroutine at shutdown.
  struct Unregister {
    // Declared after socket and therefore destroyed before it, so the pointer leaves the set while
    // its target still exists.
    std::set<Socket*>& sockets;
    Socket* socket;
    ~Unregister() { sockets.erase(socket); }
  } const unregister{sockets_, &socket};
  // Beast calls this from within a read, so pongs are noticed because the echo loop keeps one
  // pending. The payload view is valid only during the call and is copied. Pongs of all test
  // sockets end up in one list.
  websocket.control_callback([this](websocket::frame_type kind, boost::beast::string_view payload) {
    if (kind == websocket::frame_type::pong) pongs_.emplace_back(payload);
  });

  // Every message comes back as it came.
  const auto echo = [&]() -> asio::awaitable<void> {
    boost::beast::flat_buffer buffer;
    while (true) {
      auto [failure, size] = co_await websocket.async_read(buffer, kAwaitTuple);
      if (failure) co_return;
      // The echo goes through the channel because Beast allows only one message write at a time,
      // and send may be busy with a broadcast frame. got_text describes the message just read, so
      // it is asked before the next read.
      socket.outgoing.try_send(boost::system::error_code(),
                               Frame{websocket.got_text() ? FrameKind::text : FrameKind::binary,
                                     boost::beast::buffers_to_string(buffer.data()), 0});
      // async_read appends to the buffer; without this, "ab" followed by "cd" would echo "abcd"
      // the second time.
      buffer.clear();
    }
  };
  const auto send = [&]() -> asio::awaitable<void> {
    while (true) {
      auto [closed, frame] = co_await socket.outgoing.async_receive(kAwaitTuple);
      if (closed) co_return;
      boost::system::error_code failure;
      switch (frame.kind) {
        case FrameKind::text:
        case FrameKind::binary:
          // Sets the type of the message written next, so it must come before the write.
          websocket.text(frame.kind == FrameKind::text);
          std::tie(failure, std::ignore) =
              co_await websocket.async_write(asio::buffer(frame.data), kAwaitTuple);
          break;
        case FrameKind::ping:
          std::tie(failure) =
              co_await websocket.async_ping(websocket::ping_data(frame.data.c_str()), kAwaitTuple);
          break;
        case FrameKind::close:
          // The loop does not return after a successful close; the echo loop's read then fails and
          // ends the socket.
          std::tie(failure) = co_await websocket.async_close(
              websocket::close_reason(static_cast<websocket::close_code>(frame.close_code),
                                      frame.data.c_str()),
              kAwaitTuple);
          break;
      }
      if (failure) co_return;
    }
  };
  // The loops race, so a failed read ends the socket even while send is waiting on an empty
  // channel.
  co_await (echo() || send());
}

// The answer is the number of registered sockets, not of frames delivered: the frames are only
// queued here and written later.
Response TestHooks::broadcast(const Frame& frame) {
  for (Socket* socket : sockets_) socket->outgoing.try_send(boost::system::error_code(), frame);
  return text_response(200, std::to_string(sockets_.size()));
}

// Closes every test socket's TCP connection without a close frame.
Response TestHooks::drop_sockets() {
  const std::size_t count = sockets_.size();
  // Closing makes the pending operations fail, but their coroutines resume later, so no Socket
  // removes itself from the set during this loop. The error code overload keeps a failed close
  // from throwing and skipping the remaining sockets.
  for (Socket* socket : sockets_) {
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(socket->websocket).socket().close(ignored);
  }
  return text_response(200, std::to_string(count));
}

// The handlers capture this, so the hooks must stay in place for as long as the router can call
// them.
void TestHooks::register_routes(Router& router) {
  router.add(http::verb::post, "/test-hooks/next-response",
             [this](const Request& request) { return plan_next_response(request); });
  router.add(http::verb::get, "/test-hooks/planned-request",
             [this](const Request&) { return text_response(200, planned_request_); });
  router.add_websocket("/test-hooks/ws", [this](WebSocket& websocket, const Request&) {
    return serve_socket(websocket);
  });
  router.add(http::verb::post, "/test-hooks/ws/notify", [this](const Request& request) {
    return broadcast(Frame{FrameKind::text, parameter(request, "text"), 0});
  });
  router.add(http::verb::post, "/test-hooks/ws/ping", [this](const Request& request) {
    const std::string payload = parameter(request, "payload");
    // ping_data has a fixed capacity and throws on longer text, so the length is checked before
    // the frame reaches a socket loop.
    if (payload.size() > websocket::ping_data::static_capacity) {
      return text_response(400, "a ping payload holds at most 125 bytes");
    }
    return broadcast(Frame{FrameKind::ping, payload, 0});
  });
  router.add(http::verb::post, "/test-hooks/ws/close", [this](const Request& request) {
    // A missing or unreadable code falls back to 1000, the normal closure; 70000 does not fit 16
    // bits and ends up there too.
    const auto code = number_parameter<std::uint16_t>(request, "code").value_or(1000);
    const std::string reason = parameter(request, "reason");
    // A control frame carries at most 125 bytes and the close code takes two of them, which leaves
    // 123 for the reason.
    if (reason.size() > websocket::reason_string::static_capacity) {
      return text_response(400, "a close reason holds at most 123 bytes");
    }
    return broadcast(Frame{FrameKind::close, reason, code});
  });
  router.add(http::verb::post, "/test-hooks/ws/drop",
             [this](const Request&) { return drop_sockets(); });
  router.add(http::verb::get, "/test-hooks/ws/pongs", [this](const Request&) {
    std::string lines;
    // Reading does not clear the list, so each answer holds the pongs received so far, oldest
    // first and one per line.
    for (const std::string& payload : pongs_) lines += payload + "\n";
    return text_response(200, std::move(lines));
  });
}

}  // namespace zb::devserver
