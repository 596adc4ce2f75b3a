// The real device layer against a sound server of the test's own: a tone played on the null
// sink comes back through its monitor, the gain scales it, a stop ends a recording whose source
// stopped delivering, and without a server both directions give their texts.

#include "backend/platform/pulse_audio.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <numbers>
#include <thread>

#include "backend/media/voice_recorder.hpp"
#include "backend/media/wav.hpp"
#include "backend/media/wav_playback.hpp"
#include "platform/private_pulse_audio.hpp"
#include "platform/wav_file_audio.hpp"
#include "support/temp_dir.hpp"

namespace zb::media {
namespace {

using platform::testing::PrivatePulseAudio;
using std::chrono::milliseconds;

std::vector<std::uint8_t> tone(double hz, double seconds, float amplitude) {
  constexpr std::uint32_t rate = 44'100;
  std::vector<float> samples(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] =
        amplitude *
        static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return platform::testing::encode_pcm16_wav({rate, 1}, samples);
}

// The power of `samples` at `hz` (Goertzel), per sample.
double power_at(const std::vector<float>& samples, double hz, double rate) {
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / rate);
  double previous = 0;
  double before = 0;
  for (const float sample : samples) {
    const double current = sample + coefficient * previous - before;
    before = previous;
    previous = current;
  }
  const double power = previous * previous + before * before - coefficient * previous * before;
  return power / static_cast<double>(samples.size() * samples.size());
}

double rms(const std::vector<float>& samples) {
  double sum = 0;
  for (const float sample : samples) sum += double{sample} * sample;
  return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// The level of the loudest 10 ms at 48 kHz: the steady tone's, however much silence the
// capture holds around it.
double loudest_window(const std::vector<float>& samples) {
  double loudest = 0;
  for (std::size_t at = 0; at + 480 <= samples.size(); at += 480) {
    const std::vector<float> window(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                    samples.begin() + static_cast<std::ptrdiff_t>(at + 480));
    loudest = std::max(loudest, rms(window));
  }
  return loudest;
}

// Records the sink's monitor while `wav` is played at `volume`.
Result<RecordedVoiceNote> capture_playback(const std::vector<std::uint8_t>& wav, float volume) {
  std::atomic<bool> running{true};
  auto recording = std::async(std::launch::async, [&] {
    return record_voice_note(*platform::pulse_audio_host(), running);
  });
  // Time for the recorder to find the source and open its stream, even on a busy machine.
  std::this_thread::sleep_for(milliseconds(600));
  const auto played = play_wav_bytes(*platform::pulse_audio_host(), wav, volume);
  EXPECT_TRUE(played) << (played ? "" : played.error().to_string());
  std::this_thread::sleep_for(milliseconds(300));
  running = false;
  return recording.get();
}

class PulseAudioTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.started()) << server_.log(); }
  PrivatePulseAudio server_{48'000, 2};
};

TEST_F(PulseAudioTest, FindsTheDefaultSinkAndItsMonitorAtTheSinksRate) {
  const auto input = platform::pulse_audio_host()->default_input();
  ASSERT_NE(input, nullptr);
  const auto format = input->default_format();
  ASSERT_TRUE(format) << format.error().to_string();
  EXPECT_EQ(*format, (platform::AudioFormat{48'000, 2}));
  EXPECT_NE(platform::pulse_audio_host()->default_output(), nullptr);
}

TEST_F(PulseAudioTest, AToneOnTheSinkComesBackThroughItsMonitor) {
  const auto note = capture_playback(tone(440, 1.0, 0.2F), 1.0F);
  ASSERT_TRUE(note) << note.error().to_string();
  const auto decoded = decode_wav(note->wav);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->format, (platform::AudioFormat{48'000, 1}));
  EXPECT_EQ(note->duration_ms, decoded->samples.size() * 1000 / 48'000);
  // The tone lasts its second in the capture: count the 10 ms windows that hold it.
  int sounding_windows = 0;
  for (std::size_t at = 0; at + 480 <= decoded->samples.size(); at += 480) {
    const std::vector<float> window(
        decoded->samples.begin() + static_cast<std::ptrdiff_t>(at),
        decoded->samples.begin() + static_cast<std::ptrdiff_t>(at + 480));
    if (rms(window) > 0.05) ++sounding_windows;
  }
  EXPECT_NEAR(sounding_windows, 100, 3);
  const double at_tone = power_at(decoded->samples, 440, 48'000);
  EXPECT_GT(at_tone, 100 * power_at(decoded->samples, 620, 48'000));
  EXPECT_GT(at_tone, 100 * power_at(decoded->samples, 300, 48'000));
}

TEST_F(PulseAudioTest, TheGainScalesWhatIsPlayed) {
  const auto wav = tone(440, 0.8, 0.15F);
  const auto plain = capture_playback(wav, 1.0F);
  const auto doubled = capture_playback(wav, 2.0F);
  ASSERT_TRUE(plain) << plain.error().to_string();
  ASSERT_TRUE(doubled) << doubled.error().to_string();
  const double ratio = loudest_window(decode_wav(doubled->wav)->samples) /
                       loudest_window(decode_wav(plain->wav)->samples);
  EXPECT_NEAR(ratio, 2.0, 0.2);
}

// The monitor stays connected but delivers nothing while its sink is suspended: a stop still
// ends the recording at once.
TEST_F(PulseAudioTest, AStopEndsARecordingWhoseSourceHasStoppedDelivering) {
  std::atomic<bool> running{true};
  auto recording = std::async(std::launch::async, [&] {
    return record_voice_note(*platform::pulse_audio_host(), running);
  });
  ASSERT_TRUE(server_.wait_for_recording());
  ASSERT_TRUE(server_.suspend_sink(true));
  // The recorder drains what the stream held and then waits on a source that sends nothing.
  std::this_thread::sleep_for(milliseconds(300));
  const auto stopped = std::chrono::steady_clock::now();
  running = false;
  const bool ended = recording.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - stopped;
  // A stuck recorder is let go by the source's return, so that the test itself ends.
  EXPECT_TRUE(server_.suspend_sink(false));
  ASSERT_TRUE(ended);
  EXPECT_LT(took, milliseconds(200));
}

TEST(PulseAudioWithoutAServer, FindsNeitherMicrophoneNorSpeaker) {
  const test::TempDir folder;
  const test::ScopedEnv server("PULSE_SERVER", "unix:" + (folder.path() / "none").string());
  std::atomic<bool> running{true};
  const auto note = record_voice_note(*platform::pulse_audio_host(), running);
  ASSERT_FALSE(note);
  EXPECT_EQ(note.error().to_string(), kMicrophoneMissing);
  const auto played = play_wav_bytes(*platform::pulse_audio_host(), tone(440, 0.1, 0.1F), 1.0F);
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error().to_string(), kPlaybackUnavailable);
}

}  // namespace
}  // namespace zb::media
