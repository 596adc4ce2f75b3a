// The player's queue: buffers play in order and count until played to their end, a clear or a
// release cuts the playing one short, and a sink that fails ends the player.

#include "backend/platform/queued_player.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/wav_file_audio.hpp"
#include "support/temp_dir.hpp"

namespace zb::platform {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

// One channel at 8,000 samples a second: 8,000 samples last a second, which is what the waits and
// limits below are measured against.
constexpr AudioFormat kFormat{8'000, 1};

std::vector<float> buffer_of(std::size_t samples, float value) {
  return std::vector<float>(samples, value);
}

class QueuedPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override { audio_.set_speaker(folder_.path()); }
  std::unique_ptr<AudioPlayer> open() {
    auto player = audio_.default_output()->open_player(kFormat);
    EXPECT_TRUE(player);
    // A failed open is recorded here and gives null, so each test asserts on the pointer before
    // using it.
    return player ? std::move(*player) : nullptr;
  }
  // Declared before audio_, so it is destroyed after it: the folder object outlives the audio
  // object that was given its path.
  test::TempDir folder_;
  testing::WavFileAudio audio_;
};

TEST_F(QueuedPlayerTest, PlaysBuffersInOrderAndCountsThemUntilPlayed) {
  auto player = open();
  ASSERT_NE(player, nullptr);
  player->append(buffer_of(800, 0.1F));
  player->append(buffer_of(800, 0.2F));
  player->append(buffer_of(800, 0.3F));
  EXPECT_EQ(player->queued_buffers(), 3u);
  // The first one ends after 100 ms and leaves the queue; the second one, playing, still counts.
  const auto deadline = Steady::now() + std::chrono::seconds(2);
  // The deadline only bounds a failing run: if no buffer ever ends, the loop stops after two
  // seconds with the count still 3 and the next check fails.
  while (player->queued_buffers() == 3 && Steady::now() < deadline)
    std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(player->queued_buffers(), 2u);
  EXPECT_TRUE(player->wait_until_played());
  EXPECT_EQ(player->queued_buffers(), 0u);
  player.reset();

  const auto played = audio_.played();
  // Three buffers through one player make one sound of 2,400 samples, not three sounds.
  ASSERT_EQ(played.size(), 1u);
  std::vector<float> expected = buffer_of(800, 0.1F);
  for (const float value : {0.2F, 0.3F}) {
    const auto more = buffer_of(800, value);
    expected.insert(expected.end(), more.begin(), more.end());
  }
  EXPECT_EQ(played[0].samples, expected);
}

TEST_F(QueuedPlayerTest, AClearOrAReleaseCutsThePlayingBufferShort) {
  // The first pass clears and then releases the player, the second only releases it, so each way
  // of cutting is timed alone.
  for (const bool clear : {true, false}) {
    auto player = open();
    ASSERT_NE(player, nullptr);
    player->append(buffer_of(8'000, 0.1F));
    player->append(buffer_of(8'000, 0.2F));
    // Long enough for the first one-second buffer to start, and far too short for it to end.
    std::this_thread::sleep_for(milliseconds(50));
    const auto cut = Steady::now();
    if (clear) {
      player->clear();
      EXPECT_EQ(player->queued_buffers(), 0u);
      EXPECT_TRUE(player->wait_until_played());
    }
    player.reset();
    // Nearly two seconds of sound are still queued at the cut, so playing on to the end would
    // overrun this limit.
    EXPECT_LT(Steady::now() - cut, milliseconds(300)) << clear;
  }
  for (const testing::PlayedSound& sound : audio_.played()) {
    // Fewer than 4,000 samples means that the first buffer was cut before its half; more than none
    // means that it had started.
    EXPECT_LT(sound.samples.size(), 8'000u / 2);
    EXPECT_GT(sound.samples.size(), 0u);
  }
}

TEST_F(QueuedPlayerTest, TheGainAppliesFromTheNextChunk) {
  auto player = open();
  ASSERT_NE(player, nullptr);
  player->set_gain(4.0F);
  player->append({0.1F, -0.3F, 0.5F});
  ASSERT_TRUE(player->wait_until_played());
  player.reset();
  // The products are 0.4, -1.2 and 2.0, and the last two are clamped to the range from -1 to 1.
  // The first is written as a product to get the same float rounding.
  EXPECT_EQ(audio_.played().at(0).samples, (std::vector<float>{0.1F * 4.0F, -1.0F, 1.0F}));
}

// Only write fails. Since drain reports success, a false result from the wait must come from the
// refused write.
class FailingSink final : public PcmSink {
 public:
  bool write(std::span<const float>) override { return false; }
  bool drain() override { return true; }
};

TEST(QueuedPlayer, ASinkThatFailsEndsThePlayer) {
  QueuedPlayer player(kFormat, std::make_unique<FailingSink>());
  player.append(buffer_of(800, 0.1F));
  EXPECT_FALSE(player.wait_until_played());
  // The wait has already returned false, so this buffer reaches a player that has ended: it must
  // not be counted, or the queue would never empty.
  player.append(buffer_of(800, 0.1F));
  EXPECT_EQ(player.queued_buffers(), 0u);
}

}  // namespace
}  // namespace zb::platform
