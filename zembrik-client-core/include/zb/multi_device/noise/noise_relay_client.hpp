#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"
#include "zb/device_trust/bytes.hpp"
#include "zb/device_trust/secure_bytes.hpp"
#include "zb/multi_device/api/multi_device_client.hpp"
#include "zb/multi_device/manual_link_code.hpp"
#include "zb/multi_device/noise/noise_relay.hpp"
#include "zb/net/http.hpp"

// The requests of the server's link relay: one send and one poll, each one HTTP request whose
// reply passes check_relay_response. The issuer authenticates with its session's bearer token,
// the target with the link code's capability ("x-link-capability", a secret header).

namespace zb::multi_device {

// The credential header that a role sends.
struct RelayCredential {
  std::optional<device_trust::Secret32> capability;  // the target's
  std::optional<std::string> bearer_token;           // the issuer's
};

// The binding every reply must repeat, and the reader's clock.
struct RelayExpectation {
  device_trust::Digest32 capability_hash{};
  device_trust::Digest32 origin_hash{};
  std::int64_t now_ms = 0;
};

// POST {origin}/v2/device-links/{link id}/noise with the NoiseRelayFrame as its body; nothing
// is built for a number outside 1..=12 or a frame outside 1..=65,536 bytes.
Result<net::HttpRequest> relay_send_request(std::string_view origin, const Uuid& link_id,
                                            RelayRole sender, std::uint16_t frame_sequence,
                                            std::span<const std::uint8_t> frame,
                                            const RelayCredential& credential);
// GET {origin}/v2/device-links/{link id}/noise?receiver_role=..&after_sequence=..
net::HttpRequest relay_poll_request(std::string_view origin, const Uuid& link_id,
                                    RelayRole receiver, std::uint16_t after_sequence,
                                    const RelayCredential& credential);

// The three relay operations, which differ in their error texts.
enum class RelayOperation { send, issuer_poll, target_poll };

// The outcome of one relay request: the request's failure, a status from 400 through 599, an
// unreadable body, or the checked reply as `reader` after `after_sequence`.
Result<RelayPeerFrames> read_relay_reply(RelayOperation operation,
                                         Result<net::HttpResponse> response, RelayRole reader,
                                         std::uint16_t after_sequence,
                                         const RelayExpectation& expectation);

boost::asio::awaitable<Result<RelayPeerFrames>> send_noise_relay_frame(
    std::shared_ptr<const net::HttpClient> client, std::string origin, Uuid link_id,
    RelayRole sender, std::uint16_t frame_sequence, std::vector<std::uint8_t> frame,
    RelayCredential credential, RelayExpectation expectation);

// The issuer's poll, with its session's client, origin and bearer token.
boost::asio::awaitable<Result<RelayPeerFrames>> poll_issuer_relay(
    std::shared_ptr<const net::HttpClient> client, std::string origin, std::string bearer_token,
    Uuid link_id, std::uint16_t after_sequence, device_trust::Digest32 capability_hash,
    device_trust::Digest32 origin_hash, std::int64_t now_ms);

// The target's send and poll: the binding comes from the code, and each call builds its own
// client with `settings`, the multi-device time-outs unless a caller needs others.
boost::asio::awaitable<Result<RelayPeerFrames>> send_target_relay_frame(
    ManualLinkCode link_code, std::uint16_t frame_sequence, std::vector<std::uint8_t> frame,
    std::int64_t now_ms, net::HttpClientSettings settings = kMultiDeviceClientSettings);
boost::asio::awaitable<Result<RelayPeerFrames>> poll_target_relay(
    ManualLinkCode link_code, std::uint16_t after_sequence, std::int64_t now_ms,
    net::HttpClientSettings settings = kMultiDeviceClientSettings);

}  // namespace zb::multi_device
