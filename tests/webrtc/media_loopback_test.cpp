// Two media sessions over the DTLS-SRTP transport on an in-memory loopback: Opus packets at a
// 20 ms pace on the virtual clock arrive in order and intact, each side reads the other's
// reports, and reads and writes fail after close.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "rtp/media_session.hpp"
#include "secure_transport_support.hpp"
#include "webrtc_error.hpp"

namespace zb::webrtc::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kPackets = 1000;

Bytes loopback_opus_packet(std::size_t i) {
  Bytes packet(40 + i % 60, static_cast<std::uint8_t>(i));
  packet[0] = 0xFC;
  return packet;
}

RemoteTransport loopback_negotiated() {
  RemoteTransport remote;
  remote.send_codec = {"audio/opus", 111, 48000, 2, "", {}};
  remote.receive_codecs = {remote.send_codec};
  return remote;
}

// One side's session with its track, sender and what it has read.
// The remote track's handler starts a reader that keeps every packet until the track fails.
struct Side {
  Side(boost::asio::io_context& io, const InterceptorRegistry& registry,
       const MonotonicClock& clock, std::uint64_t seed)
      : random(seed),
        session(registry, clock, wall, random, static_cast<std::uint32_t>(seed), "side") {
    sender = *session.add_track(track);
    session.set_on_remote_track([this, &io](std::shared_ptr<RemoteTrack> track) {
      remote = track;
      boost::asio::co_spawn(
          io,
          [this, track]() -> boost::asio::awaitable<void> {
            for (;;) {
              auto packet = co_await track->read_rtp();
              if (!packet) co_return;
              received.push_back(std::move(*packet));
            }
          },
          boost::asio::detached);
    });
  }

  ManualClock wall{1'700'000'000'000};
  SeededRandom random;
  MediaSession session;
  std::shared_ptr<LocalStaticSampleTrack> track = std::make_shared<LocalStaticSampleTrack>();
  std::shared_ptr<RtpSender> sender;
  std::shared_ptr<RemoteTrack> remote;
  std::vector<RtpPacket> received;
  std::vector<std::vector<RtcpPacket>> rtcp;
  bool run_ended = false;
};

class MediaLoopback : public SecureTransportTest {
 protected:
  std::shared_ptr<RtpTransport> transport_of(Endpoint& end) {
    auto session = SrtpSession::create(**end.outcome);
    if (!session) throw std::runtime_error(session.error().to_string());
    return std::make_shared<SrtpTransport>(std::move(*session), end.conn, end.demux->take_srtp());
  }

  void start(Side& side, Endpoint& end) {
    side.session.start(transport_of(end), loopback_negotiated());
    boost::asio::co_spawn(
        *io_,
        [&side]() -> boost::asio::awaitable<void> {
          co_await side.session.run();
          side.run_ended = true;
        },
        boost::asio::detached);
    boost::asio::co_spawn(
        *io_,
        [&side]() -> boost::asio::awaitable<void> {
          Bytes buffer(1500, 0);
          for (;;) {
            auto read = co_await side.sender->read_rtcp(buffer);
            if (!read) co_return;
            side.rtcp.push_back(std::move(*read));
          }
        },
        boost::asio::detached);
  }

  VirtualClock clock_;
  InterceptorRegistry registry_;
};

// The last report block about `ssrc` in `compounds`.
std::optional<ReportBlock> block_about(const std::vector<std::vector<RtcpPacket>>& compounds,
                                       std::uint32_t ssrc) {
  std::optional<ReportBlock> last;
  for (const auto& compound : compounds) {
    for (const auto& packet : compound) {
      const auto* sr = std::get_if<SenderReport>(&packet);
      const auto* rr = std::get_if<ReceiverReport>(&packet);
      const std::vector<ReportBlock> none;
      for (const auto& block : sr ? sr->reports : rr ? rr->reports : none) {
        if (block.ssrc == ssrc) last = block;
      }
    }
  }
  return last;
}

bool has_sender_report(const std::vector<std::vector<RtcpPacket>>& compounds) {
  for (const auto& compound : compounds) {
    for (const auto& packet : compound) {
      if (std::holds_alternative<SenderReport>(packet)) return true;
    }
  }
  return false;
}

TEST_F(MediaLoopback, OpusPacketsArriveInOrderAndReportsShowNoLoss) {
  MediaEngine engine;
  register_default_interceptors(engine, registry_);
  Side a(*io_, registry_, clock_, 1);
  Side b(*io_, registry_, clock_, 2);
  // The tasks go before the sides they use, however the test ends.
  const struct TasksFirst {
    std::optional<boost::asio::io_context>& io;
    ~TasksFirst() { io.reset(); }
  } tasks_first{io_};
  start_pair(DtlsRole::Client);
  ASSERT_TRUE(both_finished());
  ASSERT_TRUE(a_.connected() && b_.connected());
  start(a, a_);
  start(b, b_);

  bool written = false;
  boost::asio::co_spawn(
      *io_,
      [&]() -> boost::asio::awaitable<void> {
        for (std::size_t i = 0; i < kPackets; ++i) {
          // Named samples: the compiler mishandles braced temporaries inside co_await.
          for (auto* track : {a.track.get(), b.track.get()}) {
            MediaSample sample{loopback_opus_packet(i), 20ms, {}};
            const auto sent = co_await track->write_sample(std::move(sample));
            if (!sent) throw std::runtime_error(sent.error().to_string());
          }
          clock_.advance(20ms);
          // Paces the writer to the readers, so that no queue on the way overflows.
          while (a.received.size() + 4 < i || b.received.size() + 4 < i) {
            co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                       boost::asio::use_awaitable);
          }
        }
        written = true;
      },
      boost::asio::detached);
  ASSERT_TRUE(run_until(
      [&] { return written && a.received.size() == kPackets && b.received.size() == kPackets; },
      60s));
  // The reports of the last second go out on the next ticks.
  for (int i = 0; i < 12; ++i) {
    clock_.advance(100ms);
    run_until([] { return false; }, 5ms);
  }

  for (Side* side : {&a, &b}) {
    Side& peer = side == &a ? b : a;
    for (std::size_t i = 0; i < kPackets; ++i) {
      ASSERT_EQ(side->received[i].header.sequence,
                static_cast<std::uint16_t>(side->received[0].header.sequence + i));
      ASSERT_EQ(side->received[i].header.ssrc, peer.sender->ssrc());
      ASSERT_EQ(side->received[i].payload, loopback_opus_packet(i));
    }
    // What the side read is the peer's: its reports about this side's stream, and its SRs.
    const auto block = block_about(side->rtcp, side->sender->ssrc());
    ASSERT_TRUE(block) << "no report about the side's stream";
    EXPECT_EQ(block->fraction_lost, 0);
    EXPECT_EQ(block->cumulative_lost, 0);
    EXPECT_EQ(block->highest_sequence & 0xFFFF,
              (peer.received[0].header.sequence + kPackets - 1) & 0xFFFF);
    EXPECT_TRUE(has_sender_report(side->rtcp));
  }

  run([&]() -> boost::asio::awaitable<bool> {
    co_await a.session.close();
    co_await b.session.close();
    co_return true;
  }());
  ASSERT_TRUE(run_until([&] { return a.run_ended && b.run_ended; }));
  EXPECT_FALSE(run(a.track->write_sample({loopback_opus_packet(0), 20ms, {}})));
  EXPECT_FALSE(run(b.remote->read_rtp()));
  Bytes buffer(1500);
  EXPECT_FALSE(run(a.sender->read_rtcp(buffer)));
}

}  // namespace
}  // namespace zb::webrtc::test
