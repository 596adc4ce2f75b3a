// The playback thread on a recording player: the speaking level, the backlog rule, how it stops
// and what its guard logs; and a tone from the WAV microphone through both audio threads.

#include "webrtc_call/playback_thread.hpp"

#include <gtest/gtest.h>

#include <future>

#include "backend/media/wav_playback.hpp"
#include "call-engine/call_audio_support.hpp"
#include "platform/wav_file_audio.hpp"
#include "webrtc_call/capture_thread.hpp"

namespace zb::call {
namespace {

using testing::LogFolder;
using testing::make_flag;

TEST(SpeakingLevel, IsTheMeanAbsoluteValueStrictlyAboveTheThreshold) {
  const auto constant = [](float value) { return std::vector<float>(960, value); };
  std::vector<float> half_loud(960, 0.0F);
  // The even positions get +0.026 and -0.026 in turn and the odd ones stay 0, so the absolute
  // values add up to 480 * 0.026 = 12.48, and 12.48 / 960 is exactly the threshold of 0.013. A
  // signed mean would give 0 here and a peak or root mean square would lie above the threshold, so
  // this case pins down the measure that is used.
  for (std::size_t i = 0; i < 480; ++i) half_loud[2 * i] = (i % 2 == 0 ? 2 : -2) * 0.013F;
  struct Case {
    std::string name;
    std::vector<float> samples;
    bool speaking;
  };
  // The comparison is strict: a mean of 0.013 is not speech and one of 0.0131 is, whatever the
  // sign. An empty packet has no mean and must count as silence.
  const std::vector<Case> cases = {
      {"exactly the threshold", constant(0.013F), false},
      {"exactly the threshold, negative", constant(-0.013F), false},
      {"just above it", constant(0.0131F), true},
      {"just above it, negative", constant(-0.0131F), true},
      {"half the samples at twice the threshold", half_loud, false},
      {"silence", constant(0.0F), false},
      {"no samples", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(sounds_like_speech(c.samples), c.speaking) << c.name;
}

class PlaybackThreadTest : public ::testing::Test {
 protected:
  // Runs the guarded thread over `packets`, queued and then closed.
  void play(const std::vector<OpusPacket>& packets, platform::AudioHost& audio) {
    // Nothing reads while the packets are queued, so the channel has to hold them all. The one
    // place more keeps the capacity above zero for an empty list.
    Channel<OpusPacket> channel(packets.size() + 1);
    for (auto packet : packets) channel.sender.try_send(std::move(packet));
    // Closing the channel is what lets the guarded loop return, since it runs on the test's own
    // thread. With the sender still open and the flag set, it would wait for another packet.
    channel.sender.reset();
    // One flag is passed twice, as the first and as the last flag argument, so a test that reads
    // keep_running_ sees it cleared through either of them.
    guard_playback_thread(audio, keep_running_, peer_speaking_, std::move(channel.receiver),
                          keep_running_);
  }
  void play(const std::vector<OpusPacket>& packets) { play(packets, output_); }

  // One packet is 20 ms, so a count of 6 makes a tone of 0.12 s, which is 5760 samples at 48 kHz
  // or six frames of 960. An amplitude of 0 gives packets of encoded silence.
  std::vector<OpusPacket> tone_packets(std::size_t count, float amplitude = 0.3F) const {
    return testing::encode_voice(
        testing::tone(440, static_cast<double>(count) * 0.02, 48'000, amplitude));
  }

  LogFolder log_;
  testing::RecordingOutput output_;
  SharedFlag keep_running_ = make_flag(true);
  SharedFlag peer_speaking_ = make_flag(false);
};

TEST_F(PlaybackThreadTest, QueuesEachPacketAndDropsABacklogOfFour) {
  play(tone_packets(6));
  // The recording output does not play its queue down. Packets 1 to 4 pile up, packet 5 finds four
  // waiting and clears them before it is appended, and packet 6 joins it, which leaves two queued.
  const std::vector<std::string> calls = {"append 960", "append 960", "append 960", "append 960",
                                          "clear",      "append 960", "append 960"};
  EXPECT_EQ(output_.log->calls, calls);
  EXPECT_EQ(output_.log->queue.size(), 2U);
  EXPECT_EQ(output_.log->opened, (std::vector<platform::AudioFormat>{{48'000, 1}}));
  // A closed channel is a normal end: the flag stays set and nothing is logged.
  EXPECT_TRUE(keep_running_->load());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(PlaybackThreadTest, TellsPacketByPacketWhetherThePeerSpeaks) {
  // An Opus decoder carries state from packet to packet. Five packets per part let it settle at
  // the new level before the last packet decides the flag.
  const auto loud = tone_packets(5);
  const auto quiet = tone_packets(5, 0.0F);
  std::vector<OpusPacket> ending_quiet = loud;
  ending_quiet.insert(ending_quiet.end(), quiet.begin(), quiet.end());
  play(ending_quiet);
  EXPECT_FALSE(peer_speaking_->load());

  std::vector<OpusPacket> ending_loud = quiet;
  ending_loud.insert(ending_loud.end(), loud.begin(), loud.end());
  play(ending_loud);
  EXPECT_TRUE(peer_speaking_->load());
}

TEST_F(PlaybackThreadTest, KeepsTheTonesPitch) {
  play(tone_packets(50));
  // The first 4800 samples, five packets or 100 ms, are left out as the codec's start. Of the 50 *
  // 960 = 48000 samples, 43200 remain to measure.
  const std::vector<float> settled(output_.log->appended.begin() + 4800,
                                   output_.log->appended.end());
  EXPECT_NEAR(testing::dominant_frequency(settled, 48'000, 300, 600), 440, 5);
}

TEST_F(PlaybackThreadTest, AClearedFlagStopsBeforeTheNextWait) {
  keep_running_->store(false);
  Channel<OpusPacket> channel(kRemotePacketsCapacity);
  // A packet is ready before the thread starts, so an empty call list shows that the flag is read
  // ahead of the channel.
  channel.sender.try_send(std::move(tone_packets(1).front()));
  guard_playback_thread(output_, keep_running_, peer_speaking_, std::move(channel.receiver),
                        keep_running_);
  EXPECT_TRUE(output_.log->calls.empty());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(PlaybackThreadTest, ABrokenPacketEndsTheCall) {
  play({tone_packets(1).front(), OpusPacket{0x03, 0x00}, tone_packets(1).front()});
  // The second packet stops the thread, so the valid third one is not played.
  EXPECT_EQ(output_.log->calls, std::vector<std::string>{"append 960"});
  EXPECT_FALSE(keep_running_->load());
  EXPECT_EQ(log_.lines(), std::vector<std::string>{
                              "WebRTC playback stopped: opus_decode_float: corrupted stream"});
}

TEST_F(PlaybackThreadTest, NoOutputDeviceEndsTheCall) {
  platform::testing::WavFileAudio silent;
  play(tone_packets(1), silent);
  EXPECT_FALSE(keep_running_->load());
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"WebRTC playback stopped: " +
                                                   std::string(media::kPlaybackUnavailable)});
}

TEST_F(PlaybackThreadTest, AFaultInTheBodyEndsOnlyTheCall) {
  // This fault is an exception and not a returned error. The guard catches it, clears the flag and
  // logs a fixed line without the exception's text.
  testing::ThrowingHost host;
  play(tone_packets(1), host);
  EXPECT_FALSE(keep_running_->load());
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{"WebRTC playback panicked; ending only the call session"});
}

TEST_F(PlaybackThreadTest, PlaysWhatTheCaptureThreadEncoded) {
  platform::testing::WavFileAudio audio;
  platform::testing::WavMicrophone microphone;
  microphone.wav =
      platform::testing::encode_pcm16_wav({16'000, 1}, testing::tone(440, 1.0, 16'000, 0.4F));
  audio.set_microphone(microphone);
  // The capture side runs to its end before playback begins, so the channel must hold the whole
  // second of sound: 50 packets of 20 ms, within the 64 places.
  Channel<OpusPacket> packets(64);
  guard_capture_thread(audio, keep_running_, make_flag(false), std::move(packets.sender),
                       keep_running_);
  guard_playback_thread(output_, keep_running_, peer_speaking_, std::move(packets.receiver),
                        keep_running_);
  // The capture must also have left keep_running_ set, or playback would have appended nothing.
  // The samples of cleared backlogs still count in this total.
  ASSERT_EQ(output_.log->appended.size(), 50U * 960);
  EXPECT_TRUE(peer_speaking_->load());
  const std::vector<float> settled(output_.log->appended.begin() + 4800,
                                   output_.log->appended.end());
  // The microphone delivers 16 kHz and the player takes 48 kHz. A wrong conversion between the
  // rates would move the tone away from 440 Hz.
  EXPECT_NEAR(testing::dominant_frequency(settled, 48'000, 300, 600), 440, 5);
  EXPECT_TRUE(log_.lines().empty());
}

}  // namespace
}  // namespace zb::call
