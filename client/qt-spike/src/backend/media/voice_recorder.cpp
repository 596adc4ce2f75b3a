/*
 * Reads interleaved samples from the default input, mixes each frame to one 16-bit sample and
 * wraps the result as a WAV file. A format with a zero rate or channel count is turned away before
 * the stream is opened, because the helpers divide by both. Once recording stops, the length is
 * judged, and only an accepted recording is encoded.
 */
#include "backend/media/voice_recorder.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "backend/media/wav.hpp"

namespace zb::media {
namespace {

constexpr std::int64_t kMinRecordingNs = 900'000'000;
constexpr std::uint64_t kMinDurationMs = 1000;

}  // namespace

// Two channels summing to 1.0 give a mean of 0.5, then 16383.5, stored as 16383. A mean of -1
// gives -32767, so -32768 is not reached.
std::int16_t mix_to_sample(float sum, std::uint16_t channels) {
  const float mean = std::clamp(sum / static_cast<float>(channels), -1.0F, 1.0F);
  return static_cast<std::int16_t>(std::clamp(mean * 32767.0F, -32768.0F, 32767.0F));
}

std::uint64_t voice_note_duration_ms(std::uint64_t samples, std::uint32_t sample_rate) {
  return samples * 1000 / sample_rate;
}

std::optional<std::string_view> voice_note_refusal(std::uint64_t samples, std::uint32_t sample_rate,
                                                   std::int64_t elapsed_ns) {
  // Both measures must pass: at 48,000 Hz, 47,999 samples come to 999 ms and are refused whatever
  // the clock says.
  if (voice_note_duration_ms(samples, sample_rate) < kMinDurationMs ||
      elapsed_ns < kMinRecordingNs) {
    return kVoiceNoteTooShort;
  }
  // At the limit the data takes 4,294,967,258 bytes and the RIFF size is 36 more, 4,294,967,294;
  // another sample would overflow 32 bits.
  if (samples > kMaxVoiceNoteSamples) return kVoiceNoteTooLarge;
  return std::nullopt;
}

Result<RecordedVoiceNote> record_voice_note(platform::AudioHost& audio,
                                            const std::atomic<bool>& keep_running,
                                            const MonotonicClock& clock) {
  const auto device = audio.default_input();
  if (!device) return fail(std::string(kMicrophoneMissing));
  const auto format = device->default_format();
  if (!format || format->sample_rate == 0 || format->channels == 0) {
    return fail(std::string(kMicrophoneConfigUnavailable));
  }
  auto stream = device->open(*format);
  if (!stream) return fail(std::string(kMicrophoneOpenFailed));

  std::vector<std::int16_t> samples;
  samples.reserve(std::size_t{format->sample_rate} * 10);
  const std::int64_t start = clock.now();
  bool recording = true;
  while (recording) {
    float sum = 0.0F;
    std::uint16_t taken = 0;
    while (recording && taken < format->channels) {
      float sample = 0.0F;
      switch ((*stream)->read(sample)) {
        case platform::InputRead::sample:
          sum += sample;
          ++taken;
          break;
        case platform::InputRead::no_data_yet:
          // A silent or stalled microphone: the stop is noticed here, the partial frame dropped.
          recording = keep_running.load();
          break;
        // An input that ends is not an error: the whole frames before it are kept if they last
        // long enough.
        case platform::InputRead::ended:
          recording = false;
          break;
      }
    }
    if (!recording) break;
    samples.push_back(mix_to_sample(sum, format->channels));
    recording = keep_running.load();
  }
  stream->reset();

  if (const auto refusal =
          voice_note_refusal(samples.size(), format->sample_rate, clock.now() - start)) {
    return fail(std::string(*refusal));
  }
  const std::uint64_t duration = voice_note_duration_ms(samples.size(), format->sample_rate);
  return RecordedVoiceNote{
      encode_mono_wav(format->sample_rate, samples),
      static_cast<std::uint32_t>(
          std::min<std::uint64_t>(duration, std::numeric_limits<std::uint32_t>::max())),
  };
}

}  // namespace zb::media
