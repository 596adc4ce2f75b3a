#pragma once

// The call's microphone: a blocking thread that mixes the default input down to mono, cuts it
// into blocks of 20 ms, brings each block to 960 samples at 48 kHz by index, encodes it as one
// Opus packet and offers it to `capture_packets` without waiting.

#include <cstddef>
#include <cstdint>
#include <span>

#include "backend/platform/audio_devices.hpp"
#include "webrtc_call/call_media.hpp"
#include "webrtc_call/opus_voice.hpp"
#include "zb/base/async/channel.hpp"
#include "zb/base/error.hpp"

namespace zb::call {

// Input samples per block at `sample_rate`: a 50th of it, at least 160 (so below 8000 Hz a
// block lasts longer than 20 ms).
std::size_t capture_block_length(std::uint32_t sample_rate);

// The 960 output samples of a block: output i is input (i × size) / 960, over 32767.
OpusFrame resample_block(std::span<const std::int16_t> block);

// Captures until the input ends, `keep_running` is found cleared (after every sample read and
// whenever the microphone has delivered nothing for a while) or `capture_packets` is closed;
// while `local_muted` is set it sends silence at the microphone's pace. A full queue drops the
// packet. Fails with the recorder's microphone texts or with libopus's.
Status run_capture_thread(platform::AudioHost& audio, SharedFlag keep_running,
                          SharedFlag local_muted, ChannelSender<OpusPacket> capture_packets);

// run_capture_thread under guard_audio_thread, which holds `guard_keep_running`.
void guard_capture_thread(platform::AudioHost& audio, SharedFlag keep_running,
                          SharedFlag local_muted, ChannelSender<OpusPacket> capture_packets,
                          SharedFlag guard_keep_running) noexcept;

}  // namespace zb::call
