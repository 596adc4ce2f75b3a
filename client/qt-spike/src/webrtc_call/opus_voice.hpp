#pragma once

// The call's Opus codec: 48 kHz mono frames of 20 ms, encoded for voice at 40 kbit/s. Errors
// read as the failing libopus call, ": " and libopus's description ("opus_decode_float:
// corrupted stream").

#include <opus.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "zb/base/error.hpp"

namespace zb::call {

inline constexpr int kOpusSampleRate = 48'000;
inline constexpr std::size_t kOpusFrameSamples = 960;     // 20 ms at 48 kHz
inline constexpr std::size_t kMaxOpusPacketBytes = 1276;  // the longest one frame encodes to
inline constexpr std::size_t kMaxDecodedSamples = 5760;   // 120 ms, the longest packet
inline constexpr opus_int32 kCallBitrate = 40'000;

using OpusFrame = std::array<float, kOpusFrameSamples>;

struct OpusEncoderRelease {
  void operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }
};
struct OpusDecoderRelease {
  void operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }
};
using VoiceEncoder = std::unique_ptr<OpusEncoder, OpusEncoderRelease>;
using VoiceDecoder = std::unique_ptr<OpusDecoder, OpusDecoderRelease>;

// "<function>: " + libopus's text for `code`.
std::string opus_error_text(std::string_view function, int code);

// 48 kHz, mono, the voice application, 40000 bit/s; every other setting at libopus's default.
Result<VoiceEncoder> make_voice_encoder();
// 48 kHz, mono.
Result<VoiceDecoder> make_voice_decoder();

// Encodes one frame into `packet` and returns the packet's length.
Result<std::size_t> encode_frame(OpusEncoder& encoder, const OpusFrame& frame,
                                 std::span<std::uint8_t, kMaxOpusPacketBytes> packet);
// Decodes one packet, without forward error correction, and returns how many samples it gave.
Result<std::size_t> decode_packet(OpusDecoder& decoder, std::span<const std::uint8_t> packet,
                                  std::span<float, kMaxDecodedSamples> samples);

}  // namespace zb::call
