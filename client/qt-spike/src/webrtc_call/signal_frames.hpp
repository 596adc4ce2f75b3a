#pragma once

// Sealed signal frames: every signalling message of a call travels as its compact JSON text,
// prefixed with its length (u16 little-endian) and padded to an even length with one zero
// byte, encrypted with the call key as a call frame of the sending device.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "zb/base/base64.hpp"
#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"
#include "zb/wire/records/voice_and_call.hpp"
#include "zb/wire/value.hpp"

namespace zb::call {

// The longest JSON text of one signal, in bytes.
inline constexpr std::size_t kMaxSignalText = 30'000;

inline constexpr std::string_view kSignalTooLarge = "WebRTC signal слишком большой";
inline constexpr std::string_view kCorruptSignal = "Повреждённый WebRTC signal";

// Seals `message` as the next frame of this device (`device_id`) in the call of `offer`: adds
// one to `send_sequence` and seals under the new value. A text over kMaxSignalText fails with
// kSignalTooLarge before the counter moves; a failure to encrypt, with the outermost message
// of the encryption's error.
Result<Bytes> seal_call_signal(const wire::CallOfferContent& offer, const Uuid& device_id,
                               std::atomic<std::uint64_t>& send_sequence, wire::Value message);

// Opens a frame that `sender_device_id` sealed in the call of `offer`. Fails with the outermost
// message of the decryption's error, kCorruptSignal when the length prefix is missing or runs
// past the plaintext, or the JSON reader's text. Bytes after the JSON text are ignored.
Result<wire::Value> open_call_signal(const wire::CallOfferContent& offer,
                                     const Uuid& sender_device_id,
                                     std::span<const std::uint8_t> frame);

}  // namespace zb::call
