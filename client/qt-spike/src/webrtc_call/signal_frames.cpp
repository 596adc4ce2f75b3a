/*
 * Turns a signal into an encrypted frame and back. Sealing writes the text behind a two-byte
 * length, pads it and encrypts it under the next sequence number; opening decrypts and uses that
 * length to cut the text out before parsing.
 */
#include "webrtc_call/signal_frames.hpp"

#include <string>

#include "zb/crypto/sealing/call_frame.hpp"

namespace zb::call {

Result<Bytes> seal_call_signal(const wire::CallOfferContent& offer, const Uuid& device_id,
                               std::atomic<std::uint64_t>& send_sequence, wire::Value message) {
  const std::string text = wire::write_value(message);
  if (text.size() > kMaxSignalText) return fail(std::string(kSignalTooLarge));
  const std::size_t length = text.size();
  Bytes plaintext;
  plaintext.reserve(2 + length + length % 2);
  // A text of 301 bytes gives 0x2D, 0x01, the text and one zero, 304 bytes in all. The size limit
  // above keeps the length within 16 bits.
  plaintext.push_back(static_cast<std::uint8_t>(length & 0xFF));
  plaintext.push_back(static_cast<std::uint8_t>(length >> 8));
  plaintext.insert(plaintext.end(), text.begin(), text.end());
  if (length % 2 != 0) plaintext.push_back(0);

  // The atomic add gives concurrent callers different numbers; a number whose encryption fails
  // stays used.
  const std::uint64_t sequence = send_sequence.fetch_add(1) + 1;
  auto sealed = crypto::encrypt_call_frame(offer, device_id, sequence, plaintext);
  if (!sealed) return fail(sealed.error().outermost_phrase());
  return std::move(*sealed);
}

Result<wire::Value> open_call_signal(const wire::CallOfferContent& offer,
                                     const Uuid& sender_device_id,
                                     std::span<const std::uint8_t> frame) {
  auto opened = crypto::decrypt_call_frame(offer, sender_device_id, frame);
  if (!opened) return fail(opened.error().outermost_phrase());
  const Bytes& plaintext = opened->frame;
  if (plaintext.size() < 2) return fail(std::string(kCorruptSignal));
  const std::size_t length = plaintext[0] | (std::size_t{plaintext[1]} << 8);
  // The size check above keeps this subtraction from wrapping.
  if (length > plaintext.size() - 2) return fail(std::string(kCorruptSignal));
  auto value = wire::parse_value(
      std::string_view(reinterpret_cast<const char*>(plaintext.data()) + 2, length));
  if (!value) return fail(value.error().to_string());
  return std::move(*value);
}

}  // namespace zb::call
