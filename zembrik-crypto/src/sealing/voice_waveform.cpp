/*
 * Reduces a recording to a fixed number of bar heights for display. The samples after the header
 * are split into consecutive ranges, and the loudest magnitude in each range is scaled to a height
 * from 2 to 31.
 */
#include <algorithm>

#include "zb/crypto/sealing/voice_note.hpp"

namespace zb::crypto {
namespace {

constexpr std::size_t kWavHeaderSize = 44;

// The magnitude of one 16-bit little-endian sample; -32768 gives 32768.
std::uint32_t sample_magnitude(std::span<const std::uint8_t> samples, std::size_t i) {
  const auto raw = static_cast<std::uint16_t>(samples[2 * i] | (samples[2 * i + 1] << 8));
  const auto value = static_cast<std::int16_t>(raw);
  return value < 0 ? static_cast<std::uint32_t>(-static_cast<std::int32_t>(value))
                   : static_cast<std::uint32_t>(value);
}

}  // namespace

std::vector<std::uint8_t> voice_note_waveform(std::span<const std::uint8_t> wav) {
  if (wav.size() <= kWavHeaderSize) return {};
  // Every 2-byte value after the header is one sample; an odd last byte is ignored.
  const auto samples = wav.subspan(kWavHeaderSize);
  const std::uint64_t n = samples.size() / 2;
  if (n == 0) return {};

  std::vector<std::uint8_t> bars(kVoiceNoteWaveformBars);
  for (std::uint64_t bar = 0; bar < kVoiceNoteWaveformBars; ++bar) {
    const std::uint64_t start = bar * n / kVoiceNoteWaveformBars;
    // With fewer samples than bars, both quotients can be equal; start + 1 keeps one sample in the
    // range, so neighbouring bars may share it.
    const std::uint64_t end =
        std::min(std::max((bar + 1) * n / kVoiceNoteWaveformBars, start + 1), n);
    std::uint32_t peak = 0;
    for (std::uint64_t i = start; i < end; ++i) peak = std::max(peak, sample_magnitude(samples, i));
    // Silence gives 2; a peak of 16384 gives 2 + 14 = 16.
    bars[bar] = static_cast<std::uint8_t>(2 + std::min<std::uint32_t>(29, peak * 29 / 32767));
  }
  return bars;
}

}  // namespace zb::crypto
