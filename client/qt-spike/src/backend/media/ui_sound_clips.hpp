#pragma once

// The interface sounds as complete WAV files, made at build time by sound_clip_generator.

#include <cstdint>
#include <span>

namespace zb::media::clips {

extern const std::span<const std::uint8_t> message_in;
extern const std::span<const std::uint8_t> message_out;
extern const std::span<const std::uint8_t> call_ring;
extern const std::span<const std::uint8_t> call_end;
extern const std::span<const std::uint8_t> error;

}  // namespace zb::media::clips
