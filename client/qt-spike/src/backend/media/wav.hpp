#pragma once

// WAV files: the 44-byte 16-bit mono file of a voice note, and a reader of the PCM and float
// files that the program plays.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "backend/platform/audio_devices.hpp"
#include "zb/base/error.hpp"

namespace zb::media {

inline constexpr std::size_t kMonoWavHeaderBytes = 44;

// A complete file of 16-bit mono PCM at `sample_rate`, made in one allocation of its final
// size. The caller keeps the data size within 32 bits.
std::vector<std::uint8_t> encode_mono_wav(std::uint32_t sample_rate,
                                          std::span<const std::int16_t> samples);

struct DecodedWav {
  platform::AudioFormat format;
  std::vector<float> samples;  // interleaved, -1.0..1.0
};

// Reads a RIFF WAVE file of integer PCM (8, 16, 24 or 32 bits) or 32-bit floats; every chunk
// but "fmt " and "data" is skipped. A trailing partial frame is dropped.
Result<DecodedWav> decode_wav(std::span<const std::uint8_t> bytes);

}  // namespace zb::media
