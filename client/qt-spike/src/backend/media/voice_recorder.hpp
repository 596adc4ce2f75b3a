#pragma once

// Records one voice note from the default microphone into a 16-bit mono WAV file at the
// microphone's own rate.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "backend/platform/audio_devices.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/error.hpp"

namespace zb::media {

inline constexpr std::string_view kMicrophoneMissing = "Микрофон не найден";
inline constexpr std::string_view kMicrophoneConfigUnavailable =
    "Не удалось получить конфигурацию микрофона";
inline constexpr std::string_view kMicrophoneOpenFailed = "Не удалось открыть микрофон";
inline constexpr std::string_view kVoiceNoteTooShort = "Голосовое слишком короткое";
inline constexpr std::string_view kVoiceNoteTooLarge = "Голосовое слишком большое";

// The most samples whose data size and RIFF size both fit in 32 bits.
inline constexpr std::uint64_t kMaxVoiceNoteSamples = 2'147'483'629;

struct RecordedVoiceNote {
  std::vector<std::uint8_t> wav;
  std::uint32_t duration_ms = 0;
};

// One frame's channels mixed to a 16-bit sample from the `sum` of its `channels` samples: the
// mean in f32, held to -1..1, scaled by 32767, held to the 16-bit range, truncated toward zero.
std::int16_t mix_to_sample(float sum, std::uint16_t channels);

// The duration of `samples` at `sample_rate`, in whole milliseconds.
std::uint64_t voice_note_duration_ms(std::uint64_t samples, std::uint32_t sample_rate);

// The failure text for a recording of `samples` at `sample_rate` that took `elapsed_ns` of
// monotonic time, or none when it can be kept.
std::optional<std::string_view> voice_note_refusal(std::uint64_t samples, std::uint32_t sample_rate,
                                                   std::int64_t elapsed_ns);

// Records until `keep_running` is cleared (it is read after every frame, and while the
// microphone delivers nothing) or the input fails. Fails with one of the texts above, never
// with the device's own error.
Result<RecordedVoiceNote> record_voice_note(platform::AudioHost& audio,
                                            const std::atomic<bool>& keep_running,
                                            const MonotonicClock& clock = SteadyClock::instance());

}  // namespace zb::media
