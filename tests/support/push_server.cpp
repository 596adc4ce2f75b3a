/*
 * Runs a TLS WebSocket server on a loopback port in a thread of its own and plays one plan per
 * connection. An accept loop numbers the connections and gives each to serve(), whose coroutine
 * does the handshake, reads the HTTP request, then stalls, refuses or upgrades, sends the planned
 * frames and ends as planned. What happens is recorded under the connection's index. The
 * coroutines share the one thread; the mutex guards the records and the outboxes' state against
 * the test's threads.
 */
#include "support/push_server.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <optional>

#include "zb/base/async/channel.hpp"

namespace zb::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Tls = asio::ssl::stream<asio::ip::tcp::socket>;
using WebSocket = websocket::stream<Tls>;
// Errors come back as values in a tuple, so a broken connection is handled by a plain test and
// throws nothing.
constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kOutboxRoom = 256;

// Results are dropped on purpose of simplicity: a broken connection shows up at the next read.
// `frame` must live until the write is done, since the buffer only points at its data. A ping's
// data may have 125 bytes at most, the limit for control frames.
asio::awaitable<void> write_frame(WebSocket& socket, const PushFrame& frame) {
  switch (frame.kind) {
    case PushFrame::Kind::ping:
      co_await socket.async_ping(websocket::ping_data(frame.data), kAwaitTuple);
      break;
    case PushFrame::Kind::close:
      co_await socket.async_close(websocket::close_code::normal, kAwaitTuple);
      break;
    case PushFrame::Kind::text:
    case PushFrame::Kind::binary:
      // The setting stays on the stream, so it is chosen anew for each message.
      socket.text(frame.kind == PushFrame::Kind::text);
      co_await socket.async_write(asio::buffer(frame.data), kAwaitTuple);
      break;
  }
}

}  // namespace

// The frames a test sends to one connection, taken by that connection's writer once it holds.
struct PushServer::Live {
  Channel<PushFrame> outbox{kOutboxRoom};
  bool open = true;  // under the server's mutex
};

// Port 0 lets the system pick a free one, which origin() reports. The acceptor already listens
// when its constructor returns, so a client may connect before the thread has come to its first
// accept.
PushServer::PushServer(const devserver::KeyedCertificate& certificate, std::vector<PushPlan> plans)
    : tls_(asio::ssl::context::tls_server),
      acceptor_(context_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
      plans_(std::move(plans)) {
  tls_.use_certificate_chain(asio::buffer(certificate.certificate_pem));
  tls_.use_private_key(asio::buffer(certificate.key_pem), asio::ssl::context::pem);
  asio::co_spawn(
      context_,
      [this]() -> asio::awaitable<void> {
        for (std::size_t index = 0;; ++index) {
          auto [failure, socket] = co_await acceptor_.async_accept(kAwaitTuple);
          if (failure) co_return;
          // serve() adds its records before it returns, so they are in place in index order before
          // the next connection is taken.
          serve(std::move(socket), index);
        }
      },
      asio::detached);
  // Started last, when certificate and key are loaded and the accept loop is queued.
  thread_ = std::thread([this] { context_.run(); });
}

PushServer::~PushServer() {
  // Stops the loop without waiting for connections to finish; the join then makes sure that no
  // coroutine still runs on members about to be destroyed.
  asio::post(context_, [this] { context_.stop(); });
  thread_.join();
}

std::string PushServer::origin() const {
  return fmt::format("https://127.0.0.1:{}", acceptor_.local_endpoint().port());
}

std::vector<PushConnection> PushServer::connections() const {
  const std::lock_guard lock(mutex_);
  return connections_;
}

// False for an index not accepted yet and after the read loop of a held connection has ended.
// Frames sent before the upgrade wait in the outbox until the writer starts.
bool PushServer::send(std::size_t index, PushFrame frame) {
  const std::lock_guard lock(mutex_);
  if (index >= live_.size() || !live_[index]->open) return false;
  return live_[index]->outbox.sender.try_send(std::move(frame)) == TrySendOutcome::Queued;
}

void PushServer::serve(asio::ip::tcp::socket socket, std::size_t index) {
  // Connections beyond the last plan repeat it: with 2 plans, index 5 takes plan 1. At least one
  // plan is needed.
  const PushPlan plan = plans_.at(std::min(index, plans_.size() - 1));
  auto live = std::make_shared<Live>();
  {
    const std::lock_guard lock(mutex_);
    // Both lists grow under one lock, so an index always means the same connection in each.
    connections_.push_back({std::chrono::steady_clock::now(), {}, {}, {}, {}, 0, {}, false});
    live_.push_back(live);
  }
  asio::co_spawn(
      context_,
      [this, plan, index, live,
       tls = Tls(std::move(socket), tls_)]() mutable -> asio::awaitable<void> {
        // Looks the record up by index each time, because a later connection may make the vector
        // move its elements and a kept reference would dangle.
        const auto record = [&](auto change) {
          const std::lock_guard lock(mutex_);
          change(connections_[index]);
        };
        const auto ended = [&] {
          record([](PushConnection& c) { c.ended = std::chrono::steady_clock::now(); });
        };
        auto [handshake] =
            co_await tls.async_handshake(asio::ssl::stream_base::server, kAwaitTuple);
        if (handshake) co_return ended();
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        auto [read, bytes] = co_await http::async_read(tls, buffer, request, kAwaitTuple);
        if (read) co_return ended();
        record([&](PushConnection& c) {
          c.target = std::string(request.target());
          c.authorization = std::string(request[http::field::authorization]);
        });
        // Goes on reading without answering, so that the client's giving up is noticed and its
        // time recorded.
        if (plan.stall_upgrade) {
          std::array<char, 256> discarded{};
          for (;;) {
            auto [failure, size] =
                co_await tls.async_read_some(asio::buffer(discarded), kAwaitTuple);
            if (failure) co_return ended();
          }
        }
        // A status of 0 stands for "do not refuse". The 11 is HTTP version 1.1.
        if (plan.refuse_status != 0) {
          http::response<http::string_body> refusal(http::status(plan.refuse_status), 11);
          refusal.keep_alive(false);
          refusal.prepare_payload();
          co_await http::async_write(tls, refusal, kAwaitTuple);
          co_await tls.async_shutdown(kAwaitTuple);
          co_return ended();
        }
        // Shared because the writer coroutine below may still hold the socket when this one has
        // ended.
        auto socket = std::make_shared<WebSocket>(std::move(tls));
        // Beast calls this from within its reads and answers pings by itself; here they are only
        // noted. Close frames are left to the read loop.
        socket->control_callback([&](websocket::frame_type kind, beast::string_view payload) {
          if (kind == websocket::frame_type::pong) {
            record([&](PushConnection& c) { c.pongs.emplace_back(payload); });
          } else if (kind == websocket::frame_type::ping) {
            record([](PushConnection& c) { ++c.pings; });
          }
        });
        // The request was read by hand to record its target and authorization, so it is passed in
        // and not read again.
        auto [accepted] = co_await socket->async_accept(request, kAwaitTuple);
        if (accepted) co_return ended();
        record([](PushConnection& c) { c.upgraded = true; });
        // Finished before the writer starts, so planned frames come ahead of those from send() and
        // two writes never overlap, which Beast forbids.
        for (const PushFrame& frame : plan.frames) co_await write_frame(*socket, frame);
        if (plan.end == PushPlan::End::close) {
          co_await socket->async_close(websocket::close_code::normal, kAwaitTuple);
        } else if (plan.end == PushPlan::End::drop) {
          // Closes the TCP socket with neither a close frame nor a TLS shutdown, so the client
          // sees the connection break off.
          beast::get_lowest_layer(*socket).close();
        } else if (plan.end == PushPlan::End::silent) {
          // Nothing is read, so no ping is answered, until the server itself ends.
          asio::steady_timer never(socket->get_executor(), std::chrono::hours(1));
          co_await never.async_wait(kAwaitTuple);
        } else {
          // A coroutine of its own, so frames can go out while the loop below waits for input.
          // Socket and outbox are passed as parameters, which live in the coroutine's frame;
          // captures would die with the temporary lambda.
          asio::co_spawn(
              socket->get_executor(),
              [](std::shared_ptr<WebSocket> socket,
                 std::shared_ptr<Live> live) -> asio::awaitable<void> {
                while (std::optional<PushFrame> frame = co_await live->outbox.receiver.receive()) {
                  co_await write_frame(*socket, *frame);
                }
              }(socket, live),
              asio::detached);
          beast::flat_buffer incoming;
          while (true) {
            auto [failure, size] = co_await socket->async_read(incoming, kAwaitTuple);
            // A proper close by the client is recorded as a received close frame; other failures
            // just end the loop.
            if (failure == websocket::error::closed) {
              record([](PushConnection& c) { c.received.push_back({PushFrame::Kind::close, {}}); });
            }
            if (failure) break;
            PushFrame frame{socket->got_text() ? PushFrame::Kind::text : PushFrame::Kind::binary,
                            beast::buffers_to_string(incoming.data())};
            record([&](PushConnection& c) { c.received.push_back(std::move(frame)); });
            // Empties the buffer, or the next message would be appended to this one.
            incoming.consume(size);
          }
          // The writer ends once the outbox is closed and drained.
          const std::lock_guard lock(mutex_);
          // Flag and sender change under the mutex that send() holds, so no frame is offered to a
          // sender that is gone.
          live->open = false;
          live->outbox.sender.reset();
        }
        // Takes the mutex itself, so the guard above has to end with its block first.
        ended();
      },
      asio::detached);
}

}  // namespace zb::test
