// The local track, the RTP sender and the remote track of one media session, over a transport
// double that records what is sent and hands out what a test queues.

#include "rtp/media_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "rtp/rtcp_packet.hpp"
#include "rtp/rtp_packet.hpp"
#include "webrtc_error.hpp"
#include "zb/base/async/channel.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/random.hpp"

namespace zb::webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Stands in for the network on both sides of a session: what the session sends is copied into two
// vectors that a test reads back, and what a test passes to queue() comes out of receive() in the
// same order. The fixture and the session share one instance, so a test can feed and inspect it
// while run() is waiting on it.
class RecordingTransport final : public RtpTransport {
 public:
  boost::asio::awaitable<Status> send_rtp(std::span<const std::uint8_t> packet) override {
    // The span does not own its bytes, so the packet is copied before the call completes.
    rtp.emplace_back(packet.begin(), packet.end());
    co_return Status{};
  }
  boost::asio::awaitable<Status> send_rtcp(std::span<const std::uint8_t> packet) override {
    rtcp.emplace_back(packet.begin(), packet.end());
    co_return Status{};
  }
  boost::asio::awaitable<std::optional<OpenedPacket>> receive() override {
    // Suspends the session's loop while the inbox is empty. A test ends the connection by
    // resetting the inbox's sender.
    co_return co_await inbox.receiver.receive();
  }
  void queue(bool is_rtcp, Bytes bytes) {
    inbox.sender.try_send(OpenedPacket{is_rtcp, std::move(bytes)});
  }

  std::vector<Bytes> rtp;
  std::vector<Bytes> rtcp;
  // queue() does not wait for room, so whatever a test queues between two polls of the loop has to
  // fit in here.
  Channel<OpenedPacket> inbox{256};
};

// Opus is sent as 111 but received as 109, so code that mixes up the two directions fails the
// tests. PCMU is a second codec to receive, and 96 is left out so that a test can use it as an
// unknown payload type.
RemoteTransport negotiated() {
  RemoteTransport remote;
  remote.send_codec = {"audio/opus", 111, 48000, 2, "", {}};
  remote.receive_codecs = {{"audio/opus", 109, 48000, 2, "", {}},
                           {"audio/PCMU", 0, 8000, 0, "", {}}};
  return remote;
}

// The index is the second byte, so payloads differ for indices below 256 and a swapped or repeated
// packet shows.
Bytes opus_packet(std::size_t i) {
  return {0xFC, static_cast<std::uint8_t>(i), 0x55, 0xAA};
}

constexpr std::uint32_t kSsrc = 0x5EC0FFEE;

class MediaSessionTest : public ::testing::Test {
 protected:
  // Leaves the session with its track added but not started, so that a test can still write before
  // binding or set the remote track handler, and then calls start() itself.
  MediaSessionTest() {
    MediaEngine engine;
    register_default_interceptors(engine, registry_);
    session_.emplace(registry_, clock_, wall_, random_, kSsrc, "announced-cname");
    sender_ = *session_->add_track(track_);
  }

  // Spawns the task and polls until nothing is ready to run. A task that is still waiting then
  // raises an error instead of hanging the test, so this suits only tasks that can finish with
  // what is already queued.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::optional<T> result;
    boost::asio::co_spawn(
        io_, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); },
        boost::asio::detached);
    // A poll that runs out of work leaves the context stopped, and without the restart the next
    // poll would return without running anything.
    io_.restart();
    io_.poll();
    if (!result) throw std::runtime_error("task waits");
    return std::move(*result);
  }
  Status write(std::size_t i) {
    // The third value advances with the index in step with the 20 ms duration: index 3 gives
    // 1'700'000'000'060, which is 60 past the start of wall_.
    return run(
        track_->write_sample({opus_packet(i), 20ms, 1'700'000'000'000 + 20 * std::int64_t(i)}));
  }
  // Polls until the loop is idle, so that run() is already waiting on the transport when the test
  // goes on.
  void start() {
    session_->start(transport_, negotiated());
    boost::asio::co_spawn(io_, session_->run(), boost::asio::detached);
    io_.restart();
    io_.poll();
  }
  // Lets the session work through what the test has queued, when there is no task whose result is
  // wanted.
  void settle() {
    io_.restart();
    io_.poll();
  }

  // Declared before the context, so that it outlives the tasks still sleeping on it when the
  // context destroys them.
  VirtualClock clock_;
  boost::asio::io_context io_;
  ManualClock wall_{1'700'000'000'000};
  SeededRandom random_{68};
  InterceptorRegistry registry_;
  std::shared_ptr<LocalStaticSampleTrack> track_ = std::make_shared<LocalStaticSampleTrack>();
  std::shared_ptr<RecordingTransport> transport_ = std::make_shared<RecordingTransport>();
  // Optional because the session is built from the registry, which the constructor body has to
  // fill first.
  std::optional<MediaSession> session_;
  std::shared_ptr<RtpSender> sender_;
};

TEST_F(MediaSessionTest, SamplesBecomeConsecutivePacketsOfOneSsrc) {
  ASSERT_TRUE(write(0)) << "a write before binding must succeed";
  EXPECT_TRUE(transport_->rtp.empty());
  start();
  for (std::size_t i = 0; i < 50; ++i) ASSERT_TRUE(write(i));
  // Exactly 50, not 51: the sample written before the start is discarded, not kept and sent later.
  ASSERT_EQ(transport_->rtp.size(), 50u);
  const auto first = parse_rtp(transport_->rtp.front());
  ASSERT_TRUE(first);
  for (std::size_t i = 0; i < 50; ++i) {
    const auto packet = parse_rtp(transport_->rtp[i]);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->header.payload_type, 111);
    EXPECT_EQ(packet->header.ssrc, sender_->ssrc());
    // The numbering may start anywhere, so the sum wraps at 16 bits as the field does: after a
    // first value of 65530, packet 10 carries 4.
    EXPECT_EQ(packet->header.sequence, static_cast<std::uint16_t>(first->header.sequence + i));
    // 20 ms at the 48000 Hz clock is 960 ticks, so the last packet lies 49 * 960 = 47040 after the
    // first, modulo 32 bits.
    EXPECT_EQ(packet->header.timestamp,
              static_cast<std::uint32_t>(first->header.timestamp + 960 * i));
    EXPECT_EQ(packet->payload, opus_packet(i));
  }
}

TEST_F(MediaSessionTest, TheSenderAndTheRtcpUseTheAnnouncedSsrcAndCname) {
  EXPECT_EQ(sender_->ssrc(), kSsrc);
  start();
  ASSERT_TRUE(write(0));
  ASSERT_EQ(parse_rtp(transport_->rtp.front())->header.ssrc, kSsrc);
  run([&]() -> boost::asio::awaitable<bool> {
    co_await sender_->stop();
    co_return true;
  }());
  ASSERT_FALSE(transport_->rtcp.empty());
  const auto last = parse_rtcp(transport_->rtcp.back());
  ASSERT_TRUE(last);
  // std::get throws on another type, so this also checks that a sender that has sent a packet
  // stops with a sender report in front.
  const auto& report = std::get<SenderReport>(last->front());
  EXPECT_EQ(report.ssrc, kSsrc);
  const auto& description = std::get<SourceDescription>((*last)[1]);
  EXPECT_EQ(description.chunks[0].source, kSsrc);
  EXPECT_EQ(description.chunks[0].items[0].text, "announced-cname");
}

TEST_F(MediaSessionTest, ASessionTakesOneTrack) {
  // The constructor has already added track_, so this one is the second.
  const auto second = session_->add_track(std::make_shared<LocalStaticSampleTrack>());
  ASSERT_FALSE(second);
  EXPECT_TRUE(is_webrtc_fault(second.error(), WebrtcFault::SecondAudioTrack));
}

TEST_F(MediaSessionTest, WritesFailOnceTheTrackOrTheConnectionIsClosed) {
  start();
  ASSERT_TRUE(write(0));
  // Closing the track alone gives TrackClosed; the second half closes the session and expects
  // SenderStopped, so a caller can tell the two apart.
  track_->close();
  const auto closed_track = write(1);
  ASSERT_FALSE(closed_track);
  EXPECT_TRUE(is_webrtc_fault(closed_track.error(), WebrtcFault::TrackClosed));

  // A fresh track on a second session, whose connection closes.
  SeededRandom seed(70);
  MediaSession second(registry_, clock_, wall_, seed, kSsrc + 1, "second");
  auto track = std::make_shared<LocalStaticSampleTrack>();
  ASSERT_TRUE(second.add_track(track));
  // run() is not spawned for this session: close() by itself has to make later writes fail.
  second.start(transport_, negotiated());
  run([&]() -> boost::asio::awaitable<bool> {
    co_await second.close();
    co_return true;
  }());
  const auto closed = run(track->write_sample({opus_packet(0), 20ms, {}}));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(is_webrtc_fault(closed.error(), WebrtcFault::SenderStopped));
}

TEST_F(MediaSessionTest, ReadRtcpGivesCompoundsAddressedToTheSenderAndFailsWhenStopped) {
  start();
  // A receiver report with one block takes 8 + 24 = 32 bytes, which is why the comparison below
  // looks at the first 32 bytes of the buffer.
  const auto rr_for = [](std::uint32_t ssrc) {
    return *write_rtcp_compound(
        std::vector<RtcpPacket>{ReceiverReport{0x999, {ReportBlock{ssrc, 0, 0, 1, 0, 0, 0}}, {}}});
  };
  transport_->queue(true, rr_for(sender_->ssrc() + 1));  // another stream's
  // A compound longer than the reader's buffer: dropped, not an error.
  std::vector<RtcpPacket> large = {ReceiverReport{0x999, {}, {}}};
  // Twenty NACKs of 16 bytes after an 8-byte report make 328 bytes, far more than the 64 of the
  // buffer below.
  for (int i = 0; i < 20; ++i) large.push_back(GenericNack{0x999, sender_->ssrc(), {{1, 0}}});
  transport_->queue(true, *write_rtcp_compound(large));
  transport_->queue(true, rr_for(sender_->ssrc()));
  settle();
  Bytes buffer(64, 0);
  // One read has to pass over the other stream's report and the oversized compound and return the
  // third one queued.
  const auto read = run(sender_->read_rtcp(buffer));
  ASSERT_TRUE(read) << read.error().to_string();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(std::get<ReceiverReport>(read->front()).reports[0].ssrc, sender_->ssrc());
  // The read gives the compound twice: parsed in its result and as raw bytes in the caller's
  // buffer.
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 32), rr_for(sender_->ssrc()));

  run([&]() -> boost::asio::awaitable<bool> {
    co_await sender_->stop();
    co_return true;
  }());
  const auto stopped = run(sender_->read_rtcp(buffer));
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(is_webrtc_fault(stopped.error(), WebrtcFault::SenderStopped));
  // The stop sent the BYE in a compound that starts with a report and names the CNAME.
  ASSERT_FALSE(transport_->rtcp.empty());
  const auto last = parse_rtcp(transport_->rtcp.back());
  ASSERT_TRUE(last);
  EXPECT_TRUE(std::holds_alternative<SenderReport>(last->front()) ||
              std::holds_alternative<ReceiverReport>(last->front()));
  ASSERT_TRUE(std::holds_alternative<SourceDescription>((*last)[1]));
  EXPECT_EQ(std::get<SourceDescription>((*last)[1]).chunks[0].items[0].type, kSdesCname);
  EXPECT_EQ(std::get<Goodbye>(last->back()).sources, std::vector<std::uint32_t>{sender_->ssrc()});
}

TEST_F(MediaSessionTest, RemoteTrackReadsEveryPacketOfTheSectionWithItsCodec) {
  std::shared_ptr<RemoteTrack> remote;
  int tracks = 0;
  session_->set_on_remote_track([&](std::shared_ptr<RemoteTrack> track) {
    remote = std::move(track);
    ++tracks;
  });
  start();
  const auto packet = [](std::uint8_t pt, std::uint32_t ssrc, std::uint16_t seq) {
    RtpPacket p;
    p.header.payload_type = pt;
    p.header.ssrc = ssrc;
    p.header.sequence = seq;
    // The extension and the padding surround the payload on the wire, so the payload checks below
    // also show that both are stripped.
    p.header.set_extension(3, {1, 2});
    p.payload = {seq == 1 ? std::uint8_t{0x11} : std::uint8_t{0x22}};
    p.padding = 2;
    return *write_rtp(p);
  };
  transport_->queue(false, packet(109, 5, 1));
  transport_->queue(false, packet(96, 5, 2));  // not negotiated
  // Shorter than the 12-byte RTP header and with 1 instead of 2 in the version bits, so it counts
  // as malformed.
  transport_->queue(false, Bytes{0x40, 1, 2});
  transport_->queue(false, packet(0, 6, 3));  // another SSRC and codec, the same track
  settle();
  ASSERT_TRUE(remote);
  EXPECT_EQ(tracks, 1);
  // The PCMU packet has already arrived by now, yet the codec is still Opus: it changes when that
  // packet is read, as the check after the second read shows.
  EXPECT_EQ(remote->codec().mime_type, "audio/opus");
  const auto first = run(remote->read_rtp());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, Bytes{0x11});
  const auto second = run(remote->read_rtp());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->header.ssrc, 6u);
  EXPECT_EQ(remote->codec().mime_type, "audio/PCMU");
  EXPECT_EQ(remote->codec().clock_rate, 8000u);
  EXPECT_EQ(session_->counters().unknown_payload_type, 1u);
  EXPECT_EQ(session_->counters().malformed_rtp, 1u);

  transport_->inbox.sender.reset();  // the connection ends
  settle();
  const auto ended = run(remote->read_rtp());
  ASSERT_FALSE(ended);
  EXPECT_TRUE(is_webrtc_fault(ended.error(), WebrtcFault::ReceiverStopped));
  // The end of the incoming side stops the sender as well, though nobody closed the track.
  EXPECT_FALSE(write(0));
}

TEST_F(MediaSessionTest, UnreadPacketsDropTheOldest) {
  std::shared_ptr<RemoteTrack> remote;
  session_->set_on_remote_track([&](std::shared_ptr<RemoteTrack> track) { remote = track; });
  start();
  // Nobody reads while these arrive, so the track's queue overflows by five. They all enter the
  // inbox before the loop runs, so kQueue + 5 must not exceed its capacity of 256.
  for (std::uint16_t i = 0; i < RemoteTrack::kQueue + 5; ++i) {
    RtpPacket p;
    p.header.payload_type = 109;
    p.header.sequence = i;
    p.payload = {1};
    transport_->queue(false, *write_rtp(p));
  }
  settle();
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->dropped(), 5u);
  // Sequences 0 to 4 were dropped, which leaves 5 as the oldest.
  EXPECT_EQ(run(remote->read_rtp())->header.sequence, 5);
}

}  // namespace
}  // namespace zb::webrtc
