#pragma once

// What the call-engine tests share: call flags, a player that only records what it is asked,
// a host whose devices throw, the log of the guards in a data folder of the test's own, and
// tones with a measure of their pitch.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/platform/audio_devices.hpp"
#include "support/temp_dir.hpp"
#include "webrtc_call/call_media.hpp"
#include "webrtc_call/opus_voice.hpp"

namespace zb::call::testing {

SharedFlag make_flag(bool value);

// What a recording player was asked to do, in order.
struct PlayerLog {
  std::mutex mutex;
  std::vector<std::string> calls;             // "append 960", "clear"
  std::vector<std::vector<float>> queue;      // never played: it only grows or is cleared
  std::vector<float> appended;                // every sample appended, cleared or not
  std::vector<platform::AudioFormat> opened;  // the formats players were opened in
};

// An output whose players keep their queue until it is cleared.
class RecordingOutput final : public platform::AudioHost {
 public:
  std::unique_ptr<platform::AudioInputDevice> default_input() override { return nullptr; }
  std::unique_ptr<platform::AudioOutputDevice> default_output() override;

  std::shared_ptr<PlayerLog> log = std::make_shared<PlayerLog>();
};

// A host whose default devices throw when they are asked for, as a fault in a body would.
class ThrowingHost final : public platform::AudioHost {
 public:
  std::unique_ptr<platform::AudioInputDevice> default_input() override;
  std::unique_ptr<platform::AudioOutputDevice> default_output() override;
};

// A data folder of the test's own, where write_log_line puts the guards' lines.
class LogFolder {
 public:
  // The lines of "startup.log" without their time and process prefix.
  std::vector<std::string> lines() const;

 private:
  test::TempDir folder_;
  test::ScopedEnv local_app_data_{"LOCALAPPDATA", folder_.path().string()};
};

// `seconds` of a sine at `hz` and `amplitude`, sampled at `rate`.
std::vector<float> tone(double hz, double seconds, std::uint32_t rate, float amplitude);

// The frequency from `low` to `high` Hz, in steps of 1 Hz, with the most power in `samples`.
double dominant_frequency(const std::vector<float>& samples, std::uint32_t rate, int low, int high);

// `samples` (48 kHz mono, a whole number of frames) encoded frame by frame.
std::vector<OpusPacket> encode_voice(const std::vector<float>& samples);
// `packets` decoded one after the other.
std::vector<float> decode_voice(const std::vector<OpusPacket>& packets);

}  // namespace zb::call::testing
