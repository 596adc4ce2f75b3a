#pragma once

// Plays a complete WAV file on the default output device.

#include <cstdint>
#include <span>
#include <string_view>

#include "backend/platform/audio_devices.hpp"
#include "zb/base/error.hpp"

namespace zb::media {

inline constexpr std::string_view kPlaybackUnavailable = "Устройство воспроизведения недоступно";
inline constexpr std::string_view kVoiceUndecodable = "Не удалось декодировать голосовое";

inline constexpr float kMinPlaybackGain = 0.5F;
inline constexpr float kMaxPlaybackGain = 2.0F;

// Plays `bytes` at `volume` (a linear gain held to 0.5..2.0) in the file's own format and
// returns once it has been played to its end. Fails with one of the two texts above.
Status play_wav_bytes(platform::AudioHost& audio, std::span<const std::uint8_t> bytes,
                      float volume);

}  // namespace zb::media
