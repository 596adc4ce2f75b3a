// Playback of WAV files on the speaker double: what reaches the device, the gain's bounds,
// and the two failures.

#include "backend/media/wav_playback.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "backend/media/wav.hpp"
#include "platform/wav_file_audio.hpp"
#include "support/temp_dir.hpp"

namespace zb::media {
namespace {

using platform::testing::WavFileAudio;

// Plays small WAV files made in memory through the speaker double and compares what arrived with
// what was sent. The double needs a folder before it counts as an output device, and it leaves a
// file there for each sound, which the fixture reads back with the project's own decoder. Other
// tests look at the samples the double recorded, or at the error text when decoding or the device
// fails. Since playing returns only after the sound has ended, results can be checked straight
// after the call.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class WavPlaybackTest : public ::testing::Test {
 protected:
  void SetUp() override { audio_.set_speaker(folder_.path()); }

  // What the speaker wrote for the one sound played.
  media::DecodedWav written() {
    // A function that returns a value cannot use the ASSERT macros, so a failed expectation is
    // followed by an empty result instead of reading from an empty list.
    const auto played = audio_.played();
    EXPECT_EQ(played.size(), 1u);
    if (played.empty()) return {};
    auto decoded = decode_wav(read_file(played.back().file));
    EXPECT_TRUE(decoded);
    return decoded ? std::move(*decoded) : media::DecodedWav{};
  }

  // Declared before `audio_` and so destroyed after it: the folder outlasts the double that writes
  // there.
  test::TempDir folder_;
  WavFileAudio audio_;
};

TEST_F(WavPlaybackTest, PlaysAFileWithAnExtraChunkInItsOwnFormat) {
  const std::vector<float> samples = {0.25F, -0.25F, 0.5F, -0.5F, 0.0F, 0.125F};
  std::vector<std::uint8_t> file = platform::testing::encode_pcm16_wav({22'050, 2}, samples);
  // A "LIST" chunk between "fmt " and "data".
  const std::vector<std::uint8_t> list = {'L', 'I', 'S', 'T', 4, 0, 0, 0, 'I', 'N', 'F', 'O'};
  // "fmt " ends at 36: 12 bytes of RIFF header, 8 of chunk header and 16 of content.
  file.insert(file.begin() + 36, list.begin(), list.end());
  ASSERT_TRUE(play_wav_bytes(audio_, file, 1.0F));
  // Comparing with the decoded file rather than `samples` leaves the rounding to 16 bits out of
  // the test.
  const auto expected = decode_wav(file);
  ASSERT_TRUE(expected);
  const media::DecodedWav played = written();
  EXPECT_EQ(played.format, (platform::AudioFormat{22'050, 2}));
  EXPECT_EQ(played.samples, expected->samples);
}

TEST_F(WavPlaybackTest, HoldsTheGainToItsBoundsAndSaturates) {
  const std::vector<float> samples = {0.25F, -0.25F, 0.6F, -0.6F, 0.0F};
  const auto file = platform::testing::encode_float_wav({8'000, 1}, samples);
  // Volume asked for and gain expected, which is held to 0.5..2. At a gain of 2, 0.6 becomes 1.2
  // and is cut to 1; at 1.5 it becomes 0.9 and passes unchanged by the limit.
  const std::pair<float, float> cases[] = {{0.3F, 0.5F}, {3.0F, 2.0F}, {1.0F, 1.0F}, {1.5F, 1.5F}};
  for (const auto& [volume, gain] : cases) {
    // A fresh double for each case, so that exactly one sound is on its list.
    WavFileAudio audio;
    audio.set_speaker(folder_.path());
    ASSERT_TRUE(play_wav_bytes(audio, file, volume)) << volume;
    const auto played = audio.played();
    ASSERT_EQ(played.size(), 1u);
    ASSERT_EQ(played[0].samples.size(), samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
      EXPECT_EQ(played[0].samples[i], std::clamp(samples[i] * gain, -1.0F, 1.0F))
          << volume << " at " << i;
    }
  }
}

TEST_F(WavPlaybackTest, ReturnsOnceTheSoundHasPlayed) {
  const auto file =
      platform::testing::encode_pcm16_wav({8'000, 1}, std::vector<float>(2'400, 0.1F));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(play_wav_bytes(audio_, file, 1.0F));
  // 2,400 samples at 8,000 Hz last 300 ms; the limit leaves 20 ms for timing.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(280));
  EXPECT_EQ(written().samples.size(), 2'400u);
}

TEST_F(WavPlaybackTest, FilesItCannotDecodeGiveTheDecodeText) {
  std::vector<std::uint8_t> adpcm = platform::testing::encode_pcm16_wav({8'000, 1}, {0.1F, 0.2F});
  // Byte 20 is the low byte of the encoding field, where 1 is PCM and 2 is ADPCM.
  adpcm[20] = 2;
  const std::string text = "not a sound at all";
  const std::pair<const char*, std::vector<std::uint8_t>> cases[] = {
      {"text", {text.begin(), text.end()}},
      {"ADPCM", adpcm},
  };
  for (const auto& [name, file] : cases) {
    const auto played = play_wav_bytes(audio_, file, 1.0F);
    ASSERT_FALSE(played) << name;
    EXPECT_EQ(played.error().to_string(), kVoiceUndecodable) << name;
  }
  // Decoding comes before any output, so a refused file leaves nothing played.
  EXPECT_TRUE(audio_.played().empty());
}

TEST_F(WavPlaybackTest, WithoutAnOutputDeviceNothingPlays) {
  // Takes away the speaker that `SetUp` installed. The file itself is valid, so only the device
  // can be the cause of the failure.
  audio_.set_speaker(std::nullopt);
  const auto file = platform::testing::encode_pcm16_wav({8'000, 1}, {0.1F});
  const auto played = play_wav_bytes(audio_, file, 1.0F);
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error().to_string(), kPlaybackUnavailable);
}

}  // namespace
}  // namespace zb::media
