#include "loopback_server.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>

namespace zb::delivery::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

asio::ip::tcp::acceptor listening(asio::io_context& context, std::uint16_t port) {
  asio::ip::tcp::acceptor acceptor(context);
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  acceptor.open(endpoint.protocol());
  // Has to be set before bind; it lets a new server take a port whose earlier connections are
  // still winding down.
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  return acceptor;
}

}  // namespace

LoopbackServer::LoopbackServer(const devserver::KeyedCertificate& certificate, Handler handler,
                               std::uint16_t port)
    : tls_(asio::ssl::context::tls_server),
      acceptor_(listening(context_, port)),
      handler_(std::move(handler)) {
  port_ = acceptor_.local_endpoint().port();
  tls_.use_certificate_chain(asio::buffer(certificate.certificate_pem));
  tls_.use_private_key(asio::buffer(certificate.key_pem), asio::ssl::context::pem);
  // The accept loop is queued before the thread starts, because run() returns at once when the
  // context has no work.
  asio::co_spawn(
      context_,
      [this]() -> asio::awaitable<void> {
        while (true) {
          auto [failure, socket] = co_await acceptor_.async_accept(kAwaitTuple);
          if (failure) co_return;
          serve(std::move(socket));
        }
      },
      asio::detached);
  thread_ = std::thread([this] { context_.run(); });
}

LoopbackServer::~LoopbackServer() {
  // Stopping the context ends run() even while an accept or a read is pending, so join does not
  // wait for an idle client.
  asio::post(context_, [this] { context_.stop(); });
  thread_.join();
}

std::string LoopbackServer::origin() const {
  return fmt::format("https://127.0.0.1:{}", port_);
}

std::vector<ReceivedRequest> LoopbackServer::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackServer::set_handler(Handler handler) {
  const std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void LoopbackServer::set_reply_observer(Observer observer) {
  const std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

void LoopbackServer::serve(asio::ip::tcp::socket socket) {
  // co_spawn keeps the lambda alive until its coroutine ends, so the captured stream outlives this
  // call.
  asio::co_spawn(
      context_,
      [this, stream = asio::ssl::stream<asio::ip::tcp::socket>(
                 std::move(socket), tls_)]() mutable -> asio::awaitable<void> {
        auto [handshake_failure] =
            co_await stream.async_handshake(asio::ssl::stream_base::server, kAwaitTuple);
        if (handshake_failure) co_return;
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        auto [read_failure, read] = co_await http::async_read(stream, buffer, request, kAwaitTuple);
        if (read_failure) co_return;

        ReceivedRequest received{std::string(request.method_string()),
                                 std::string(request.target()), {}, request.body()};
        for (const auto& field : request) {
          // A header that comes twice keeps its last value.
          received.headers[lower(field.name_string())] = std::string(field.value());
        }
        Reply reply;
        {
          // The handler and the observer run with the mutex held, so neither may call requests()
          // or a setter of this server. The request is recorded before the reply goes out, so a
          // client that has its answer finds it in requests().
          const std::lock_guard lock(mutex_);
          requests_.push_back(received);
          reply = handler_(received);
          if (observer_) observer_(received, reply);
        }
        http::response<http::string_body> response(http::status(reply.status), 11);
        if (!reply.body.empty()) response.set(http::field::content_type, "application/json");
        response.body() = std::move(reply.body);
        // Sets Content-Length from the body, so it has to follow the assignment above.
        response.prepare_payload();
        response.keep_alive(false);
        co_await http::async_write(stream, response, kAwaitTuple);
        co_await stream.async_shutdown(kAwaitTuple);
      },
      asio::detached);
}

}  // namespace zb::delivery::testing
