#pragma once

// The audio device layer on WAV files, for tests: a file stands in for the microphone and a
// folder for the speaker, where every sound that was played is written out as a float WAV.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "backend/media/wav.hpp"
#include "backend/platform/audio_devices.hpp"

namespace zb::platform::testing {

struct WavMicrophone {
  enum class Pace { unpaced, real_time };
  // What happens once the file's samples are used up.
  enum class AtEnd { end, stall };

  std::vector<std::uint8_t> wav;  // any file that decode_wav reads
  Pace pace = Pace::unpaced;
  AtEnd at_end = AtEnd::end;
  bool format_fails = false;
  bool open_fails = false;
  // Called once, on the reading thread, when the last sample has been taken.
  std::function<void()> on_exhausted;
  // Counts the samples that the streams of this microphone have delivered.
  std::shared_ptr<std::atomic<std::size_t>> samples_taken =
      std::make_shared<std::atomic<std::size_t>>(0);
};

// One sound played to its end, or cut by its player's release.
struct PlayedSound {
  AudioFormat format;
  std::vector<float> samples;
  std::filesystem::path file;
};

class WavFileAudio final : public AudioHost {
 public:
  // No microphone and no speaker until they are set.
  void set_microphone(std::optional<WavMicrophone> microphone);
  // Written sounds go to `folder` as "played-N.wav"; none means no output device.
  void set_speaker(std::optional<std::filesystem::path> folder);

  std::unique_ptr<AudioInputDevice> default_input() override;
  std::unique_ptr<AudioOutputDevice> default_output() override;

  std::vector<PlayedSound> played() const;
  // Waits until at least `count` sounds have been played; what there is then.
  std::vector<PlayedSound> wait_for_played(std::size_t count,
                                           std::chrono::milliseconds patience) const;
  // Every call of default_output so far, found or not.
  std::size_t output_requests() const;

  // Called by the speaker's sinks.
  void record(AudioFormat format, std::vector<float> samples);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<WavMicrophone> microphone_;
  std::optional<std::filesystem::path> speaker_;
  std::vector<PlayedSound> played_;
  std::size_t output_requests_ = 0;
};

// A float32 WAV of `samples` in `format`, as the speaker writes it.
std::vector<std::uint8_t> encode_float_wav(AudioFormat format, const std::vector<float>& samples);
// A 16-bit PCM WAV of `samples` in `format`, each held to -1..1 and scaled by 32767.
std::vector<std::uint8_t> encode_pcm16_wav(AudioFormat format, const std::vector<float>& samples);

}  // namespace zb::platform::testing
