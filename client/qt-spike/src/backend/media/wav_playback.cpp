/*
 * Decodes the whole WAV before opening the output, because the player is opened in the file's own
 * format, then blocks until the samples have been played.
 */
#include "backend/media/wav_playback.hpp"

#include <algorithm>
#include <string>

#include "backend/media/wav.hpp"

namespace zb::media {

Status play_wav_bytes(platform::AudioHost& audio, std::span<const std::uint8_t> bytes,
                      float volume) {
  const auto output = audio.default_output();
  if (!output) return fail(std::string(kPlaybackUnavailable));
  auto decoded = decode_wav(bytes);
  // The decoder's own error is dropped; callers see this one text.
  if (!decoded) return fail(std::string(kVoiceUndecodable));
  auto player = output->open_player(decoded->format);
  if (!player) return fail(std::string(kPlaybackUnavailable));
  (*player)->set_gain(std::clamp(volume, kMinPlaybackGain, kMaxPlaybackGain));
  (*player)->append(std::move(decoded->samples));
  if (!(*player)->wait_until_played()) return fail(std::string(kPlaybackUnavailable));
  return {};
}

}  // namespace zb::media
