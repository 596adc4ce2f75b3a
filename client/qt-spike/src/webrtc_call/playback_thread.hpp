#pragma once

// The peer's voice: a blocking thread that takes the received Opus packets, decodes them, tells
// from each whether the peer is speaking and plays them on the default output device, dropping
// the player's backlog once it has grown to four buffers.

#include <cstddef>
#include <span>

#include "backend/platform/audio_devices.hpp"
#include "webrtc_call/call_media.hpp"
#include "zb/base/async/channel.hpp"
#include "zb/base/error.hpp"

namespace zb::call {

// The mean absolute sample value above which a packet counts as speech.
inline constexpr float kSpeakingThreshold = 0.013F;
// Buffers the player may hold (the playing one included) before the next packet drops them.
inline constexpr std::size_t kPlaybackBacklogLimit = 4;

// Whether the mean absolute value of `samples` (0 for none) is above kSpeakingThreshold. The
// sum is taken in double, so a packet of one value throughout has exactly that level.
bool sounds_like_speech(std::span<const float> samples);

// Plays until `keep_running` is found cleared (before each wait for a packet) or
// `remote_packets` is closed and empty, writing `peer_speaking` for every packet. Fails with
// the playback text of the sound layer when there is no output, or with libopus's text.
Status run_playback_thread(platform::AudioHost& audio, SharedFlag keep_running,
                           SharedFlag peer_speaking, ChannelReceiver<OpusPacket> remote_packets);

// run_playback_thread under guard_audio_thread, which holds `guard_keep_running`.
void guard_playback_thread(platform::AudioHost& audio, SharedFlag keep_running,
                           SharedFlag peer_speaking, ChannelReceiver<OpusPacket> remote_packets,
                           SharedFlag guard_keep_running) noexcept;

}  // namespace zb::call
