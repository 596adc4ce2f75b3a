#pragma once

// The trusted device's side of the link relay, on its multi-device client: the client's
// origin, HTTP client and bearer credential; the binding is that of the link it created.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <vector>

#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"
#include "zb/device_trust/bytes.hpp"
#include "zb/multi_device/api/multi_device_client.hpp"
#include "zb/multi_device/noise/noise_relay.hpp"

namespace zb::multi_device {

// Posts the issuer's frame `frame_sequence` (1..=12, 1 to 65,536 bytes) of the link.
boost::asio::awaitable<Result<RelayPeerFrames>> send_issuer_relay_frame(
    const MultiDeviceClient& client, const Uuid& link_id, std::uint16_t frame_sequence,
    std::vector<std::uint8_t> frame, const device_trust::Digest32& capability_hash,
    const device_trust::Digest32& origin_hash, std::int64_t now_ms);

// Asks for the target's frames after `after_sequence`.
boost::asio::awaitable<Result<RelayPeerFrames>> poll_issuer_relay(
    const MultiDeviceClient& client, const Uuid& link_id, std::uint16_t after_sequence,
    const device_trust::Digest32& capability_hash, const device_trust::Digest32& origin_hash,
    std::int64_t now_ms);

}  // namespace zb::multi_device
