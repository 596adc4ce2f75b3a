#pragma once

// What the call's audio threads share with the rest of a call session: the flags they read and
// write, each behind a handle of its own, and the bounded queues of Opus packets between them
// and the peer connection.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zb::call {

// One flag of the call (`keep_running`, `local_muted`, `peer_speaking`, ...). Every holder keeps
// its own handle; writers store single values and readers poll.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// One encoded Opus packet: a 20 ms frame from the microphone, or a payload from the peer.
using OpusPacket = std::vector<std::uint8_t>;

// Packets waiting for the outgoing track (60 ms of audio), and received payloads waiting for
// the player. Their producers never wait: a packet that finds its queue full is dropped.
inline constexpr std::size_t kCapturePacketsCapacity = 3;
inline constexpr std::size_t kRemotePacketsCapacity = 4;

}  // namespace zb::call
