/*
 * Gives the issuer side of a device link its relay calls by filling in the HTTP client, origin and
 * credential from a MultiDeviceClient. Both are coroutines with reference parameters, so the
 * client, ids and hashes must stay alive until the await finishes.
 */
#include "zb/multi_device/api/issuer_relay.hpp"

#include "zb/multi_device/noise/noise_relay_client.hpp"

namespace zb::multi_device {

boost::asio::awaitable<Result<RelayPeerFrames>> send_issuer_relay_frame(
    const MultiDeviceClient& client, const Uuid& link_id, std::uint16_t frame_sequence,
    std::vector<std::uint8_t> frame, const device_trust::Digest32& capability_hash,
    const device_trust::Digest32& origin_hash, std::int64_t now_ms) {
  // Named first: g++ 12 mishandles braced temporaries in the arguments of a co_await.
  RelayCredential credential{std::nullopt, client.credential};
  // The hashes and the time are what the peer's frames are checked against, so they travel
  // together.
  const RelayExpectation expectation{capability_hash, origin_hash, now_ms};
  co_return co_await send_noise_relay_frame(client.http, client.origin, link_id, RelayRole::issuer,
                                            frame_sequence, std::move(frame), std::move(credential),
                                            expectation);
}

boost::asio::awaitable<Result<RelayPeerFrames>> poll_issuer_relay(
    const MultiDeviceClient& client, const Uuid& link_id, std::uint16_t after_sequence,
    const device_trust::Digest32& capability_hash, const device_trust::Digest32& origin_hash,
    std::int64_t now_ms) {
  // Passing client.http first selects the overload of the relay client; this is not a recursive
  // call.
  co_return co_await poll_issuer_relay(client.http, client.origin, client.credential, link_id,
                                       after_sequence, capability_hash, origin_hash, now_ms);
}

}  // namespace zb::multi_device
