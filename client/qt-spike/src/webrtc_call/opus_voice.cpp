/*
 * Wraps libopus so that its error codes become Result texts and its states are freed by their
 * owning pointers. An encoder or decoder carries state from one packet to the next, so each stream
 * needs its own instance and its packets in order.
 */
#include "webrtc_call/opus_voice.hpp"

#include <limits>

namespace zb::call {

std::string opus_error_text(std::string_view function, int code) {
  return std::string(function) + ": " + opus_strerror(code);
}

Result<VoiceEncoder> make_voice_encoder() {
  int error = OPUS_OK;
  // Owned before the checks, so a failing bitrate call below also frees the encoder.
  VoiceEncoder encoder(opus_encoder_create(kOpusSampleRate, 1, OPUS_APPLICATION_VOIP, &error));
  if (error != OPUS_OK || !encoder) return fail(opus_error_text("opus_encoder_create", error));
  error = opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(kCallBitrate));
  if (error != OPUS_OK) return fail(opus_error_text("opus_encoder_ctl", error));
  return encoder;
}

Result<VoiceDecoder> make_voice_decoder() {
  int error = OPUS_OK;
  VoiceDecoder decoder(opus_decoder_create(kOpusSampleRate, 1, &error));
  if (error != OPUS_OK || !decoder) return fail(opus_error_text("opus_decoder_create", error));
  return decoder;
}

Result<std::size_t> encode_frame(OpusEncoder& encoder, const OpusFrame& frame,
                                 std::span<std::uint8_t, kMaxOpusPacketBytes> packet) {
  // The frame size counts samples per channel, here 960; a negative result is an error code, not a
  // length.
  const opus_int32 length =
      opus_encode_float(&encoder, frame.data(), static_cast<int>(frame.size()), packet.data(),
                        static_cast<opus_int32>(packet.size()));
  if (length < 0) return fail(opus_error_text("opus_encode_float", length));
  return static_cast<std::size_t>(length);
}

Result<std::size_t> decode_packet(OpusDecoder& decoder, std::span<const std::uint8_t> packet,
                                  std::span<float, kMaxDecodedSamples> samples) {
  // libopus takes a 32-bit length, so a larger size is refused before the cast could change it.
  if (packet.size() > static_cast<std::size_t>(std::numeric_limits<opus_int32>::max())) {
    return fail(opus_error_text("opus_decode_float", OPUS_INVALID_PACKET));
  }
  // libopus treats an empty packet as a lost one and fills the gap by concealment.
  const int count =
      opus_decode_float(&decoder, packet.data(), static_cast<opus_int32>(packet.size()),
                        samples.data(), static_cast<int>(samples.size()), 0);
  if (count < 0) return fail(opus_error_text("opus_decode_float", count));
  return static_cast<std::size_t>(count);
}

}  // namespace zb::call
