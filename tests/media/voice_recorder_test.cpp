// The voice-note recorder over a WAV file as microphone: how frames are mixed, the file it
// makes, when a recording is refused, and how it stops.

#include "backend/media/voice_recorder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/wav_file_audio.hpp"

namespace zb::media {
namespace {

using platform::AudioFormat;
using platform::testing::WavFileAudio;
using platform::testing::WavMicrophone;
using std::chrono::milliseconds;

// Records from a WAV file posing as the microphone and checks the bytes, duration or error that
// come back. Most tests go through the fixture's `record`, which advances a virtual clock when the
// file runs out, so the time a recording took is set apart from the number of samples it holds.
// Tests about stopping, pacing and device failures set up the microphone themselves. The recorder
// reads the `running_` flag while it works, so a test that clears it decides when the recording
// ends.
std::uint32_t recorded_le32_at(const std::vector<std::uint8_t>& file, std::size_t at) {
  return file[at] | file[at + 1] << 8 | file[at + 2] << 16 | std::uint32_t{file[at + 3]} << 24;
}
std::uint16_t recorded_le16_at(const std::vector<std::uint8_t>& file, std::size_t at) {
  return static_cast<std::uint16_t>(file[at] | file[at + 1] << 8);
}

// `frames` repetitions of `frame` as a float WAV.
std::vector<std::uint8_t> repeated(AudioFormat format, const std::vector<float>& frame,
                                   std::size_t frames) {
  // Samples are interleaved, so appending whole frames keeps the channels in order.
  std::vector<float> samples;
  for (std::size_t i = 0; i < frames; ++i)
    samples.insert(samples.end(), frame.begin(), frame.end());
  return platform::testing::encode_float_wav(format, samples);
}

class VoiceRecorderTest : public ::testing::Test {
 protected:
  // A microphone that ends after the file; the recording took a second unless told otherwise.
  Result<RecordedVoiceNote> record(std::vector<std::uint8_t> wav,
                                   milliseconds took = milliseconds(1000)) {
    WavMicrophone microphone;
    microphone.wav = std::move(wav);
    // The clock moves only here, once the samples are used up, so the recorder sees exactly `took`
    // go by however long the test really runs.
    microphone.on_exhausted = [this, took] { clock_.advance(took); };
    audio_.set_microphone(microphone);
    return record_voice_note(audio_, running_, clock_);
  }

  WavFileAudio audio_;
  VirtualClock clock_;
  // Atomic because the stall test clears it while another thread is recording.
  std::atomic<bool> running_{true};
};

TEST_F(VoiceRecorderTest, MixesEveryFrameToOneSampleTruncatedTowardZero) {
  struct Case {
    const char* name;
    std::vector<float> frame;
    std::int16_t sample;
  };
  // The channels are averaged, the mean is held to -1..1 and then scaled by 32,767. A mean of 0.5
  // gives 16,383.5, which is cut to 16,383, and -0.5 gives -16,383; rounding would fail both. The
  // lowest result is -32,767, not -32,768.
  const Case cases[] = {
      {"equal halves", {0.5F, 0.5F}, 16383},
      {"opposite halves", {0.5F, -0.5F}, 0},
      {"mean of minus a half", {-0.25F, -0.75F}, -16383},
      {"mono minus a half", {-0.5F}, -16383},
      {"full scale", {1.0F}, 32767},
      {"above full scale", {1.5F, 1.25F}, 32767},
      {"minus full scale", {-1.0F, -1.0F}, -32767},
      {"far below full scale", {-3.0F}, -32767},
  };
  for (const Case& c : cases) {
    const AudioFormat format{48'000, static_cast<std::uint16_t>(c.frame.size())};
    // 48,000 frames are exactly one second, the least that is not refused as too short.
    const auto note = record(repeated(format, c.frame, 48'000));
    ASSERT_TRUE(note) << c.name << ": " << note.error().to_string();
    ASSERT_EQ(note->wav.size(), 44u + 96'000u) << c.name;
    // The first, a middle and the last sample, at two bytes each after the 44-byte header.
    for (const std::size_t at : {44u, 44u + 2 * 24'000u, 44u + 2 * 47'999u}) {
      EXPECT_EQ(static_cast<std::int16_t>(recorded_le16_at(note->wav, at)), c.sample)
          << c.name << " at " << at;
    }
  }
}

TEST_F(VoiceRecorderTest, WritesMonoSixteenBitAtTheMicrophonesOwnRate) {
  // The rate is kept while two channels become one, so the byte rate is 44,100 × 2 and a block is
  // 2 bytes.
  const auto note = record(repeated({44'100, 2}, {0.25F, 0.25F}, 44'100));
  ASSERT_TRUE(note) << note.error().to_string();
  const std::vector<std::uint8_t>& wav = note->wav;
  ASSERT_EQ(wav.size(), 44u + 88'200u);
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  EXPECT_EQ(recorded_le32_at(wav, 4), wav.size() - 8);
  EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(recorded_le32_at(wav, 16), 16u);
  EXPECT_EQ(recorded_le16_at(wav, 20), 1u);
  EXPECT_EQ(recorded_le16_at(wav, 22), 1u);
  EXPECT_EQ(recorded_le32_at(wav, 24), 44'100u);
  EXPECT_EQ(recorded_le32_at(wav, 28), 88'200u);
  EXPECT_EQ(recorded_le16_at(wav, 32), 2u);
  EXPECT_EQ(recorded_le16_at(wav, 34), 16u);
  // There is no tag chunk here, so "data" follows "fmt " directly and the samples start at 44.
  EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
  EXPECT_EQ(recorded_le32_at(wav, 40), 88'200u);
  EXPECT_EQ(note->duration_ms, 1000u);
}

TEST_F(VoiceRecorderTest, KeepsOneSecondRecordedOverAtLeastNineTenthsOfASecond) {
  // 900 ms is the shortest time accepted; the next test shows 899 ms refused.
  const auto note = record(repeated({48'000, 1}, {0.1F}, 48'000), milliseconds(900));
  ASSERT_TRUE(note) << note.error().to_string();
  EXPECT_EQ(note->wav.size(), 96'044u);
  EXPECT_EQ(recorded_le32_at(note->wav, 4), 96'036u);
  // The duration follows from the sample count, not from the 900 ms on the clock.
  EXPECT_EQ(note->duration_ms, 1000u);
}

TEST_F(VoiceRecorderTest, RefusesRecordingsThatAreTooShort) {
  struct Case {
    const char* name;
    std::size_t samples;
    milliseconds took;
  };
  // Each case breaks one of the two limits and meets the other. 47,999 samples at 48,000 Hz come
  // to 999.98 ms, which falls short even though the clock shows five seconds.
  const Case cases[] = {
      {"999 ms of samples", 47'999, milliseconds(5000)},
      {"a second of samples in less than 0.9 s", 48'000, milliseconds(899)},
  };
  for (const Case& c : cases) {
    const auto note = record(repeated({48'000, 1}, {0.1F}, c.samples), c.took);
    ASSERT_FALSE(note) << c.name;
    EXPECT_EQ(note.error().to_string(), kVoiceNoteTooShort) << c.name;
  }
}

TEST_F(VoiceRecorderTest, AStreamThatFailsKeepsTheWholeFramesRecordedSoFar) {
  // 1000 stereo frames and half of one more.
  std::vector<float> samples(2001, 0.5F);
  // At 1,000 Hz the 1,000 whole frames are just one second, so the note is kept. The odd sample
  // has no partner to be averaged with and is dropped, leaving 2,000 bytes of data.
  const auto note = record(platform::testing::encode_float_wav({1000, 2}, samples));
  ASSERT_TRUE(note) << note.error().to_string();
  EXPECT_EQ(note->wav.size(), 44u + 2000u);
  EXPECT_EQ(note->duration_ms, 1000u);
}

TEST_F(VoiceRecorderTest, AFlagAlreadyClearedRecordsOneFrame) {
  WavMicrophone microphone;
  microphone.wav = repeated({48'000, 2}, {0.5F, 0.5F}, 48'000);
  audio_.set_microphone(microphone);
  running_ = false;
  const auto note = record_voice_note(audio_, running_, clock_);
  ASSERT_FALSE(note);
  EXPECT_EQ(note.error().to_string(), kVoiceNoteTooShort);
  // Two samples are one stereo frame: the flag is looked at after a frame has been taken, not
  // before the first.
  EXPECT_EQ(*microphone.samples_taken, 2u);
}

TEST_F(VoiceRecorderTest, AStopIsNoticedWhileTheMicrophoneStalls) {
  std::promise<void> stalled;
  WavMicrophone microphone;
  // 480 samples are 10 ms, so the microphone soon has nothing more to give.
  microphone.wav = repeated({48'000, 1}, {0.1F}, 480);
  microphone.at_end = WavMicrophone::AtEnd::stall;
  // A promise can be set only once, so this relies on the callback running a single time.
  microphone.on_exhausted = [&] { stalled.set_value(); };
  audio_.set_microphone(microphone);
  // `std::launch::async` forces a thread of its own; a deferred call would never start under
  // `wait_for`. The future is declared after what the lambda uses, and its destructor waits for
  // the recording, so those objects outlive the thread.
  auto recording =
      std::async(std::launch::async, [&] { return record_voice_note(audio_, running_, clock_); });
  stalled.get_future().wait();
  // Without a stop the recorder keeps waiting for the stalled microphone instead of giving up.
  EXPECT_EQ(recording.wait_for(milliseconds(150)), std::future_status::timeout);

  // Taken before the flag is cleared so that the whole reaction time is counted.
  const auto stopped = std::chrono::steady_clock::now();
  running_ = false;
  ASSERT_EQ(recording.wait_for(milliseconds(200)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, milliseconds(200));
  const auto note = recording.get();
  ASSERT_FALSE(note);
  EXPECT_EQ(note.error().to_string(), kVoiceNoteTooShort);
}

TEST_F(VoiceRecorderTest, AMicrophonePacedInRealTimeTakesItsTime) {
  WavMicrophone microphone;
  microphone.wav = repeated({8'000, 1}, {0.1F}, 2'000);
  microphone.pace = WavMicrophone::Pace::real_time;
  audio_.set_microphone(microphone);
  const auto started = std::chrono::steady_clock::now();
  // No virtual clock is passed here, because the pacing has to be measured in real time. 2,000
  // samples at 8,000 Hz take 250 ms, and the check allows 10 ms less.
  const auto note = record_voice_note(audio_, running_);
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(240));
  ASSERT_FALSE(note);
  EXPECT_EQ(note.error().to_string(), kVoiceNoteTooShort);
  EXPECT_EQ(*microphone.samples_taken, 2'000u);
}

TEST_F(VoiceRecorderTest, DeviceFailuresGiveTheirOwnTexts) {
  struct Case {
    const char* name;
    std::optional<WavMicrophone> microphone;
    std::string_view text;
  };
  WavMicrophone no_format;
  no_format.wav = repeated({48'000, 1}, {0.1F}, 48'000);
  no_format.format_fails = true;
  // Copied from the case before and changed so that only opening fails, which shows that the
  // format was obtained first.
  WavMicrophone busy = no_format;
  busy.format_fails = false;
  busy.open_fails = true;
  const Case cases[] = {
      {"no microphone", std::nullopt, kMicrophoneMissing},
      {"no configuration", no_format, kMicrophoneConfigUnavailable},
      {"cannot be opened", busy, kMicrophoneOpenFailed},
  };
  for (const Case& c : cases) {
    audio_.set_microphone(c.microphone);
    const auto note = record_voice_note(audio_, running_, clock_);
    ASSERT_FALSE(note) << c.name;
    EXPECT_EQ(note.error().to_string(), c.text) << c.name;
  }
}

TEST(VoiceNoteRefusal, TheSizeLimitLiesWhereBothSizeFieldsStillFit) {
  // One second in nanoseconds, long enough that only the sample count can lead to a refusal.
  const std::int64_t second = 1'000'000'000;
  // The RIFF size is 36 plus two bytes per sample and is the larger of the two fields. It fits in
  // 32 bits up to 2,147,483,629 samples; one more makes it 4,294,967,296.
  EXPECT_EQ(voice_note_refusal(kMaxVoiceNoteSamples, 48'000, second), std::nullopt);
  EXPECT_EQ(voice_note_refusal(kMaxVoiceNoteSamples + 1, 48'000, second), kVoiceNoteTooLarge);
  // The duration is worked out in 64 bits: samples × 1000 overflows 32.
  EXPECT_EQ(voice_note_duration_ms(kMaxVoiceNoteSamples + 1, 48'000), 44'739'242u);
}

}  // namespace
}  // namespace zb::media
