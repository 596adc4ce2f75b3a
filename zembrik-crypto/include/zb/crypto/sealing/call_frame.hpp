#pragma once

// Call offers and the sealing of a call's signalling frames under the offer's key. A sealed frame
// is the sender's sequence number (8 bytes, big-endian) followed by the ciphertext and tag; its
// nonce is derived from the call, the sending device and that sequence number.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "zb/base/base64.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/error.hpp"
#include "zb/base/random.hpp"
#include "zb/base/uuid.hpp"
#include "zb/crypto/sealing/seal_rules.hpp"
#include "zb/wire/records/sync.hpp"
#include "zb/wire/records/voice_and_call.hpp"

namespace zb::crypto {

inline constexpr std::size_t kMaxCallFrameSize = 32'768;
inline constexpr std::size_t kCallFrameSequenceSize = 8;
inline constexpr std::size_t kCallFrameOverhead = kCallFrameSequenceSize + kContentTagSize;

// A fresh offer: a random version-4 call id, a random call key, issued now and lasting 60 s.
wire::CallOfferContent new_call_offer(const Uuid& conversation_id, const Clock& clock,
                                      RandomSource& random);

// The first 16 bytes of SHA-256("zembrik-call-nonce-v1" || call id || sender id), then the
// sequence number big-endian.
ContentNonce call_frame_nonce(const Uuid& call_id, const Uuid& sender_device_id,
                              std::uint64_t sequence);

// Seals a frame of an even 2..=32768 bytes sent by `sender_device_id` (this device).
Result<Bytes> encrypt_call_frame(const wire::CallOfferContent& offer, const Uuid& sender_device_id,
                                 std::uint64_t sequence, std::span<const std::uint8_t> frame);

struct OpenedCallFrame {
  std::uint64_t sequence = 0;
  Bytes frame;
};
// Opens a frame sealed by `sender_device_id` (the peer) and hands back its sequence number.
Result<OpenedCallFrame> decrypt_call_frame(const wire::CallOfferContent& offer,
                                           const Uuid& sender_device_id,
                                           std::span<const std::uint8_t> sealed);

// The ciphertext of the first entry addressed to `device_id`; it refers into `entries`.
std::optional<std::span<const std::uint8_t>> find_by_device_id(
    std::span<const wire::GroupOlmEntry> entries, const Uuid& device_id);

}  // namespace zb::crypto
