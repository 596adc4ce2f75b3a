#pragma once

// The five interface sounds compiled into the program, each played by a detached thread of
// its own.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "backend/platform/audio_devices.hpp"

namespace zb::media {

// The clip of a kind, matched exactly and case-sensitively: "message_in", "message_out",
// "call_ring", "call_end" or "error". Any other kind has none.
std::optional<std::span<const std::uint8_t>> ui_sound_clip(std::string_view kind);

// The body of a sound's thread: plays the clip at the gain 1.0 and drops any failure.
void ui_sound_worker(platform::AudioHost& audio, std::vector<std::uint8_t> clip);

// For a known kind, copies its clip and starts a detached thread running ui_sound_worker;
// returns at once. A thread the system refuses drops the sound.
void spawn_ui_sound(std::shared_ptr<platform::AudioHost> audio, std::string_view kind);

}  // namespace zb::media
