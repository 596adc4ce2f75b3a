// One 20 ms block of the call's voice through the Opus encoder and the decoder, each on its
// own; the medians are what a call's audio threads spend per packet (well under 1 ms).

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>

#include "webrtc_call/opus_voice.hpp"

namespace {

using namespace zb::call;

// Adds a 220 Hz sine at 0.3 and a 1330 Hz sine at 0.1, so no sample leaves ±0.4. The phase
// restarts at zero, so every call returns the same block.
OpusFrame voice_like_frame() {
  OpusFrame frame{};
  for (std::size_t i = 0; i < frame.size(); ++i) {
    const double t = static_cast<double>(i) / kOpusSampleRate;
    frame[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220 * t) +
                                  0.1 * std::sin(2 * std::numbers::pi * 1330 * t));
  }
  return frame;
}

void BM_EncodeBlock(benchmark::State& state) {
  auto encoder = make_voice_encoder();
  if (!encoder) return state.SkipWithError(encoder.error().to_string().c_str());
  const OpusFrame frame = voice_like_frame();
  std::array<std::uint8_t, kMaxOpusPacketBytes> packet{};
  // One encoder serves the whole loop, so its set-up stays untimed. Repeating the block breaks the
  // wave at each seam: 220 Hz completes 4.4 cycles in 20 ms.
  for (auto _ : state) {
    auto length = encode_frame(**encoder, frame, packet);
    benchmark::DoNotOptimize(length);
  }
}

void BM_DecodeBlock(benchmark::State& state) {
  auto encoder = make_voice_encoder();
  auto decoder = make_voice_decoder();
  if (!encoder || !decoder) return state.SkipWithError("no Opus codec");
  std::array<std::uint8_t, kMaxOpusPacketBytes> buffer{};
  const auto length = encode_frame(**encoder, voice_like_frame(), buffer);
  if (!length) return state.SkipWithError(length.error().to_string().c_str());
  // Views only the bytes the encoder wrote, not the whole buffer, which must outlive the loop.
  // This one packet, encoded before timing starts, is decoded in each iteration.
  const std::span<const std::uint8_t> packet(buffer.data(), *length);
  std::array<float, kMaxDecodedSamples> samples{};
  for (auto _ : state) {
    auto count = decode_packet(**decoder, packet, samples);
    benchmark::DoNotOptimize(count);
  }
}

// Each repetition calls the function again with a new codec; of nine sorted results the fifth is
// the median.
BENCHMARK(BM_EncodeBlock)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly();
BENCHMARK(BM_DecodeBlock)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();
