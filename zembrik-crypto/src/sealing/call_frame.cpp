/*
 * Seals and opens single audio frames of a call under the one key that the call offer carries. The
 * nonce of a frame is computed from the call id, the sending device and a sequence number, so a
 * sealed frame needs only the sequence in front of its ciphertext and the receiver derives the
 * rest. Both directions also authenticate those values together with the conversation. Callers
 * must not use a sequence number twice for the same call and device, as that would repeat a nonce
 * under the same key.
 */
#include "zb/crypto/sealing/call_frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string_view>

#include "aead.hpp"
#include "content_seal.hpp"

namespace zb::crypto {
namespace {

// Part of every nonce, so both ends of a call must use the same text.
constexpr std::string_view kNonceLabel = "zembrik-call-nonce-v1";

std::string call_frame_aad(std::uint8_t version, const wire::CallOfferContent& offer,
                           const Uuid& sender_device_id, std::uint64_t sequence) {
  return fmt::format(
      "{{\"version\":{},\"call_id\":\"{}\",\"conversation_id\":\"{}\","
      "\"sender_device_id\":\"{}\",\"sequence\":{}}}",
      version, offer.call_id.to_string(), offer.conversation_id.to_string(),
      sender_device_id.to_string(), sequence);
}

Result<device_trust::SecureBytes> decode_call_key(const wire::CallOfferContent& offer) {
  return decode_fixed_bytes("call key", offer.key, kContentKeySize);
}

// A clock set before the epoch gives 0 rather than a negative time.
std::int64_t issued_at(const Clock& clock) {
  return std::max<std::int64_t>(clock.now_ms(), 0);
}

}  // namespace

// The key is drawn before the call id; with a deterministic random source, swapping them changes
// both values.
wire::CallOfferContent new_call_offer(const Uuid& conversation_id, const Clock& clock,
                                      RandomSource& random) {
  wire::CallOfferContent offer;
  offer.issued_at_ms = issued_at(clock);
  ContentKey key;
  random.fill(key.bytes);
  offer.key = sealing::key_text(key);
  offer.call_id = Uuid::random(random);
  offer.conversation_id = conversation_id;
  offer.expires_at_ms = wire::call_offer_expiry(offer.issued_at_ms);
  offer.version = 1;
  return offer;
}

ContentNonce call_frame_nonce(const Uuid& call_id, const Uuid& sender_device_id,
                              std::uint64_t sequence) {
  const auto label =
      std::span(reinterpret_cast<const std::uint8_t*>(kNonceLabel.data()), kNonceLabel.size());
  // The first 16 bytes of the digest stay the same for one device in one call; only the last 8
  // bytes of the nonce vary from frame to frame.
  const auto digest = sealing::sha256({label, call_id.bytes, sender_device_id.bytes});
  ContentNonce nonce{};
  std::copy_n(digest.begin(), 16, nonce.begin());
  // Writes the sequence with the highest byte first: 258 leaves 1 in byte 22 and 2 in byte 23.
  for (std::size_t i = 0; i < 8; ++i) {
    nonce[16 + i] = static_cast<std::uint8_t>(sequence >> (8 * (7 - i)));
  }
  return nonce;
}

Result<Bytes> encrypt_call_frame(const wire::CallOfferContent& offer, const Uuid& sender_device_id,
                                 std::uint64_t sequence, std::span<const std::uint8_t> frame) {
  // An odd length would cut a two-byte unit in half, so 2 and 4 bytes pass and 3 do not.
  if (frame.empty() || frame.size() > kMaxCallFrameSize || frame.size() % 2 != 0) {
    return fail("call PCM frame must contain 2..=32768 aligned bytes");
  }
  auto key = decode_call_key(offer);
  if (!key) return std::unexpected(std::move(key.error()));
  const ContentNonce nonce = call_frame_nonce(offer.call_id, sender_device_id, sequence);
  const std::string aad = call_frame_aad(offer.version, offer, sender_device_id, sequence);
  auto ciphertext = sealing::aead_seal(frame, aad, sealing::key_view(*key), nonce);
  if (!ciphertext) return fail("encrypt call frame");

  // The last bytes of the nonce already are the encoded sequence, so they are copied to the front
  // as they stand.
  Bytes sealed(kCallFrameSequenceSize);
  std::copy_n(nonce.begin() + 16, kCallFrameSequenceSize, sealed.begin());
  sealed.insert(sealed.end(), ciphertext->begin(), ciphertext->end());
  return sealed;
}

Result<OpenedCallFrame> decrypt_call_frame(const wire::CallOfferContent& offer,
                                           const Uuid& sender_device_id,
                                           std::span<const std::uint8_t> sealed) {
  // A peer's frame is bounded like our own: nothing longer than the largest sealed frame is
  // worth opening.
  if (sealed.size() < kCallFrameOverhead + 2 ||
      sealed.size() > kCallFrameOverhead + kMaxCallFrameSize || offer.version != 1) {
    return fail("unsupported or truncated call frame");
  }
  // Reverses the encoding in call_frame_nonce. The number is not yet authenticated when read, but
  // it enters both nonce and associated data, so an altered one makes opening fail.
  std::uint64_t sequence = 0;
  for (std::size_t i = 0; i < kCallFrameSequenceSize; ++i) sequence = (sequence << 8) | sealed[i];
  auto key = decode_call_key(offer);
  if (!key) return std::unexpected(std::move(key.error()));
  const ContentNonce nonce = call_frame_nonce(offer.call_id, sender_device_id, sequence);
  // The version was checked above, so the literal 1 equals the offer's version used when sealing.
  const std::string aad = call_frame_aad(1, offer, sender_device_id, sequence);
  auto frame = sealing::aead_open(sealed.subspan(kCallFrameSequenceSize), aad,
                                  sealing::key_view(*key), nonce);
  if (!frame) return fail("authenticate call frame");
  return OpenedCallFrame{sequence, std::move(*frame)};
}

// The span points into the matching entry and is valid only as long as `entries` and its
// ciphertext are. If a device is listed twice, the first entry wins.
std::optional<std::span<const std::uint8_t>> find_by_device_id(
    std::span<const wire::GroupOlmEntry> entries, const Uuid& device_id) {
  const auto found =
      std::ranges::find(entries, device_id, &wire::GroupOlmEntry::recipient_device_id);
  if (found == entries.end()) return std::nullopt;
  return std::span<const std::uint8_t>(found->ciphertext);
}

}  // namespace zb::crypto
