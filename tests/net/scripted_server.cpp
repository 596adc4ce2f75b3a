/*
 * Runs a loopback listener on a thread of its own and answers clients with fixed bytes, whatever
 * they ask. The constructor sets up the port, TLS and accept loop before starting the thread; each
 * accepted socket then goes to `serve`, which either parks it or runs its own coroutine on the
 * same context. The recorded requests, bodies and server names pass from that thread to the test's
 * thread under `mutex_`, while the connection count is atomic.
 */
#include "net/scripted_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/completion_condition.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <charconv>
#include <memory>

namespace zb::test {
namespace {

namespace asio = boost::asio;
// Completes with the error code as the first tuple element instead of throwing, so a client that
// hangs up simply ends its coroutine.
constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

// The Content-Length of a request's header block; 0 without one or with a malformed one.
std::size_t content_length(std::string header) {
  std::transform(header.begin(), header.end(), header.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The leading line break ties the match to the start of a header line, so a field whose name
  // merely ends in "content-length" does not match.
  constexpr std::string_view kField = "\r\ncontent-length:";
  const std::size_t at = header.find(kField);
  if (at == std::string::npos) return 0;
  const char* begin = header.data() + at + kField.size();
  while (*begin == ' ') ++begin;
  // `from_chars` leaves this 0 when no number follows or the number overflows.
  std::size_t length = 0;
  std::from_chars(begin, header.data() + header.size(), length);
  return length;
}

}  // namespace

// Port 0 lets the system pick a free port, which is read back for `port()`. The thread starts last
// because its handlers use the members prepared here.
ScriptedServer::ScriptedServer(Script script)
    : script_(std::move(script)),
      acceptor_(context_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
  port_ = acceptor_.local_endpoint().port();
  if (script_.certificate) {
    tls_.emplace(asio::ssl::context::tls_server);
    tls_->use_certificate_chain(asio::buffer(script_.certificate->certificate_pem));
    tls_->use_private_key(asio::buffer(script_.certificate->key_pem), asio::ssl::context::pem);
  }
  asio::co_spawn(
      context_,
      [this]() -> asio::awaitable<void> {
        while (true) {
          auto [failure, socket] = co_await acceptor_.async_accept(kAwaitTuple);
          if (failure) co_return;
          ++connections_;
          serve(std::move(socket));
        }
      },
      asio::detached);
  thread_ = std::thread([this] { context_.run(); });
}

// The pending accept would keep `run()` going, so the context is stopped explicitly. The join
// comes before the members that the thread uses are destroyed.
ScriptedServer::~ScriptedServer() {
  asio::post(context_, [this] { context_.stop(); });
  thread_.join();
}

std::string ScriptedServer::url(std::string_view host, std::string_view path) const {
  return fmt::format("https://{}:{}{}", host, port_, path);
}

std::vector<std::string> ScriptedServer::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> ScriptedServer::bodies() const {
  const std::lock_guard lock(mutex_);
  return bodies_;
}

std::vector<std::string> ScriptedServer::server_names() const {
  const std::lock_guard lock(mutex_);
  return server_names_;
}

void ScriptedServer::serve(asio::ip::tcp::socket socket) {
  if (!tls_) {
    silent_.push_back(std::move(socket));  // open and silent until the server goes
    return;
  }
  // The coroutine's lambda owns the stream, so the connection closes when the coroutine ends.
  asio::co_spawn(
      context_,
      [this, stream = asio::ssl::stream<asio::ip::tcp::socket>(
                 std::move(socket), *tls_)]() mutable -> asio::awaitable<void> {
        auto [handshake_failure] =
            co_await stream.async_handshake(asio::ssl::stream_base::server, kAwaitTuple);
        if (handshake_failure) co_return;
        {
          const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
          const std::lock_guard lock(mutex_);
          server_names_.emplace_back(name ? name : "");
        }
        for (int answered = 0; answered < script_.answers_per_connection; ++answered) {
          std::string received;
          auto [read_failure, header_size] = co_await asio::async_read_until(
              stream, asio::dynamic_buffer(received), "\r\n\r\n", kAwaitTuple);
          if (read_failure) co_return;
          const std::size_t body_size = content_length(received.substr(0, header_size));
          // The header read may already have taken in part of the body. With a 100-byte header, a
          // 30-byte body and 110 bytes received, 20 more are read.
          if (received.size() < header_size + body_size) {
            auto [body_failure, body_read] = co_await asio::async_read(
                stream, asio::dynamic_buffer(received),
                asio::transfer_exactly(header_size + body_size - received.size()), kAwaitTuple);
            if (body_failure) co_return;
          }
          {
            // Recorded before the reply is written, so a client that has its answer can already
            // find its request here. One lock for both keeps their indices matching.
            const std::lock_guard lock(mutex_);
            requests_.push_back(received.substr(0, header_size));
            bodies_.push_back(received.substr(header_size, body_size));
          }
          auto [write_failure, written] =
              co_await asio::async_write(stream, asio::buffer(script_.response), kAwaitTuple);
          if (write_failure) co_return;
        }
        if (!script_.stall_after_response) co_return;
        // Nothing is done with this byte; the read only holds the coroutine, and with it the
        // connection, until the client sends something or disconnects.
        char byte = 0;
        co_await stream.async_read_some(asio::buffer(&byte, 1), kAwaitTuple);
      },
      asio::detached);
}

}  // namespace zb::test
