/*
 * Checks a relay's response before its frames are used, and decodes them. check_relay_response
 * first matches the protocol version and binding hashes, then the expiry, and then walks the
 * peer's frames in sequence. A single bad frame rejects the whole response, so the caller gets
 * either all the frames or an error.
 */
#include "zb/multi_device/noise/noise_relay.hpp"

#include <limits>

#include "expiry_window.hpp"
#include "zb/base/base64.hpp"
#include "zb/multi_device/binary_fields.hpp"
#include "zb/wire/datetime.hpp"

namespace zb::multi_device {

namespace {

constexpr std::size_t kMaxFrameSize = 65536;
constexpr std::uint16_t kLastSequence = std::numeric_limits<std::uint16_t>::max();

// A binding hash must be the canonical text of 32 bytes, and the expected ones.
Status check_binding_hash(std::string_view text, const device_trust::Digest32& expected) {
  auto hash = decode_binary32(text);
  if (!hash) return std::unexpected(hash.error());
  if (*hash != expected) return fail("Noise relay binding mismatch");
  return {};
}

}  // namespace

std::string_view relay_role_text(RelayRole role) {
  return role == RelayRole::issuer ? wire::kIssuerRole : wire::kTargetRole;
}

Result<RelayPeerFrames> check_relay_response(const wire::NoiseRelayResponse& response,
                                             RelayRole reader, std::uint16_t after_sequence,
                                             const device_trust::Digest32& capability_hash,
                                             const device_trust::Digest32& origin_hash,
                                             std::int64_t now_ms) {
  if (response.protocol_version != 1) return fail("Noise relay binding mismatch");
  if (auto checked = check_binding_hash(response.capability_hash, capability_hash); !checked) {
    return std::unexpected(checked.error());
  }
  if (auto checked = check_binding_hash(response.origin_hash, origin_hash); !checked) {
    return std::unexpected(checked.error());
  }
  auto expires_at = wire::parse_datetime(response.expires_at, wire::DateTimeForm::strict);
  if (!expires_at) return std::unexpected(std::move(expires_at.error()).wrap("invalid Noise relay expiry"));
  RelayPeerFrames result;
  result.expires_at_ms = expires_at->unix_ms();
  // The same window that the target applies to the issuer's hello, so both expiries are judged by
  // one rule.
  if (!detail::link_expiry_in_window(now_ms, result.expires_at_ms)) {
    return fail("Noise relay expiry is outside the accepted window");
  }

  const std::string_view peer = relay_role_text(reader == RelayRole::issuer ? RelayRole::target
                                                                            : RelayRole::issuer);
  // After sequence 4 the first frame must be number 5. At 65535 the value stays put instead of
  // wrapping to 0, which would let old numbers in again.
  std::uint16_t expected = after_sequence == kLastSequence ? kLastSequence : after_sequence + 1;
  for (const wire::NoiseRelayFrame& entry : response.peer_frames) {
    // Frames must come from the other role and be numbered without gaps: after 4, the frames 5 and
    // 6 pass, but 5 and 7 fail at 7. An empty list is valid.
    if (entry.sender_role != peer || entry.frame_sequence != expected) {
      return fail("Noise relay returned a duplicate or out-of-order peer frame");
    }
    auto data = base64_decode(entry.frame, Base64::url_unpadded);
    if (!data) return std::unexpected(std::move(data.error()).wrap("invalid Noise relay frame encoding"));
    if (data->empty() || data->size() > kMaxFrameSize) return fail("invalid Noise relay frame length");
    result.frames.push_back({expected, std::move(*data)});
    // Number 65535 is never delivered, because no further number could follow it; a response that
    // reaches it fails as a whole.
    if (expected == kLastSequence) return fail("Noise relay sequence exhausted");
    ++expected;
  }
  return result;
}

}  // namespace zb::multi_device
