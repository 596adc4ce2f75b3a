/*
 * Runs the microphone side of a call as one blocking loop. Each pass reads one sample per channel
 * and folds them into one 16-bit mono sample; a full block is resampled, encoded and offered to
 * the queue. Device and codec failures come back as a failed Status, while a requested stop, an
 * ended input or a closed queue counts as success.
 */
#include "webrtc_call/capture_thread.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "backend/media/voice_recorder.hpp"
#include "webrtc_call/audio_thread_guard.hpp"

namespace zb::call {
namespace {

using platform::InputRead;

// Reads one sample into `sample`; false when capture is to stop: the input ended, or
// `keep_running` is cleared (the sample just read is dropped).
bool next_sample(platform::AudioInputStream& stream, const std::atomic<bool>& keep_running,
                 float& sample) {
  while (true) {
    const InputRead read = stream.read(sample);
    if (read == InputRead::ended) return false;
    // Tested before the kind of read, so that a silent microphone, which yields neither a sample
    // nor an end, still notices the stop.
    if (!keep_running.load()) return false;
    if (read == InputRead::sample) return true;
  }
}

}  // namespace

std::size_t capture_block_length(std::uint32_t sample_rate) {
  // 48000 Hz gives 960 samples and 44100 Hz gives 882; 4000 Hz would give 80 and is raised to 160,
  // which is 40 ms.
  return std::max<std::size_t>(sample_rate / 50, 160);
}

OpusFrame resample_block(std::span<const std::int16_t> block) {
  OpusFrame frame{};
  for (std::size_t i = 0; i < frame.size(); ++i) {
    // Multiplying before dividing keeps the index integral and below the block's size: with 882
    // samples, output 959 takes input 881. There is no interpolation, so a block of 160 repeats
    // each sample six times. The block must not be empty.
    frame[i] = static_cast<float>(block[i * block.size() / kOpusFrameSamples]) / 32767.0F;
  }
  return frame;
}

Status run_capture_thread(platform::AudioHost& audio, SharedFlag keep_running,
                          SharedFlag local_muted, ChannelSender<OpusPacket> capture_packets) {
  const auto device = audio.default_input();
  if (!device) return fail(std::string(media::kMicrophoneMissing));
  const auto format = device->default_format();
  // With zero channels the loop below would never read, and so never see a stop.
  if (!format || format->sample_rate == 0 || format->channels == 0) {
    return fail(std::string(media::kMicrophoneConfigUnavailable));
  }
  const auto stream = device->open(*format);
  if (!stream) return fail(std::string(media::kMicrophoneOpenFailed));
  auto encoder = make_voice_encoder();
  if (!encoder) return std::unexpected(std::move(encoder.error()));

  const std::size_t block_length = capture_block_length(format->sample_rate);
  std::vector<std::int16_t> block;
  block.reserve(block_length);
  while (true) {
    float sum = 0.0F;
    for (std::uint16_t channel = 0; channel < format->channels; ++channel) {
      float sample = 0.0F;
      if (!next_sample(**stream, *keep_running, sample)) return {};
      sum += sample;
    }
    // Muting still consumes the input, so blocks fill at the same pace; the flag is read per
    // sample and can change within a block.
    block.push_back(local_muted->load() ? std::int16_t{0}
                                        : media::mix_to_sample(sum, format->channels));
    if (block.size() < block_length) continue;

    const OpusFrame frame = resample_block(block);
    block.clear();
    std::array<std::uint8_t, kMaxOpusPacketBytes> buffer{};
    auto length = encode_frame(**encoder, frame, buffer);
    if (!length) return std::unexpected(std::move(length.error()));
    OpusPacket packet(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*length));
    // A full queue is no reason to stop or wait, since waiting would hold up the reading of the
    // microphone.
    if (capture_packets.try_send(std::move(packet)) == TrySendOutcome::Closed) return {};
  }
}

void guard_capture_thread(platform::AudioHost& audio, SharedFlag keep_running,
                          SharedFlag local_muted, ChannelSender<OpusPacket> capture_packets,
                          SharedFlag guard_keep_running) noexcept {
  // The body moves the parameters out and can run only once; the guard has its own handle because
  // `keep_running` is moved away.
  guard_audio_thread("capture", guard_keep_running, [&] {
    return run_capture_thread(audio, std::move(keep_running), std::move(local_muted),
                              std::move(capture_packets));
  });
}

}  // namespace zb::call
