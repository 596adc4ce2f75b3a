#include "tls_connect.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "deadline.hpp"
#include "http_failure_code.hpp"

namespace zb::net::detail {
namespace {

namespace asio = boost::asio;
constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

// Worker threads are never joined: the process ends while a sync pass or a delivery task may
// still be building a TLS context or in a handshake. OpenSSL's own exit handler would free its
// locks and tables under such a thread, which then crashes the ending process; without the
// handler the system takes back OpenSSL's memory with the rest. This runs before `main`, so
// before any first use of OpenSSL, which is when the handler would be registered.
[[maybe_unused]] const bool kOpenSslKeptUntilTheProcessEnds =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Asks OpenSSL to check the server's name, or its IP address for an IP literal, as part of the
// certificate chain's verification. Only names get SNI: RFC 6066 forbids literal addresses.
Status require_server_identity(TlsStream& stream, const Endpoint& endpoint) {
  SSL* ssl = stream.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (endpoint.host_is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, endpoint.host.c_str()) != 1) {
      return fail("cannot require the server's IP address");
    }
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, endpoint.host.c_str(), endpoint.host.size()) != 1 ||
        SSL_set_tlsext_host_name(ssl, endpoint.host.c_str()) != 1) {
      return fail("cannot require the server's host name");
    }
  }
  stream.set_verify_mode(asio::ssl::verify_peer);
  return {};
}

Error handshake_error(TlsStream& stream, const boost::system::error_code& ec) {
  const long verdict = SSL_get_verify_result(stream.native_handle());
  if (verdict != X509_V_OK) {
    return Error(fmt::format("{}: {}", ec.message(), X509_verify_cert_error_string(verdict)));
  }
  return Error(ec.message());
}

}  // namespace

Result<std::shared_ptr<TlsClientContext>> make_tls_client_context() {
  auto tls = std::make_shared<TlsClientContext>();
  SSL_CTX* native = tls->context.native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    return std::unexpected(Error("cannot require TLS 1.2").wrap("build TLS client"));
  }
  tls->context.set_options(asio::ssl::context::default_workarounds |
                           asio::ssl::context::no_compression);
  boost::system::error_code ec;
  tls->context.set_default_verify_paths(ec);
  if (ec)
    return std::unexpected(Error(ec.message()).wrap("load the system's trusted certificates"));
  tls->context.set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) return std::unexpected(Error(ec.message()).wrap("build TLS client"));
  return tls;
}

void abort_connection(asio::ip::tcp::resolver& resolver, TlsStream& stream) {
  resolver.cancel();
  boost::system::error_code ignored;
  stream.lowest_layer().close(ignored);
}

asio::awaitable<Status> connect_tls(asio::ip::tcp::resolver& resolver, TlsStream& stream,
                                    const Endpoint& endpoint,
                                    std::optional<std::chrono::milliseconds> connect_timeout) {
  const auto failed_connecting = [&](Error error, HttpFailure kind) {
    return std::unexpected(
        with_failure(std::move(error), kind).wrap(fmt::format("connect to {}", endpoint.origin)));
  };
  // The executor is fetched on its own: g++ 12 can destroy a capturing lambda twice when it is
  // built in the same expression as a co_await.
  const auto executor = co_await asio::this_coro::executor;
  const Deadline deadline(executor, connect_timeout, [&] { abort_connection(resolver, stream); });
  const auto timed_out = [&] {
    return Error(fmt::format("no connection within {}", describe_duration(*connect_timeout)));
  };

  const std::string port = std::to_string(endpoint.port);
  auto [resolve_error, addresses] =
      co_await resolver.async_resolve(endpoint.host, port, kAwaitTuple);
  if (deadline.expired()) co_return failed_connecting(timed_out(), HttpFailure::timeout);
  if (resolve_error)
    co_return failed_connecting(Error(resolve_error.message()).wrap("resolve host"),
                                HttpFailure::connect);

  auto [connect_error, peer] =
      co_await asio::async_connect(stream.lowest_layer(), addresses, kAwaitTuple);
  if (deadline.expired()) co_return failed_connecting(timed_out(), HttpFailure::timeout);
  if (connect_error) {
    co_return failed_connecting(Error(connect_error.message()), HttpFailure::connect);
  }
  // A request's TLS records go out as they are written, not held back until the server has
  // acknowledged the ones before (a delayed acknowledgement costs up to 40 ms each time).
  boost::system::error_code ignored;
  stream.lowest_layer().set_option(asio::ip::tcp::no_delay(true), ignored);

  if (auto identity = require_server_identity(stream, endpoint); !identity) {
    co_return failed_connecting(std::move(identity.error()), HttpFailure::tls);
  }
  auto [handshake_failure] =
      co_await stream.async_handshake(asio::ssl::stream_base::client, kAwaitTuple);
  if (deadline.expired()) co_return failed_connecting(timed_out(), HttpFailure::timeout);
  if (handshake_failure) {
    co_return failed_connecting(handshake_error(stream, handshake_failure).wrap("TLS handshake"),
                                HttpFailure::tls);
  }
  co_return Status{};
}

}  // namespace zb::net::detail
