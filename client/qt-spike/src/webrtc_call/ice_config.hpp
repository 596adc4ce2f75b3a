#pragma once

// The ICE servers of one call: fetched from the server for that call alone, never cached, and
// turned into the peer connection's configuration.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "peer/webrtc_api.hpp"
#include "zb/base/error.hpp"
#include "zb/wire/records/voice_and_call.hpp"

namespace zb::call {

inline constexpr std::string_view kIceConfigPath = "/v1/calls/ice-config";
inline constexpr std::chrono::seconds kIceConfigConnectTimeout{5};
inline constexpr std::chrono::seconds kIceConfigTotalTimeout{10};
inline constexpr std::uint64_t kIceConfigBodyLimit = 64 * 1024;
inline constexpr std::string_view kNoIceServers = "Сервер не вернул STUN/TURN";

// GET `origin` + "/v1/calls/ice-config" with the bearer token, on a client of its own (5 s to
// connect, 10 s for the whole exchange, no redirect). Every failure is one phrase: "ICE config: "
// followed by the client's text, the status text of a 4xx or 5xx reply, or the reader's text of
// a body that is no configuration. An empty server list fails with kNoIceServers.
boost::asio::awaitable<Result<wire::IceConfigResponse>> fetch_ice_config(
    std::string_view origin, std::string_view access_token);

// The servers in their order with their URLs unchanged and an absent user name or credential
// as empty text; `ttl_seconds` plays no part.
webrtc::RtcConfiguration peer_configuration(const wire::IceConfigResponse& config,
                                            webrtc::IceTransportPolicy policy);

}  // namespace zb::call
