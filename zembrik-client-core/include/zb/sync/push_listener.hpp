#pragma once

// The push listener: one WebSocket to the server for as long as the sync thread lives. Every
// successful connection and every text message the server sends on it wake the pass loop; a
// message's content is never read.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "zb/sync/sync_wakeup.hpp"

namespace zb::sync {

inline constexpr std::chrono::milliseconds kPushRetryDelay{2000};
// The listener bounds connecting and the opening handshake, so that a server that accepts the
// connection and then says nothing does not hold it forever.
inline constexpr std::chrono::milliseconds kPushConnectTimeout{30000};
inline constexpr std::uint64_t kPushMessageLimit = 64 * 1024;
// A half-open connection would silently stop the wake-ups: after 30 seconds without a frame
// from the server the listener pings, and without any frame (a pong included) within 60
// seconds it closes the connection and opens a new one.
inline constexpr std::chrono::milliseconds kPushLivenessTimeout{60000};

// The origin with every "https://" replaced by "wss://", then "/v2/ws".
std::string push_socket_url(std::string_view origin);

// Connects, signals `wakeup` once the connection is open (what waited while the socket was
// down goes out at once) and for every text message on it, and starts again 2 seconds after
// any failure, close or missed liveness check, for ever. Ends by itself only when "Bearer " +
// token is not a valid header value; otherwise it ends when its run time is shut down.
// Silent: no log, no post.
boost::asio::awaitable<void> run_push_socket(
    std::string origin, std::string access_token, std::shared_ptr<SyncWakeup> wakeup,
    Sleeper sleeper, std::chrono::milliseconds liveness_timeout = kPushLivenessTimeout);

}  // namespace zb::sync
