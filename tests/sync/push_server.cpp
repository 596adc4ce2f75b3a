/*
 * Runs a TLS WebSocket server on a loopback port, where each accepted connection plays one
 * scripted plan and leaves a record of what the client sent. The constructor queues the accept
 * loop before it starts the one thread that runs the I/O context. The loop numbers the
 * connections, and that number picks the plan and the record. A connection's coroutine then goes
 * through TLS handshake, HTTP request, refusal or upgrade, frames and the planned end. The records
 * are shared with the test's thread under a mutex.
 */
#include "push_server.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace zb::sync::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Tls = asio::ssl::stream<asio::ip::tcp::socket>;
// Failures come back as the first tuple element instead of being thrown, so a client that goes
// away midway leads to an ordinary check.
constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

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
          serve(std::move(socket), index);
        }
      },
      asio::detached);
  // Started last: run() returns as soon as it has no work, and the accept loop queued above gives
  // it some.
  thread_ = std::thread([this] { context_.run(); });
}

PushServer::~PushServer() {
  asio::post(context_, [this] { context_.stop(); });
  // The join comes before any member is destroyed, because the coroutines use the mutex and the
  // records on that thread.
  thread_.join();
}

std::string PushServer::origin() const {
  return fmt::format("https://127.0.0.1:{}", acceptor_.local_endpoint().port());
}

std::vector<PushConnection> PushServer::connections() const {
  const std::lock_guard lock(mutex_);
  return connections_;
}

void PushServer::serve(asio::ip::tcp::socket socket, std::size_t index) {
  // The last plan repeats: with two plans, connection 2 gets min(2, 1) = 1. The list needs at
  // least one plan.
  const PushPlan plan = plans_.at(std::min(index, plans_.size() - 1));
  {
    const std::lock_guard lock(mutex_);
    // Added before the coroutine starts and once for each index, so a record's position equals its
    // connection's index.
    connections_.push_back({std::chrono::steady_clock::now(), {}, {}, {}, {}});
  }
  asio::co_spawn(
      context_,
      [this, plan, index, tls = Tls(std::move(socket), tls_)]() mutable -> asio::awaitable<void> {
        // The record is looked up by index each time, since a later connection's push_back may
        // move the vector's elements and leave a kept reference dangling.
        const auto record = [&](auto change) {
          const std::lock_guard lock(mutex_);
          change(connections_[index]);
        };
        const auto ended = [&] {
          record([](PushConnection& c) { c.ended = std::chrono::steady_clock::now(); });
        };
        auto [handshake] = co_await tls.async_handshake(asio::ssl::stream_base::server, kAwaitTuple);
        if (handshake) co_return ended();
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        auto [read, bytes] = co_await http::async_read(tls, buffer, request, kAwaitTuple);
        if (read) co_return ended();
        record([&](PushConnection& c) {
          c.target = std::string(request.target());
          c.authorization = std::string(request[http::field::authorization]);
        });
        if (plan.refuse_status != 0) {
          http::response<http::string_body> refusal(http::status(plan.refuse_status), 11);
          refusal.keep_alive(false);
          // Sets Content-Length for the empty body, so the client can tell where the response
          // ends.
          refusal.prepare_payload();
          co_await http::async_write(tls, refusal, kAwaitTuple);
          co_await tls.async_shutdown(kAwaitTuple);
          co_return ended();
        }
        websocket::stream<Tls> socket(std::move(tls));
        // Beast calls this only while a read is in progress, so a plan that does not read counts
        // no pings.
        socket.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
          if (kind == websocket::frame_type::pong) {
            record([&](PushConnection& c) { c.pongs.emplace_back(payload); });
          } else if (kind == websocket::frame_type::ping) {
            record([](PushConnection& c) { ++c.pings; });
          }
        });
        auto [accepted] = co_await socket.async_accept(request, kAwaitTuple);
        if (accepted) co_return ended();
        for (const PushFrame& frame : plan.frames) {
          if (frame.kind == PushFrame::Kind::ping) {
            co_await socket.async_ping(websocket::ping_data(frame.data), kAwaitTuple);
            continue;
          }
          socket.text(frame.kind == PushFrame::Kind::text);
          co_await socket.async_write(asio::buffer(frame.data), kAwaitTuple);
        }
        if (plan.end == PushPlan::End::close) {
          co_await socket.async_close(websocket::close_code::normal, kAwaitTuple);
        } else if (plan.end == PushPlan::End::drop) {
          // Closes the TCP socket beneath TLS, so the client sees neither a WebSocket close frame
          // nor a TLS shutdown.
          beast::get_lowest_layer(socket).close();
        } else if (plan.end == PushPlan::End::silent) {
          // Nothing is read, so no ping is answered, until the server itself ends.
          asio::steady_timer never(socket.get_executor(), std::chrono::hours(1));
          co_await never.async_wait(kAwaitTuple);
        } else {
          beast::flat_buffer incoming;
          // Reading is what answers pings and notices the client leaving; received messages are
          // discarded.
          while (true) {
            auto [failure, size] = co_await socket.async_read(incoming, kAwaitTuple);
            if (failure) break;
            incoming.consume(size);
          }
        }
        ended();
      },
      asio::detached);
}

}  // namespace zb::sync::testing
