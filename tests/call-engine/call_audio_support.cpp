/*
 * Records what playback code asks of its audio output and builds, encodes, decodes and measures
 * test signals. A device and the players it opens write to one shared PlayerLog, which therefore
 * outlives them and stays readable through RecordingOutput; the log's mutex is held for each
 * access made here. Output of tone can pass through encode_voice and decode_voice, and
 * dominant_frequency then tells whether the pitch survived. Codec errors are thrown, so a test
 * can't go on with half a result.
 */
#include "call-engine/call_audio_support.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <sstream>
#include <stdexcept>

#include "backend/runtime/data_folder.hpp"

namespace zb::call::testing {
namespace {

class RecordingPlayer final : public platform::AudioPlayer {
 public:
  explicit RecordingPlayer(std::shared_ptr<PlayerLog> log) : log_(std::move(log)) {}

  void append(std::vector<float> samples) override {
    const std::lock_guard lock(log_->mutex);
    log_->calls.push_back("append " + std::to_string(samples.size()));
    // The copy must come before the move below, which leaves samples without its content.
    log_->appended.insert(log_->appended.end(), samples.begin(), samples.end());
    log_->queue.push_back(std::move(samples));
  }
  std::size_t queued_buffers() const override {
    const std::lock_guard lock(log_->mutex);
    return log_->queue.size();
  }
  void clear() override {
    const std::lock_guard lock(log_->mutex);
    log_->calls.emplace_back("clear");
    log_->queue.clear();
  }
  void set_gain(float) override {}
  // Returns at once although the queue may be full: nothing here plays buffers, so waiting for an
  // empty queue would never end.
  bool wait_until_played() override { return true; }

 private:
  std::shared_ptr<PlayerLog> log_;
};

class RecordingDevice final : public platform::AudioOutputDevice {
 public:
  explicit RecordingDevice(std::shared_ptr<PlayerLog> log) : log_(std::move(log)) {}
  Result<std::unique_ptr<platform::AudioPlayer>> open_player(
      platform::AudioFormat format) override {
    {
      const std::lock_guard lock(log_->mutex);
      log_->opened.push_back(format);
    }
    return std::make_unique<RecordingPlayer>(log_);
  }

 private:
  std::shared_ptr<PlayerLog> log_;
};

}  // namespace

SharedFlag make_flag(bool value) {
  return std::make_shared<std::atomic<bool>>(value);
}

std::unique_ptr<platform::AudioOutputDevice> RecordingOutput::default_output() {
  return std::make_unique<RecordingDevice>(log);
}

std::unique_ptr<platform::AudioInputDevice> ThrowingHost::default_input() {
  throw std::logic_error("input device invariant broken");
}

std::unique_ptr<platform::AudioOutputDevice> ThrowingHost::default_output() {
  throw std::logic_error("output device invariant broken");
}

// Reads the file anew on each call, so a test that polls sees lines written since the last one.
std::vector<std::string> LogFolder::lines() const {
  std::istringstream log(
      test::read_text_file(folder_.path() / backend::kDataFolderName / "startup.log"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) {
    // "2026-01-31 23:59:59.123 pid=42 message"
    const auto pid = line.find(" pid=");
    // In the line above, find gives 23, the space before "pid=". Searching from 24 skips that
    // space and stops at 30, so the message starts at 31. A line lacking either mark is kept
    // whole.
    const auto message = pid == std::string::npos ? pid : line.find(' ', pid + 1);
    lines.push_back(message == std::string::npos ? line : line.substr(message + 1));
  }
  return lines;
}

std::vector<float> tone(double hz, double seconds, std::uint32_t rate, float amplitude) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The phase is worked out from i in double, not summed step by step, so rounding errors don't
    // build up over a long tone.
    samples[i] =
        amplitude *
        static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return samples;
}

double dominant_frequency(const std::vector<float>& samples, std::uint32_t rate, int low,
                          int high) {
  // Starts below zero so that silence or empty input, with power 0 everywhere, yields low. The
  // strict comparison below keeps the lowest of equal frequencies.
  double best_power = -1;
  int best = low;
  for (int hz = low; hz <= high; ++hz) {
    // Goertzel's power at `hz`.
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / rate);
    double previous = 0;
    double before = 0;
    for (const float sample : samples) {
      const double current = sample + coefficient * previous - before;
      before = previous;
      previous = current;
    }
    // The last two states suffice for the squared magnitude. For samples 1, 0, -1, 0 at a quarter
    // of the rate the coefficient is about 0, the states end as 0 and -2, and the power is 4.
    const double power = previous * previous + before * before - coefficient * previous * before;
    if (power > best_power) {
      best_power = power;
      best = hz;
    }
  }
  return best;
}

std::vector<OpusPacket> encode_voice(const std::vector<float>& samples) {
  auto encoder = make_voice_encoder();
  if (!encoder) throw std::runtime_error(encoder.error().to_string());
  std::vector<OpusPacket> packets;
  // A last partial frame is dropped: with 960-sample frames, 2000 samples give two packets. Adding
  // on the left avoids the unsigned wrap that a subtraction would cause for input shorter than a
  // frame.
  for (std::size_t at = 0; at + kOpusFrameSamples <= samples.size(); at += kOpusFrameSamples) {
    OpusFrame frame{};
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), frame.size(), frame.begin());
    std::array<std::uint8_t, kMaxOpusPacketBytes> buffer{};
    const auto length = encode_frame(**encoder, frame, buffer);
    if (!length) throw std::runtime_error(length.error().to_string());
    packets.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*length));
  }
  return packets;
}

std::vector<float> decode_voice(const std::vector<OpusPacket>& packets) {
  // One decoder serves all packets because Opus carries state from frame to frame, so they must
  // come in the order they were encoded.
  auto decoder = make_voice_decoder();
  if (!decoder) throw std::runtime_error(decoder.error().to_string());
  std::vector<float> samples;
  for (const auto& packet : packets) {
    std::array<float, kMaxDecodedSamples> decoded{};
    const auto count = decode_packet(**decoder, packet, decoded);
    if (!count) throw std::runtime_error(count.error().to_string());
    // Only the first count samples were decoded; the rest of the array is zero filling that would
    // add silence.
    samples.insert(samples.end(), decoded.begin(),
                   decoded.begin() + static_cast<std::ptrdiff_t>(*count));
  }
  return samples;
}

}  // namespace zb::call::testing
