#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"
#include "zb/net/http.hpp"
#include "zb/wire/value.hpp"

namespace zb::net {

// One total time-out each, from connecting to the last byte of the body.
inline constexpr HttpClientSettings kHealthProbeSettings{std::nullopt, std::chrono::seconds(8)};
inline constexpr HttpClientSettings kPresenceQuerySettings{std::nullopt, std::chrono::seconds(5)};
// A healthy server answers "ok"; a presence answer is a small object.
inline constexpr std::uint64_t kHealthBodyLimit = 4 * 1024;
inline constexpr std::uint64_t kPresenceBodyLimit = 64 * 1024;

// GET origin + "/health" without a bearer token. Reachable only for a 2xx status whose body
// is exactly "ok"; another status or body is not reachable. A request that gets no complete
// response is an error.
boost::asio::awaitable<Result<bool>> probe_server_health(std::string origin);

// GET origin + "/v2/devices/" + the device's lower-case hyphenated id + "/presence" with the
// bearer token. The body of a 2xx answer as one JSON value of any type, unchanged; another
// status is the error "HTTP " and the status; no response or a body that is not one JSON value
// is an error.
boost::asio::awaitable<Result<wire::Value>> fetch_peer_presence(std::string origin,
                                                                std::string access_token,
                                                                Uuid device_id);

}  // namespace zb::net
