// The capture thread on the WAV microphone: mixing, block length and resampling by index, the
// packets it queues, drops and mutes, how it stops, and what its guard logs.

#include "webrtc_call/capture_thread.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <optional>
#include <string_view>

#include "backend/media/voice_recorder.hpp"
#include "call-engine/call_audio_support.hpp"
#include "platform/wav_file_audio.hpp"

namespace zb::call {
namespace {

using platform::AudioFormat;
using platform::testing::WavFileAudio;
using platform::testing::WavMicrophone;
using testing::LogFolder;
using testing::make_flag;

// Takes what is queued right now without waiting. The loop stops on an empty queue as well as on a
// closed one, so call it after the capture has returned, or packets still to come are missed.
std::vector<OpusPacket> drain(ChannelReceiver<OpusPacket>& receiver) {
  std::vector<OpusPacket> packets;
  while (auto packet = receiver.try_receive()) packets.push_back(std::move(*packet));
  return packets;
}

// The sum is divided by the channel count, held to -1..1, multiplied by 32767 and cut toward zero.
// So 1.0 and 0.0 give 0.5 * 32767 = 16383.5 and then 16383, and -0.00002 gives -0.66 and then 0,
// where rounding would give -1. The pair -3.0 and 1.0 has the mean -1 and so -32767; holding the
// samples one by one before the mean would give 0.
TEST(CaptureMixing, TheMeanIsHeldScaledAndTruncated) {
  struct Case {
    std::vector<float> frame;
    std::int16_t expected;
  };
  const std::vector<Case> cases = {
      {{1.0F, 0.0F}, 16383},
      {{-1.0F}, -32767},
      {{-3.0F, 1.0F}, -32767},
      {{2.0F}, 32767},
      {{0.5F, 0.5F}, 16383},
      {{-0.00002F}, 0},
      {{0.25F, 0.25F, 0.25F, 0.25F}, 8191},
  };
  for (const auto& c : cases) {
    // mix_to_sample takes the running sum and the channel count, not the samples, so the test adds
    // them up first.
    float sum = 0;
    for (const float sample : c.frame) sum += sample;
    EXPECT_EQ(media::mix_to_sample(sum, static_cast<std::uint16_t>(c.frame.size())), c.expected)
        << ::testing::PrintToString(c.frame);
  }
}

// Twenty milliseconds are rate / 50 samples: 44,100 gives 882 and 8,000 gives exactly 160. Below
// 8,000 the floor applies: 5,000 would give 100 and 1 would give 0, and both are raised to 160.
TEST(CaptureBlocks, LastTwentyMillisecondsAndAtLeast160Samples) {
  const std::vector<std::pair<std::uint32_t, std::size_t>> cases = {
      {48'000, 960}, {44'100, 882}, {16'000, 320}, {8'000, 160}, {5'000, 160}, {1, 160},
  };
  for (const auto& [rate, length] : cases) EXPECT_EQ(capture_block_length(rate), length) << rate;
}

// Output i takes input i * length / 960, rounded down, with no interpolation. For the 882 samples
// of 44.1 kHz, output 1 takes 0.92, so 0, output 2 takes 1.84, so 1, and output 959 takes 881.08,
// so 881, the last one.
TEST(CaptureBlocks, AreResampledByIndex) {
  // Each input value is its own index, so every output names the input it took.
  const auto indices_taken = [](std::uint32_t rate) {
    std::vector<std::int16_t> block(capture_block_length(rate));
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::int16_t>(i);
    const OpusFrame frame = resample_block(block);
    std::vector<int> taken;
    // Undoes the scaling to float. Rounding matters, because a value a hair below its whole number
    // would otherwise be cut to the index before it.
    for (const float value : frame) taken.push_back(static_cast<int>(std::lround(value * 32767)));
    return taken;
  };
  const auto at_48k = indices_taken(48'000);
  for (int i = 0; i < 960; ++i) ASSERT_EQ(at_48k[i], i);
  const auto at_44k = indices_taken(44'100);
  EXPECT_EQ(at_44k[0], 0);
  EXPECT_EQ(at_44k[1], 0);
  EXPECT_EQ(at_44k[2], 1);
  EXPECT_EQ(at_44k[959], 881);
  // Both rates have blocks of 160 samples, 5 kHz through the floor, so each input is repeated 960
  // / 160 = 6 times.
  for (const std::uint32_t rate : {8'000U, 5'000U}) {
    const auto taken = indices_taken(rate);
    for (int i = 0; i < 960; ++i) ASSERT_EQ(taken[i], i / 6) << rate << " at " << i;
  }
  // -32767 must come out as exactly -1.0, which shows that the divisor is 32767, the same factor
  // mix_to_sample multiplies by.
  std::vector<std::int16_t> full_scale(960, -32767);
  EXPECT_EQ(resample_block(full_scale)[0], -1.0F);
}

// A stereo microphone at 48 kHz that never stops delivering; its read number `clear_at` clears
// the flag it is given.
class EndlessMicrophone final : public platform::AudioHost {
 public:
  // The state is shared by the host, its devices and their streams, so reads() still gives the
  // count after the capture has destroyed its stream.
  EndlessMicrophone(SharedFlag flag, std::size_t clear_at)
      : state_(std::make_shared<State>(State{std::move(flag), clear_at, 0})) {}

  std::unique_ptr<platform::AudioInputDevice> default_input() override {
    return std::make_unique<Device>(state_);
  }
  std::unique_ptr<platform::AudioOutputDevice> default_output() override { return nullptr; }
  std::size_t reads() const { return state_->reads; }

 private:
  struct State {
    SharedFlag flag;
    std::size_t clear_at;
    std::size_t reads;
  };
  struct Stream final : platform::AudioInputStream {
    explicit Stream(std::shared_ptr<State> state) : state(std::move(state)) {}
    platform::InputRead read(float& sample) override {
      // The count is raised before the comparison, so clear_at counts from 1. The clearing read
      // still returns a sample; the capture has to look at the flag itself to notice.
      if (++state->reads == state->clear_at) state->flag->store(false);
      sample = 0.1F;
      return platform::InputRead::sample;
    }
    std::shared_ptr<State> state;
  };
  struct Device final : platform::AudioInputDevice {
    explicit Device(std::shared_ptr<State> state) : state(std::move(state)) {}
    // With two channels a frame takes two reads, so a block of 960 frames takes 1,920.
    Result<AudioFormat> default_format() override { return AudioFormat{48'000, 2}; }
    Result<std::unique_ptr<platform::AudioInputStream>> open(AudioFormat) override {
      return std::make_unique<Stream>(state);
    }
    std::shared_ptr<State> state;
  };
  std::shared_ptr<State> state_;
};

class CaptureThreadTest : public ::testing::Test {
 protected:
  // `seconds` of a 440 Hz tone at `format`, every channel alike, on a microphone that ends or
  // stalls after it.
  void use_tone(AudioFormat format, WavMicrophone::AtEnd at_end = WavMicrophone::AtEnd::end,
                double seconds = 1.0) {
    const auto mono = testing::tone(440, seconds, format.sample_rate, 0.4F);
    std::vector<float> interleaved;
    // Repeats each mono sample once per channel, so the mean over the channels is the tone itself.
    for (const float sample : mono) interleaved.insert(interleaved.end(), format.channels, sample);
    microphone_.wav = platform::testing::encode_float_wav(format, interleaved);
    microphone_.at_end = at_end;
    // Counts single samples, not frames: one second of 48 kHz stereo is 96,000. This is the unit
    // in which samples_taken is compared.
    samples_ = interleaved.size();
    audio_.set_microphone(microphone_);
  }

  // Runs the guarded thread to its end, every packet queued.
  std::vector<OpusPacket> capture_all() {
    // One second gives at most 50 packets here, so with room for 1,000 the queue never fills and
    // nothing is dropped.
    Channel<OpusPacket> packets(1000);
    // The same flag is passed in both places, so a test has one flag to look at, whether it stops
    // the capture or the guard ends the call.
    guard_capture_thread(audio_, keep_running_, local_muted_, std::move(packets.sender),
                         keep_running_);
    return drain(packets.receiver);
  }

  // Members are destroyed in reverse order, so the log folder, declared first, outlives the audio
  // host and the microphone.
  LogFolder log_;
  WavFileAudio audio_;
  WavMicrophone microphone_;
  std::size_t samples_ = 0;
  SharedFlag keep_running_ = make_flag(true);
  SharedFlag local_muted_ = make_flag(false);
};

// A recording that runs out is a normal end: the flag stays set and nothing is logged, which also
// lets the next case reuse the flag. At 5 kHz, 5,000 / 160 is 31.25, so 31 packets are queued and
// the last 40 samples, too few for a block, are dropped.
TEST_F(CaptureThreadTest, EncodesEveryBlockOfTheMicrophoneAsOneFrame) {
  struct Case {
    AudioFormat format;
    std::size_t packets;  // whole blocks in one second
  };
  for (const Case c :
       {Case{{48'000, 2}, 50}, Case{{44'100, 1}, 50}, Case{{8'000, 1}, 50}, Case{{5'000, 1}, 31}}) {
    SCOPED_TRACE(c.format.sample_rate);
    use_tone(c.format);
    const auto packets = capture_all();
    ASSERT_EQ(packets.size(), c.packets);
    for (const auto& packet : packets) {
      EXPECT_GT(packet.size(), 0U);
      EXPECT_LE(packet.size(), kMaxOpusPacketBytes);
    }
    const auto decoded = testing::decode_voice(packets);
    // Whatever the input rate, a packet decodes to kOpusFrameSamples samples.
    EXPECT_EQ(decoded.size(), c.packets * kOpusFrameSamples);
    EXPECT_TRUE(keep_running_->load());
  }
  EXPECT_TRUE(log_.lines().empty());
}

// Catches errors that packet counts can't show. Stereo samples taken for mono ones would halve the
// tone to 220 Hz, and 44.1 kHz samples passed on as 48 kHz ones would raise it to about 479 Hz,
// well outside the 5 Hz allowed.
TEST_F(CaptureThreadTest, KeepsTheTonesPitch) {
  use_tone({44'100, 2});
  const auto decoded = testing::decode_voice(capture_all());
  // Past the codec's first frames, which fade in.
  const std::vector<float> settled(decoded.begin() + 4800, decoded.end());
  EXPECT_NEAR(testing::dominant_frequency(settled, 48'000, 300, 600), 440, 5);
}

// Muting replaces the sound but not the packets: one second still gives 50, so the receiving side
// sees no gap.
TEST_F(CaptureThreadTest, MutedPacketsKeepThePaceAndDecodeToSilence) {
  use_tone({48'000, 1});
  local_muted_->store(true);
  const auto packets = capture_all();
  ASSERT_EQ(packets.size(), 50U);
  for (const float sample : testing::decode_voice(packets)) ASSERT_LT(std::fabs(sample), 1e-3F);
}

// When the queue is full the new packet is dropped and the queued ones stay, so the first three of
// the run are left. They can be compared byte for byte with those of the earlier run because both
// runs start from the beginning of the recording with the same encoder state.
TEST_F(CaptureThreadTest, AFullQueueDropsPacketsAndCaptureGoesOn) {
  use_tone({48'000, 1});
  const auto every_packet = capture_all();
  Channel<OpusPacket> packets(kCapturePacketsCapacity);
  guard_capture_thread(audio_, keep_running_, local_muted_, std::move(packets.sender),
                       keep_running_);
  const auto queued = drain(packets.receiver);
  ASSERT_EQ(queued.size(), kCapturePacketsCapacity);
  EXPECT_EQ(queued, std::vector<OpusPacket>(every_packet.begin(), every_packet.begin() + 3));
  // Two whole runs over the recording: the second read on to the end although its queue was full
  // after three packets.
  EXPECT_EQ(microphone_.samples_taken->load(), 2 * samples_);
  EXPECT_TRUE(keep_running_->load());
}

TEST_F(CaptureThreadTest, AClosedQueueEndsCaptureNormallyAfterItsBlock) {
  use_tone({48'000, 2});
  // The channel is split so that its receiver can be destroyed alone, in the inner scope below,
  // which closes the queue before the capture starts.
  auto [sender, receiver] = Channel<OpusPacket>(kCapturePacketsCapacity);
  { auto closed = std::move(receiver); }
  guard_capture_thread(audio_, keep_running_, local_muted_, std::move(sender), keep_running_);
  // The closed queue is noticed only when the first packet is offered, after one block of 960
  // stereo frames has been read. This counts as a normal stop, so the flag stays set and no line
  // is logged.
  EXPECT_EQ(microphone_.samples_taken->load(), 960U * 2);
  EXPECT_TRUE(keep_running_->load());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(CaptureThreadTest, AClearedFlagEndsCaptureAtTheNextSampleWithoutALogLine) {
  // A block and a half of stereo frames, then the flag is cleared by the read of the next
  // sample, which is dropped.
  EndlessMicrophone microphone(keep_running_, 2 * 960 + 960 + 1);
  Channel<OpusPacket> packets(kCapturePacketsCapacity);
  guard_capture_thread(microphone, keep_running_, local_muted_, std::move(packets.sender),
                       keep_running_);
  // The clearing read is number 2,881: 1,920 for the whole block, 960 for half of the next, and
  // one more. An equal count means that nothing was read after it.
  EXPECT_EQ(microphone.reads(), 2 * 960 + 960 + 1);
  // Only the whole block became a packet; the half block is thrown away, not padded and sent.
  EXPECT_EQ(drain(packets.receiver).size(), 1U);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(CaptureThreadTest, AStalledMicrophoneEndsWithinTheReadWaitOnceTheFlagIsCleared) {
  std::promise<void> exhausted;
  // Set before use_tone hands the microphone to the host. It must fire no more than once, since a
  // second set_value on the promise throws.
  microphone_.on_exhausted = [&] { exhausted.set_value(); };
  use_tone({48'000, 1}, WavMicrophone::AtEnd::stall, 0.1);
  // The 0.1 seconds hold five packets, more than the queue takes, and nobody receives them; the
  // capture still reaches the stall because it drops instead of waiting. The channel is declared
  // before the future, so it outlives the thread that refers to it.
  Channel<OpusPacket> packets(kCapturePacketsCapacity);
  auto thread = std::async(std::launch::async, [&] {
    guard_capture_thread(audio_, keep_running_, local_muted_, std::move(packets.sender),
                         keep_running_);
  });
  ASSERT_EQ(exhausted.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Taken before the flag is cleared, so the measured time can't come out shorter than the real
  // one.
  const auto cleared = std::chrono::steady_clock::now();
  keep_running_->store(false);
  ASSERT_EQ(thread.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - cleared, std::chrono::milliseconds(200));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(CaptureThreadTest, AMicrophoneThatCannotBeOpenedEndsTheCall) {
  use_tone({48'000, 1});
  struct Case {
    std::optional<WavMicrophone> microphone;
    std::string_view text;
  };
  // The copies are made after use_tone, so they carry a good recording and differ from a working
  // microphone only in the one step that fails.
  WavMicrophone no_format = microphone_;
  no_format.format_fails = true;
  WavMicrophone busy = microphone_;
  busy.open_fails = true;
  const std::vector<Case> cases = {
      {std::nullopt, media::kMicrophoneMissing},
      {no_format, media::kMicrophoneConfigUnavailable},
      {busy, media::kMicrophoneOpenFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A new folder for each case, so that the expected log is one line and not the lines of the
    // earlier cases as well.
    const LogFolder log;
    audio_.set_microphone(c.microphone);
    // The case before has cleared the flag; without this the capture would start with a stop
    // already asked for.
    keep_running_->store(true);
    EXPECT_TRUE(capture_all().empty());
    EXPECT_FALSE(keep_running_->load());
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"WebRTC capture stopped: " + std::string(c.text)});
  }
}

// The guard catches what the body throws, logs a fixed line without the exception's text, and
// clears the flag, so the fault doesn't leave the thread.
TEST_F(CaptureThreadTest, AFaultInTheBodyEndsOnlyTheCall) {
  testing::ThrowingHost host;
  Channel<OpusPacket> packets(kCapturePacketsCapacity);
  guard_capture_thread(host, keep_running_, local_muted_, std::move(packets.sender), keep_running_);
  EXPECT_FALSE(keep_running_->load());
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{"WebRTC capture panicked; ending only the call session"});
  // The sender went with the body.
  EXPECT_EQ(packets.receiver.try_receive().error(), TryReceiveError::Closed);
}

}  // namespace
}  // namespace zb::call
