// Both audio threads on the real device layer against a sound server of the test's own: the
// playback thread plays a tone on the null sink, the capture thread hears it through the sink's
// monitor, and clearing the flag ends both at once, also while the source delivers nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include "backend/platform/pulse_audio.hpp"
#include "call-engine/call_audio_support.hpp"
#include "platform/private_pulse_audio.hpp"
#include "webrtc_call/capture_thread.hpp"
#include "webrtc_call/playback_thread.hpp"

namespace zb::call {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

TEST(CallAudioOnPulseAudio, TheMonitorHearsTheTonePlayedAndTheFlagEndsBothThreads) {
  const platform::testing::PrivatePulseAudio server(48'000, 2);
  ASSERT_TRUE(server.started()) << server.log();
  const testing::LogFolder log;
  const auto audio = platform::pulse_audio_host();
  const SharedFlag keep_running = testing::make_flag(true);

  auto [capture_sender, capture_receiver] = Channel<OpusPacket>(kCapturePacketsCapacity);
  auto [remote_sender, remote_receiver] = Channel<OpusPacket>(kRemotePacketsCapacity);
  auto capture = std::async(std::launch::async, [&, sender = std::move(capture_sender)]() mutable {
    guard_capture_thread(*audio, keep_running, testing::make_flag(false), std::move(sender),
                         keep_running);
  });
  auto playback =
      std::async(std::launch::async, [&, receiver = std::move(remote_receiver)]() mutable {
        guard_playback_thread(*audio, keep_running, testing::make_flag(false), std::move(receiver),
                              keep_running);
      });
  // Takes the captured packets as the media pump would.
  std::promise<void> first_packet;
  auto captured = std::async(std::launch::async, [&] {
    std::vector<OpusPacket> packets;
    while (auto packet = capture_receiver.receive_blocking()) {
      if (packets.empty()) first_packet.set_value();
      packets.push_back(std::move(*packet));
    }
    return packets;
  });

  // Two seconds of the peer's tone, one packet every 20 ms; a full queue drops it, as the
  // remote-track pump does.
  const auto packets = testing::encode_voice(testing::tone(440, 2.0, 48'000, 0.3F));
  // The null sink renders its first block of two seconds before it follows the latency that the
  // capture asks for; the monitor delivers nothing until then.
  ASSERT_EQ(first_packet.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const auto start = Steady::now();
  for (std::size_t i = 0; i < packets.size(); ++i) {
    std::this_thread::sleep_until(start + milliseconds(20) * i);
    auto packet = packets[i];
    remote_sender.try_send(std::move(packet));
  }
  std::this_thread::sleep_for(milliseconds(200));

  const auto cleared = Steady::now();
  keep_running->store(false);
  remote_sender.reset();
  ASSERT_EQ(capture.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  ASSERT_EQ(playback.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_LT(Steady::now() - cleared, milliseconds(200));
  EXPECT_EQ(log.lines(), std::vector<std::string>{});

  ASSERT_EQ(captured.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  const auto heard = testing::decode_voice(captured.get());
  // Levels of the 20 ms blocks heard; the tone's is about 0.19.
  std::vector<double> levels;
  std::vector<float> tone_heard;
  for (std::size_t at = 0; at + 960 <= heard.size(); at += 960) {
    const std::vector<float> block(heard.begin() + static_cast<std::ptrdiff_t>(at),
                                   heard.begin() + static_cast<std::ptrdiff_t>(at + 960));
    double sum = 0;
    for (const float sample : block) sum += std::fabs(sample);
    levels.push_back(sum / 960);
    if (sounds_like_speech(block)) tone_heard.insert(tone_heard.end(), block.begin(), block.end());
  }
  EXPECT_GT(tone_heard.size(), 90U * 960);
  EXPECT_NEAR(testing::dominant_frequency(tone_heard, 48'000, 300, 600), 440, 5);
  // Heard without dropouts: the player's backlog stays short, so it is never dropped.
  const auto first = std::ranges::find_if(levels, [](double level) { return level > 0.1; });
  const auto last =
      std::find_if(levels.rbegin(), levels.rend(), [](double level) { return level > 0.1; }).base();
  ASSERT_LT(first, last);
  EXPECT_LE(std::count_if(first, last, [](double level) { return level < 0.1; }), 10)
      << ::testing::PrintToString(levels);
}

// A call's capture on a source that stays connected but delivers nothing (its sink suspended)
// still ends soon after the flag is cleared, so the call's teardown can finish.
TEST(CallAudioOnPulseAudio, TheFlagEndsCaptureOnASourceThatStoppedDelivering) {
  const platform::testing::PrivatePulseAudio server(48'000, 2);
  ASSERT_TRUE(server.started()) << server.log();
  const testing::LogFolder log;
  const auto audio = platform::pulse_audio_host();
  const SharedFlag keep_running = testing::make_flag(true);
  auto [capture_sender, capture_receiver] = Channel<OpusPacket>(kCapturePacketsCapacity);
  auto capture = std::async(std::launch::async, [&, sender = std::move(capture_sender)]() mutable {
    guard_capture_thread(*audio, keep_running, testing::make_flag(false), std::move(sender),
                         keep_running);
  });
  ASSERT_TRUE(server.wait_for_recording());
  ASSERT_TRUE(server.suspend_sink(true));
  // The capture drains what the stream held and then waits on a source that sends nothing.
  std::this_thread::sleep_for(milliseconds(300));

  const auto cleared = Steady::now();
  keep_running->store(false);
  const bool ended = capture.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  const auto took = Steady::now() - cleared;
  // A stuck capture is let go by the source's return, so that the test itself ends.
  EXPECT_TRUE(server.suspend_sink(false));
  ASSERT_TRUE(ended);
  EXPECT_LT(took, milliseconds(200));
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace zb::call
