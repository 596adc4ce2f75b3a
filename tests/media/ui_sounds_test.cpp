// The five interface sounds: their files, their levels and tones, and their threads.

#include "backend/media/ui_sounds.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "backend/media/wav.hpp"
#include "platform/wav_file_audio.hpp"
#include "support/temp_dir.hpp"

namespace zb::media {
namespace {

using platform::testing::WavFileAudio;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Checks the built-in clips at two levels: first the bytes and the decoded samples, then their
// playback through the speaker double. A table gives the expected size, length and pitch of each
// clip, and the tests look the clip up by its kind, decode it and measure windows of the samples
// given in seconds. The measuring helpers turn seconds into sample indexes with this rate, so they
// fit only mono clips at 44,100 Hz, which the header test confirms. The playback tests run against
// real time, so their limits leave room for scheduling.
constexpr double kRate = 44'100;

// The two sizes depend on each other: 78 header bytes plus two per sample, so 8,820 samples make
// 17,718 bytes. `sounding_s` is shorter than the clip, since silence follows the tone: 8,820
// samples last 0.2 s, of which 0.130 s sound.
struct ExpectedClip {
  const char* kind;
  std::size_t file_bytes;
  std::size_t samples;
  double sounding_s;
  double start_hz;
  double end_hz;
};

constexpr ExpectedClip kClips[] = {
    {"message_in", 17'718, 8'820, 0.130, 660, 880},
    {"message_out", 15'512, 7'717, 0.120, 520, 780},
    {"call_ring", 174'714, 87'318, 1.770, 440, 440},
    {"call_end", 33'152, 16'537, 0.240, 520, 390},
    {"error", 28'302, 14'112, 0.190, 310, 260},
};

// The top byte is widened before its shift because a plain `int` could not hold a value of 128 or
// more moved up by 24 bits. The caller must make sure that four bytes remain at `at`.
std::uint32_t le32_at(std::span<const std::uint8_t> file, std::size_t at) {
  return file[at] | file[at + 1] << 8 | file[at + 2] << 16 | std::uint32_t{file[at + 3]} << 24;
}
std::uint16_t le16_at(std::span<const std::uint8_t> file, std::size_t at) {
  return static_cast<std::uint16_t>(file[at] | file[at + 1] << 8);
}
std::string text_at(std::span<const std::uint8_t> file, std::size_t at, std::size_t size) {
  return {file.begin() + static_cast<std::ptrdiff_t>(at),
          file.begin() + static_cast<std::ptrdiff_t>(at + size)};
}

// The tone's frequency over [from_s, to_s), from the first and last zero crossing in it.
double frequency_in(const std::vector<float>& samples, double from_s, double to_s) {
  // Positions are in samples, with fractions.
  std::vector<double> crossings;
  const auto end = std::min(samples.size(), static_cast<std::size_t>(to_s * kRate));
  // Starting one past the window's first sample keeps `i - 1` inside the window, and also keeps it
  // from wrapping at zero.
  for (auto i = static_cast<std::size_t>(from_s * kRate) + 1; i < end; ++i) {
    const float a = samples[i - 1];
    const float b = samples[i];
    // A straight line between the two samples places the crossing: a = 0.1 and b = -0.3 cross a
    // quarter of the way on. The signs differ, so `a - b` cannot be zero.
    if ((a < 0) != (b < 0)) crossings.push_back(static_cast<double>(i - 1) + a / (a - b));
  }
  // Neighbouring crossings are half a period apart, so n of them span (n - 1) / 2 periods. Three
  // are the least that span a whole one; with fewer the result is 0, which fails the comparisons
  // below.
  if (crossings.size() < 3) return 0;
  return (static_cast<double>(crossings.size()) - 1) / 2 /
         ((crossings.back() - crossings.front()) / kRate);
}

// The largest magnitude in the window. `to_s` may lie past the end, as the 10 used below does, and
// an empty window gives 0.
float peak_in(const std::vector<float>& samples, double from_s, double to_s) {
  float peak = 0;
  const auto end = std::min(samples.size(), static_cast<std::size_t>(to_s * kRate));
  for (auto i = static_cast<std::size_t>(from_s * kRate); i < end; ++i)
    peak = std::max(peak, std::abs(samples[i]));
  return peak;
}

TEST(UiSoundClips, AreMonoSixteenBitFilesWithASoftwareTag) {
  for (const ExpectedClip& expected : kClips) {
    const auto clip = ui_sound_clip(expected.kind);
    ASSERT_TRUE(clip) << expected.kind;
    const std::span<const std::uint8_t> file = *clip;
    ASSERT_EQ(file.size(), expected.file_bytes) << expected.kind;
    EXPECT_EQ(text_at(file, 0, 4), "RIFF");
    EXPECT_EQ(le32_at(file, 4), file.size() - 8) << expected.kind;
    EXPECT_EQ(text_at(file, 8, 8), "WAVEfmt ");
    EXPECT_EQ(le32_at(file, 16), 16u);
    EXPECT_EQ(le16_at(file, 20), 1u);
    EXPECT_EQ(le16_at(file, 22), 1u);
    EXPECT_EQ(le32_at(file, 24), 44'100u);
    EXPECT_EQ(le32_at(file, 28), 88'200u);
    EXPECT_EQ(le16_at(file, 32), 2u);
    EXPECT_EQ(le16_at(file, 34), 16u);
    // The tag's chunk stands between "fmt " and "data": 8 header bytes and 26 of content put
    // "data" at 70 and the first sample at 78.
    EXPECT_EQ(text_at(file, 36, 4), "LIST");
    // 26 is 4 for "INFO", 8 for the "ISFT" header and 14 for its text.
    EXPECT_EQ(le32_at(file, 40), 26u);
    EXPECT_EQ(text_at(file, 44, 8), "INFOISFT");
    EXPECT_EQ(le32_at(file, 52), 14u);
    EXPECT_EQ(text_at(file, 70, 4), "data");
    EXPECT_EQ(le32_at(file, 74), expected.samples * 2) << expected.kind;

    const auto decoded = decode_wav(file);
    ASSERT_TRUE(decoded) << expected.kind;
    EXPECT_EQ(decoded->samples.size(), expected.samples) << expected.kind;
  }
}

TEST(UiSoundClips, AreSoftTonesThatSoundWhereTheyShouldAndFallSilent) {
  for (const ExpectedClip& expected : kClips) {
    const auto decoded = decode_wav(*ui_sound_clip(expected.kind));
    ASSERT_TRUE(decoded) << expected.kind;
    const std::vector<float>& samples = decoded->samples;
    // Decibels relative to full scale: the range below means a peak of roughly 0.016 to 0.032.
    const double peak_db = 20 * std::log10(peak_in(samples, 0, 10));
    EXPECT_GE(peak_db, -36) << expected.kind;
    EXPECT_LE(peak_db, -30) << expected.kind;
    // Sounding throughout its part, silent after it.
    for (double t = 0.01; t + 0.02 < expected.sounding_s - 0.03; t += 0.02) {
      // A 20 ms window holds several periods even of the lowest tone, so a zero crossing alone
      // cannot make its peak zero.
      EXPECT_GT(peak_in(samples, t, t + 0.02), 0.0F) << expected.kind << " at " << t;
    }
    EXPECT_EQ(peak_in(samples, expected.sounding_s, 10), 0.0F) << expected.kind;
    EXPECT_GT(peak_in(samples, expected.sounding_s - 0.03, expected.sounding_s), 0.0F) << expected.kind;

    // The sweep, from two windows measured and carried to its ends.
    const double early = 0.02;
    // Far enough from the end that the 30 ms window around it stays within the sounding part.
    const double late = expected.sounding_s - 0.06;
    const double early_hz = frequency_in(samples, early - 0.015, early + 0.015);
    const double late_hz = frequency_in(samples, late - 0.015, late + 0.015);
    // This takes the sweep as linear. For message_in, about 694 Hz at 0.02 s and 778 Hz at 0.07 s
    // give some 1,692 Hz per second, which leads back to 660 at the start and on to 880 at 0.130
    // s.
    const double slope = (late_hz - early_hz) / (late - early);
    const double start_hz = early_hz - slope * early;
    const double end_hz = late_hz + slope * (expected.sounding_s - late);
    EXPECT_NEAR(start_hz, expected.start_hz, expected.start_hz * 0.03) << expected.kind;
    EXPECT_NEAR(end_hz, expected.end_hz, expected.end_hz * 0.03) << expected.kind;
  }
}

TEST(UiSoundClips, TheRingFadesInHoldsAndFadesOut) {
  const auto decoded = decode_wav(*ui_sound_clip("call_ring"));
  ASSERT_TRUE(decoded);
  const std::vector<float>& samples = decoded->samples;
  const float full = peak_in(samples, 0, 10);
  EXPECT_LT(peak_in(samples, 0, 0.05), full * 0.2F);
  EXPECT_LT(peak_in(samples, 0.05, 0.1), peak_in(samples, 0.15, 0.2));
  EXPECT_GT(peak_in(samples, 0.2, 0.25), full * 0.95F);
  EXPECT_GT(peak_in(samples, 1.4, 1.45), full * 0.95F);
  EXPECT_LT(peak_in(samples, 1.7, 1.77), full * 0.3F);
  // The clip is 87,318 samples long, which is 1.98 s, so this covers all of the closing silence.
  EXPECT_EQ(peak_in(samples, 1.77, 1.98), 0.0F);
}

TEST(UiSounds, OnlyTheFiveKindsWrittenExactlyHaveAClip) {
  for (const char* kind : {"Message_in", "call_ring ", "", "MESSAGE_OUT", "call", "error\n"}) {
    EXPECT_FALSE(ui_sound_clip(kind)) << '"' << kind << '"';
  }
}

TEST(UiSounds, AKnownKindPlaysItsClipOnAThreadOfItsOwnAndOtherKindsStartNothing) {
  const test::TempDir folder;
  auto audio = std::make_shared<WavFileAudio>();
  audio->set_speaker(folder.path());
  // These come first so that a device request from one of them would show in the count at the end.
  for (const char* kind : {"Message_in", "call_ring ", ""}) spawn_ui_sound(audio, kind);
  const auto started = std::chrono::steady_clock::now();
  spawn_ui_sound(audio, "call_ring");
  // The ring lasts 1.98 s, so returning this soon means that the caller did not wait for playback.
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(100));
  const auto played = audio->wait_for_played(1, seconds(10));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(played.size(), 1u);
  EXPECT_GE(took, milliseconds(1900));
  EXPECT_LT(took, milliseconds(3000));
  const auto ring = decode_wav(*ui_sound_clip("call_ring"));
  EXPECT_EQ(played[0].format, (platform::AudioFormat{44'100, 1}));
  // Exact equality: the clip reaches the device without any change of gain.
  EXPECT_EQ(played[0].samples, ring->samples);
  EXPECT_EQ(audio->output_requests(), 1u);
}

TEST(UiSounds, WithoutAnOutputDeviceASoundLeavesNoTrace) {
  auto audio = std::make_shared<WavFileAudio>();
  // Calling the worker directly keeps it on this thread, so its effects can be checked at once.
  // The two iterators come from separate lookups, which must therefore refer to the same stored
  // bytes.
  ui_sound_worker(*audio, std::vector<std::uint8_t>(ui_sound_clip("error")->begin(),
                                                    ui_sound_clip("error")->end()));
  EXPECT_EQ(audio->output_requests(), 1u);
  EXPECT_TRUE(audio->played().empty());
}

}  // namespace
}  // namespace zb::media
