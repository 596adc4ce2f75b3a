/*
 * Finds a built-in clip by its kind and plays it without holding up the caller. The lookup runs on
 * the caller's thread, so an unknown kind starts no thread. A known one gets a thread that owns
 * what it uses.
 */
#include "backend/media/ui_sounds.hpp"

#include <array>
#include <system_error>
#include <utility>

#include "backend/media/ui_sound_clips.hpp"
#include "backend/media/wav_playback.hpp"
#include "zb/net/thread_start.hpp"

namespace zb::media {

std::optional<std::span<const std::uint8_t>> ui_sound_clip(std::string_view kind) {
  const std::array<std::pair<std::string_view, std::span<const std::uint8_t>>, 5> clips{{
      {"message_in", clips::message_in},
      {"message_out", clips::message_out},
      {"call_ring", clips::call_ring},
      {"call_end", clips::call_end},
      {"error", clips::error},
  }};
  for (const auto& [name, clip] : clips) {
    if (name == kind) return clip;
  }
  return std::nullopt;
}

void ui_sound_worker(platform::AudioHost& audio, std::vector<std::uint8_t> clip) {
  // A missing or busy device leaves the interface silent.
  (void)play_wav_bytes(audio, clip, 1.0F);
}

void spawn_ui_sound(std::shared_ptr<platform::AudioHost> audio, std::string_view kind) {
  const auto clip = ui_sound_clip(kind);
  if (!clip) return;
  try {
    // The closure holds a share of the host and its own clip bytes, so the caller may drop its
    // pointer at once; it is mutable so that the bytes can be moved out.
    net::start_detached_thread(
        [audio = std::move(audio),
         copy = std::vector<std::uint8_t>(clip->begin(), clip->end())]() mutable {
          ui_sound_worker(*audio, std::move(copy));
        });
  } catch (const std::system_error&) {
    // No thread, no sound.
  }
}

}  // namespace zb::media
