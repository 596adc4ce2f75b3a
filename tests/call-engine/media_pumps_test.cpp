// The media pumps on fake tracks: what the capture pump writes and when it stops, how the
// remote pump drops and ends, and how long the RTCP drain reads.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "call_audio_support.hpp"
#include "call_peer_fakes.hpp"
#include "webrtc_call/media_pumps.hpp"

namespace zb::call::testing {
namespace {

using namespace std::chrono_literals;

// Size and content both depend on the mark: 1 gives four bytes of 1, 5 gives three bytes of 5.
// Parentheses are needed, as braces would make a packet of two bytes.
OpusPacket packet_of(std::uint8_t mark) { return OpusPacket(3 + mark % 5, mark); }

class MediaPumpsTest : public ::testing::Test {
 protected:
  // Starts `task`; `ended_` is set when it returns.
  void start(boost::asio::awaitable<void> task) {
    // The handler runs when the task has returned or thrown, and it writes to the fixture. io_ is
    // the last member and so is destroyed first, while ended_ still exists.
    boost::asio::co_spawn(io_, std::move(task), [this](const std::exception_ptr& thrown) {
      EXPECT_FALSE(thrown);
      ended_ = true;
    });
    // Runs the task up to its first wait, so a test can check the state straight after start().
    settle(io_);
  }

  LogFolder log_;
  bool ended_ = false;
  boost::asio::io_context io_;
};

TEST_F(MediaPumpsTest, CapturePumpWritesEachPacketAsOneTwentyMillisecondSampleInOrder) {
  auto track = std::make_shared<FakeSampleTrack>();
  Channel<OpusPacket> capture(kCapturePacketsCapacity);
  // The pump takes the receiver with it, so the queue's receiving end lives as long as the pump
  // does.
  start(pump_capture_to_track(track, make_flag(true), std::move(capture.receiver)));
  for (std::uint8_t mark = 1; mark <= 7; ++mark) {
    ASSERT_EQ(capture.sender.try_send(packet_of(mark)), TrySendOutcome::Queued);
    // Lets the pump empty the queue after each send. Seven packets sent in one go would not fit,
    // and try_send would not return Queued.
    settle(io_);
  }
  EXPECT_FALSE(ended_) << "an open queue keeps the pump waiting";
  // Destroying the last sender closes the queue, which is how the pump learns that the capture
  // thread has ended.
  capture.sender.reset();
  settle(io_);

  EXPECT_TRUE(ended_);
  ASSERT_EQ(track->samples.size(), 7u);
  for (std::uint8_t mark = 1; mark <= 7; ++mark) {
    const auto& sample = track->samples[mark - 1];
    EXPECT_EQ(sample.data, packet_of(mark));
    EXPECT_EQ(sample.duration, 20ms);
    EXPECT_FALSE(sample.timestamp_ms) << "stamped at the time of the write";
  }
  EXPECT_TRUE(log_.lines().empty());
}

// However the pump ends, its receiver goes with it, and the next try_send returns Closed. That is
// the capture thread's sign to stop.
TEST_F(MediaPumpsTest, CapturePumpEndsAndClosesTheQueueForTheCaptureThread) {
  struct Case {
    std::string name;
    bool keep_running;
    bool fail_writes;
    std::size_t failed_writes;
  };
  for (const Case& c : {
           Case{"cleared flag with packets queued", false, false, 0},
           Case{"failing write", true, true, 1},
       }) {
    SCOPED_TRACE(c.name);
    ended_ = false;
    auto track = std::make_shared<FakeSampleTrack>();
    track->fail_writes = c.fail_writes;
    Channel<OpusPacket> capture(kCapturePacketsCapacity);
    // The packets are queued before the pump starts. With the flag cleared none of them is
    // written, so the flag is checked before the write; with failing writes the first failure ends
    // the pump and the other two aren't tried.
    for (std::uint8_t mark = 1; mark <= 3; ++mark) {
      ASSERT_EQ(capture.sender.try_send(packet_of(mark)), TrySendOutcome::Queued);
    }
    start(pump_capture_to_track(track, make_flag(c.keep_running), std::move(capture.receiver)));

    EXPECT_TRUE(ended_);
    EXPECT_TRUE(track->samples.empty());
    EXPECT_EQ(track->failed_writes, c.failed_writes);
    EXPECT_EQ(capture.sender.try_send(packet_of(4)), TrySendOutcome::Closed);
  }
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(MediaPumpsTest, RemotePumpDropsPayloadsWhileTheQueueIsFullAndReadsOn) {
  auto track = std::make_shared<FakeRemoteTrack>("audio/opus");
  Channel<OpusPacket> remote(kRemotePacketsCapacity);
  start(pump_remote_track(track, remote.sender));
  // All six are delivered before the pump runs again. The queue takes 1 to 4, while 5 and 6 are
  // read and dropped, because the pump doesn't wait for room.
  for (std::uint8_t mark = 1; mark <= 6; ++mark) track->deliver(packet_of(mark));
  settle(io_);

  EXPECT_FALSE(ended_);
  EXPECT_EQ(track->reads(), 7u) << "every packet read, and waiting for the next";
  EXPECT_EQ(remote.receiver.try_receive(), packet_of(1));
  // Taking packet 1 made room for one more, so 7 follows 4 in the queue, and 5 and 6 stay lost.
  track->deliver(packet_of(7));
  settle(io_);
  std::vector<OpusPacket> queued;
  while (auto payload = remote.receiver.try_receive()) queued.push_back(std::move(*payload));
  EXPECT_EQ(queued, (std::vector{packet_of(2), packet_of(3), packet_of(4), packet_of(7)}));
  EXPECT_FALSE(ended_);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(MediaPumpsTest, RemotePumpEndsAtAGoneReceiverOrAStoppedTrack) {
  {
    SCOPED_TRACE("player gone: the next offer ends the pump");
    auto track = std::make_shared<FakeRemoteTrack>("audio/opus");
    // Held in an optional so that the test can destroy the channel while the pump runs. The pump
    // has its own sender, so it isn't told; it finds the receiver gone when it next offers a
    // packet.
    std::optional<Channel<OpusPacket>> remote(std::in_place, kRemotePacketsCapacity);
    start(pump_remote_track(track, remote->sender));
    remote.reset();
    settle(io_);
    EXPECT_FALSE(ended_) << "still waiting for a packet";
    track->deliver(packet_of(1));
    settle(io_);
    EXPECT_TRUE(ended_);
    EXPECT_EQ(track->reads(), 1u);
  }
  {
    SCOPED_TRACE("track stopped");
    ended_ = false;
    auto track = std::make_shared<FakeRemoteTrack>("audio/opus");
    Channel<OpusPacket> remote(kRemotePacketsCapacity);
    start(pump_remote_track(track, remote.sender));
    track->deliver(packet_of(1));
    // The stop comes after a delivered packet, and that packet must still reach the queue before
    // the pump ends.
    track->stop();
    settle(io_);
    EXPECT_TRUE(ended_);
    EXPECT_EQ(remote.receiver.try_receive(), packet_of(1));
  }
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(MediaPumpsTest, RtcpDrainReadsIntoOneBufferUntilTheSenderStops) {
  auto sender = std::make_shared<FakeRtcpSender>();
  start(drain_sender_rtcp(sender));
  EXPECT_FALSE(ended_) << "no RTCP yet";
  // One settle per delivery, so that each compound completes a read of its own.
  for (int i = 0; i < 3; ++i) {
    sender->deliver();
    settle(io_);
  }
  EXPECT_FALSE(ended_);
  sender->stop();
  settle(io_);

  EXPECT_TRUE(ended_);
  ASSERT_EQ(sender->buffers().size(), 4u) << "three compounds, then the read the stop fails";
  // The same address and the full 1,500 bytes each time: the buffer is reused, and it isn't cut
  // down to the length of the compound read before.
  for (const auto& buffer : sender->buffers()) {
    EXPECT_EQ(buffer.data(), sender->buffers().front().data());
    EXPECT_EQ(buffer.size(), 1500u);
  }
  EXPECT_TRUE(log_.lines().empty());
}

}  // namespace
}  // namespace zb::call::testing
