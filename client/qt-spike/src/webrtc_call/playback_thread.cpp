/*
 * Plays received voice: the run opens the output, the player and the decoder, then loops, taking a
 * packet, decoding it, storing whether it was loud enough for speech and appending the samples to
 * the player. A failed opening ends the run before a packet is taken. The guarded entry runs the
 * same loop inside the thread guard.
 */
#include "webrtc_call/playback_thread.hpp"

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "backend/media/wav_playback.hpp"
#include "webrtc_call/audio_thread_guard.hpp"
#include "webrtc_call/opus_voice.hpp"

namespace zb::call {

bool sounds_like_speech(std::span<const float> samples) {
  double sum = 0.0;
  for (const float sample : samples) sum += std::fabs(sample);
  // An empty span divides by 1 instead of 0 and gives level 0. Samples 0.02 and -0.02 give 0.02,
  // above the threshold.
  const double level = sum / static_cast<double>(samples.empty() ? 1 : samples.size());
  return static_cast<float>(level) > kSpeakingThreshold;
}

Status run_playback_thread(platform::AudioHost& audio, SharedFlag keep_running,
                           SharedFlag peer_speaking, ChannelReceiver<OpusPacket> remote_packets) {
  const auto output = audio.default_output();
  if (!output) return fail(std::string(media::kPlaybackUnavailable));
  const auto player = output->open_player({kOpusSampleRate, 1});
  if (!player) return fail(std::string(media::kPlaybackUnavailable));
  auto decoder = make_voice_decoder();
  if (!decoder) return std::unexpected(std::move(decoder.error()));

  while (keep_running->load()) {
    // A cleared flag goes unnoticed during this wait, until a packet comes or the queue closes.
    const auto packet = remote_packets.receive_blocking();
    if (!packet) return {};
    std::array<float, kMaxDecodedSamples> decoded{};
    auto count = decode_packet(**decoder, *packet, decoded);
    if (!count) return std::unexpected(std::move(count.error()));
    const std::span<const float> samples(decoded.data(), *count);
    peer_speaking->store(sounds_like_speech(samples));
    // Dropping the backlog before appending keeps the playback delay from growing without end.
    if ((*player)->queued_buffers() >= kPlaybackBacklogLimit) (*player)->clear();
    (*player)->append(std::vector<float>(samples.begin(), samples.end()));
  }
  return {};
}

void guard_playback_thread(platform::AudioHost& audio, SharedFlag keep_running,
                           SharedFlag peer_speaking, ChannelReceiver<OpusPacket> remote_packets,
                           SharedFlag guard_keep_running) noexcept {
  guard_audio_thread("playback", guard_keep_running, [&] {
    return run_playback_thread(audio, std::move(keep_running), std::move(peer_speaking),
                               std::move(remote_packets));
  });
}

}  // namespace zb::call
