#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "endpoint.hpp"
#include "zb/base/error.hpp"

namespace zb::net::detail {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// The client side of TLS: TLS 1.2 or later, the peer always verified against OpenSSL's default
// trust paths (the system store, or SSL_CERT_FILE / SSL_CERT_DIR when set).
struct TlsClientContext {
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_client};
};

Result<std::shared_ptr<TlsClientContext>> make_tls_client_context();

// Ends every pending operation of a connection: the resolution and whatever waits on the
// socket. Deadlines call it.
void abort_connection(boost::asio::ip::tcp::resolver& resolver, TlsStream& stream);

// Resolves the endpoint's host, connects and runs the TLS handshake. A host name is sent as SNI
// and must match the certificate; an IP literal is sent without SNI and must match one of the
// certificate's IP addresses. The connect time-out bounds all three steps; a caller's own
// deadline may abort the connection meanwhile, which ends the attempt with an error.
boost::asio::awaitable<Status> connect_tls(
    boost::asio::ip::tcp::resolver& resolver, TlsStream& stream, const Endpoint& endpoint,
    std::optional<std::chrono::milliseconds> connect_timeout);

}  // namespace zb::net::detail
