#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "tls_connect.hpp"

namespace zb::net::detail {

// A TLS connection that carried a whole exchange and may carry the next one.
struct IdleConnection {
  IdleConnection(const boost::asio::any_io_executor& executor, boost::asio::ssl::context& tls)
      : stream(executor, tls) {}

  TlsStream stream;
  std::chrono::steady_clock::time_point idle_since;
};

// Where an idle connection may be used again: the same HTTP client (its settings and trust) and
// the same origin (the host its certificate was checked for).
struct PoolKey {
  std::uint64_t client_id = 0;
  std::string origin;

  friend bool operator==(const PoolKey&, const PoolKey&) = default;
};

// The idle connections of the run time that drives `executor`, kept with that run time so that
// none outlives the context its socket belongs to. Taking one checks that it is still open and
// silent (a server that closed it, or sent anything unasked, makes it unusable) and younger than
// the idle limit; anything else is dropped. Giving one back keeps at most a few per key.
std::unique_ptr<IdleConnection> take_idle_connection(const boost::asio::any_io_executor& executor,
                                                     const PoolKey& key);
void keep_idle_connection(const boost::asio::any_io_executor& executor, PoolKey key,
                          std::unique_ptr<IdleConnection> connection);

// How long an idle connection is kept, below the idle time-outs servers commonly apply, and how
// many are kept per key: one client serves one request at a time.
inline constexpr auto kConnectionIdleLimit = std::chrono::seconds(15);
inline constexpr std::size_t kIdleConnectionsPerKey = 2;

}  // namespace zb::net::detail
