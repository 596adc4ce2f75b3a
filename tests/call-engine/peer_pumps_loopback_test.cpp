// The media pumps between two of our peer connections on loopback: what the capture pump
// writes reaches the wire 960 ticks apart and the peer's remote pump in order, and the RTCP
// drain lasts as long as the connection.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <memory>
#include <vector>

#include "webrtc/peer_test_support.hpp"
#include "webrtc_call/media_pumps.hpp"
#include "webrtc_call/peer_callbacks.hpp"

namespace zb::call::testing {
namespace {

using webrtc::test::opus_tone;

constexpr std::size_t kFrames = 40;

class PeerPumpsLoopback : public webrtc::test::PeerPairTest {
 protected:
  // Runs a's capture pump and queues `packets` into it the way the capture thread would, each
  // one waiting for room.
  void capture_on_a(std::vector<OpusPacket> packets) {
    Channel<OpusPacket> capture(kCapturePacketsCapacity);
    boost::asio::co_spawn(
        *io_, pump_capture_to_track(a_.track, keep_running_, std::move(capture.receiver)),
        boost::asio::detached);
    boost::asio::co_spawn(
        *io_,
        [](ChannelSender<OpusPacket> sender,
           std::vector<OpusPacket> all) -> boost::asio::awaitable<void> {
          for (auto& packet : all) {
            if (!co_await sender.send(std::move(packet))) co_return;
          }
        }(std::move(capture.sender), std::move(packets)),
        boost::asio::detached);
  }

  SharedFlag keep_running_ = std::make_shared<std::atomic<bool>>(true);
};

TEST_F(PeerPumpsLoopback, CapturedPacketsGoOutTwentyMillisecondsApart) {
  make_pair(webrtc::test::loopback_settings());
  negotiate();
  ASSERT_TRUE(both_connected());
  const auto tone = opus_tone(660, kFrames);
  capture_on_a(tone);
  ASSERT_TRUE(run_until([&] { return b_.received.size() == kFrames; }));

  for (std::size_t i = 0; i < kFrames; ++i) {
    ASSERT_EQ(b_.received[i].payload, tone[i]) << i;
    if (i > 0) {
      EXPECT_EQ(b_.received[i].header.timestamp - b_.received[i - 1].header.timestamp, 960u) << i;
    }
  }
}

TEST_F(PeerPumpsLoopback, TheRemotePumpHandsThePayloadsOnInOrder) {
  make_pair(webrtc::test::loopback_settings());
  // Room for every frame: this test is about order, the drops are the fake tracks' business.
  Channel<OpusPacket> remote(kFrames);
  b_.pc->on_track(remote_track_handler(remote.sender));
  negotiate();
  ASSERT_TRUE(both_connected());
  bool drained = false;
  boost::asio::co_spawn(*io_, drain_sender_rtcp(a_.sender),
                        [&](const std::exception_ptr&) { drained = true; });
  const auto tone = opus_tone(440, kFrames);
  capture_on_a(tone);

  std::vector<OpusPacket> received;
  ASSERT_TRUE(run_until([&] {
    while (auto payload = remote.receiver.try_receive()) received.push_back(std::move(*payload));
    return received.size() == kFrames;
  }));
  EXPECT_EQ(received, tone);
  EXPECT_FALSE(drained) << "the connection is still open";

  check(run(a_.pc->close()));
  EXPECT_TRUE(run_until([&] { return drained; }));
}

}  // namespace
}  // namespace zb::call::testing
