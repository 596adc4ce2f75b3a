#pragma once

// The audio device layer on a sound server that speaks the PulseAudio protocol: the default
// source and sink and the source's own sample format come from the server's introspection,
// capture is a stream of 32-bit floats whose reads wait a bounded time, playback a blocking one.

#include <memory>

#include "backend/platform/audio_devices.hpp"

namespace zb::platform {

// The program's audio host. Without a reachable server, or without a default source or sink
// on it, it finds no device; it never starts a server itself.
std::shared_ptr<AudioHost> pulse_audio_host();

}  // namespace zb::platform
