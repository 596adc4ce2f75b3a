#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server_state.hpp"

namespace zb::devserver {

// Serves one accepted TCP connection: TLS, then HTTP requests until the client or a fault ends
// the connection, or a WebSocket once a request upgrades.
boost::asio::awaitable<void> serve_connection(ServerState& state,
                                              boost::asio::ip::tcp::socket socket);

}  // namespace zb::devserver
