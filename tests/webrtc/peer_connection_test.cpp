// Two of our peer connections in one process on loopback, signalled through a test relay with
// trickled candidates: the states each side reports, the remote track, Opus both ways, the
// peers' receiver reports, and what close leaves behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "peer_test_support.hpp"
#include "rtp/rtcp_packet.hpp"

namespace zb::webrtc::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using State = PeerConnectionState;

// Whether a compound of `side`'s sender holds a report block about its own stream.
bool has_report_about(const PeerSide& side) {
  // The blocks read by a sender come from the other peer, so a block with the sender's own SSRC
  // shows that the peer has received its stream and reported on it.
  for (const auto& compound : side.rtcp) {
    for (const auto& packet : compound) {
      const auto* sr = std::get_if<SenderReport>(&packet);
      const auto* rr = std::get_if<ReceiverReport>(&packet);
      // Lets the conditional below yield a vector in every case. A packet that is neither kind of
      // report leaves both pointers null, and the loop then runs over nothing.
      const std::vector<ReportBlock> none;
      for (const auto& block : sr ? sr->reports : rr ? rr->reports : none) {
        if (block.ssrc == side.sender->ssrc()) return true;
      }
    }
  }
  return false;
}

class PeerConnectionLoopback : public PeerPairTest {
 protected:
  // Collects into side.rtcp until read_rtcp fails, which a close of the connection brings about.
  // The detached coroutine keeps a reference to the side, so the side must outlive it.
  void read_rtcp_of(PeerSide& side) {
    boost::asio::co_spawn(
        *io_,
        [&side]() -> boost::asio::awaitable<void> {
          Bytes buffer(1500);
          for (;;) {
            auto read = co_await side.sender->read_rtcp(buffer);
            if (!read) co_return;
            side.rtcp.push_back(std::move(*read));
          }
        },
        boost::asio::detached);
  }
};

// Whether `compounds` (what a sender read) hold a sender report from `stream` and its CNAME.
bool reports_and_names(const std::vector<std::vector<RtcpPacket>>& compounds,
                       const AnnouncedStream& stream) {
  // Both flags persist across compounds, so the sender report and the CNAME may arrive in
  // different ones.
  bool reported = false;
  bool named = false;
  for (const auto& compound : compounds) {
    for (const auto& packet : compound) {
      if (const auto* sr = std::get_if<SenderReport>(&packet)) {
        reported = reported || sr->ssrc == stream.ssrc;
      } else if (const auto* description = std::get_if<SourceDescription>(&packet)) {
        for (const auto& chunk : description->chunks) {
          for (const auto& item : chunk.items) {
            // The CNAME counts only inside the chunk for the announced SSRC; the same text under
            // another source does not.
            named = named || (chunk.source == stream.ssrc && item.type == kSdesCname &&
                              item.text == stream.cname);
          }
        }
      }
    }
  }
  return reported && named;
}

TEST_F(PeerConnectionLoopback, OpusToneCrossesBothWaysWithStatesTrackAndReports) {
  make_pair(loopback_settings());
  std::string offered;
  std::string answered;
  // The first callback sees the answer and the second the offer, the reverse of the order in which
  // the two are made. Both just copy the text.
  negotiate([&](std::string& answer) { answered = answer; },
            [&](std::string& offer) { offered = offer; });
  // The offerer's and the answerer's announced streams.
  const AnnouncedStream announced_a = announced_stream(SdpType::Offer, offered);
  const AnnouncedStream announced_b = announced_stream(SdpType::Answer, answered);
  ASSERT_TRUE(both_connected());
  // Must run before the wait below, whose report conditions look at what these readers store.
  read_rtcp_of(a_);
  read_rtcp_of(b_);

  constexpr std::size_t kFrames = 60;
  const auto tone = opus_tone(880, kFrames);
  write_paced(a_, tone, SteadyClock::instance());
  write_paced(b_, tone, SteadyClock::instance());
  // The pairs are crossed: b_'s sender reads what a_ sends, so b_.rtcp is checked against a_'s
  // announced stream and a_.rtcp against b_'s.
  ASSERT_TRUE(run_until([&] {
    return a_.received.size() == kFrames && b_.received.size() == kFrames && has_report_about(a_) &&
           has_report_about(b_) && reports_and_names(b_.rtcp, announced_a) &&
           reports_and_names(a_.rtcp, announced_b);
  }));
  // RTP and RTCP come from the SSRC and the CNAME that the descriptions announced.
  EXPECT_EQ(a_.sender->ssrc(), announced_a.ssrc);
  EXPECT_EQ(b_.sender->ssrc(), announced_b.ssrc);
  EXPECT_EQ(b_.received.front().header.ssrc, announced_a.ssrc);
  EXPECT_EQ(a_.received.front().header.ssrc, announced_b.ssrc);

  for (PeerSide* side : {&a_, &b_}) {
    EXPECT_EQ(side->states, (std::vector{State::Connecting, State::Connected}));
    ASSERT_EQ(side->tracks.size(), 1u);
    EXPECT_EQ(side->tracks[0]->codec().mime_type, "audio/opus");
    // Comparing index by index also shows that no frame was lost, doubled or reordered on the way.
    for (std::size_t i = 0; i < kFrames; ++i) ASSERT_EQ(side->received[i].payload, tone[i]);
    EXPECT_FALSE(side->candidates.empty());
    for (const auto& candidate : side->candidates) {
      EXPECT_TRUE(candidate.candidate.starts_with("candidate:"));
      EXPECT_EQ(candidate.sdp_mid, std::optional<std::string>(""));
      EXPECT_EQ(candidate.sdp_mline_index, std::optional<std::uint16_t>(0));
      EXPECT_FALSE(candidate.username_fragment);
    }
    EXPECT_TRUE(side->gathering_ended);
    // The decoder settles over the first frames; the rest is the tone.
    const auto pcm = opus_decode_all(side->received);
    // Guards the subspan below, which ends at sample 24000 + 12000 = 36000.
    ASSERT_GE(pcm.size(), 48000u);
    EXPECT_NEAR(dominant_frequency(std::span(pcm).subspan(24000, 12000)), 880, 10);
  }

  for (PeerSide* side : {&a_, &b_}) check(run(side->pc->close()));
}

TEST_F(PeerConnectionLoopback, CloseStopsTheMediaReportsClosedOnceAndReleasesTheHandlers) {
  make_pair(loopback_settings());
  // The pointer is moved into the handler, which leaves the handler as its owner. The weak pointer
  // therefore expires exactly when the handler is destroyed.
  auto held = std::make_shared<int>(7);
  const std::weak_ptr<int> watched = held;
  b_.pc->on_ice_candidate([held = std::move(held), &side = b_](
                              std::optional<IceCandidate> candidate) -> boost::asio::awaitable<void> {
    // This handler has to forward b_'s candidates to the outbox itself, or they would not reach
    // a_. An empty optional carries no candidate and is skipped.
    if (candidate && side.outbox) (void)side.outbox->sender.try_send(candidate->to_json());
    co_return;
  });
  negotiate();
  ASSERT_TRUE(both_connected());
  write_paced(a_, opus_tone(440, 10), SteadyClock::instance());
  ASSERT_TRUE(run_until([&] { return b_.received.size() == 10; }));

  check(run(b_.pc->close()));
  EXPECT_EQ(b_.states, (std::vector{State::Connecting, State::Connected, State::Closed}));
  // Checked straight after close returns, so the release has to be part of the close and not of
  // some later task.
  EXPECT_TRUE(watched.expired()) << "the candidate handler outlived the close";
  EXPECT_EQ(b_.pc->connection_state(), State::Closed);

  // Reading RTP, reading RTCP and writing a sample must each return an error after the close. A
  // call that kept waiting would never hand run its result.
  const auto rtp = run([&]() -> boost::asio::awaitable<bool> {
    co_return (co_await b_.tracks[0]->read_rtp()).has_value();
  }());
  Bytes buffer(1500);
  const auto rtcp = run([&]() -> boost::asio::awaitable<bool> {
    co_return (co_await b_.sender->read_rtcp(buffer)).has_value();
  }());
  const auto written = run([&]() -> boost::asio::awaitable<bool> {
    MediaSample sample{Bytes{0xFC, 1, 2}, 20ms, {}};
    co_return (co_await b_.track->write_sample(std::move(sample))).has_value();
  }());
  EXPECT_FALSE(rtp);
  EXPECT_FALSE(rtcp);
  EXPECT_FALSE(written);
  EXPECT_FALSE(b_.pc->add_track(std::make_shared<LocalStaticSampleTrack>()));

  // A second close succeeds at once and reports nothing more.
  bool second = false;
  boost::asio::co_spawn(
      *io_,
      [&]() -> boost::asio::awaitable<void> { second = (co_await b_.pc->close()).has_value(); },
      boost::asio::detached);
  // An io_context that has stopped runs nothing until restart. poll then executes the handlers
  // that are ready without waiting for timers or sockets, so the second close has to finish
  // without either.
  io_->restart();
  io_->poll();
  EXPECT_TRUE(second);
  EXPECT_EQ(std::ranges::count(b_.states, State::Closed), 1);

  // The peer's close_notify alone ends no call: a stays connected.
  run_until([] { return false; }, 300ms);
  EXPECT_EQ(a_.states, (std::vector{State::Connecting, State::Connected}));
  check(run(a_.pc->close()));
}

TEST_F(PeerConnectionLoopback, CloseEndsAConnectThatStillWaitsAndLeavesNoTask) {
  make_pair(loopback_settings());
  // No candidate crosses: the checks find no pair and connect waits.
  a_.outbox.reset();
  b_.outbox.reset();
  // Each side gets the other's description rebuilt from its SDP text. The order is fixed: a_ sets
  // its offer locally before b_ answers, and a_ can take the answer only after that.
  run([&]() -> boost::asio::awaitable<bool> {
    auto offer = value(co_await a_.pc->create_offer());
    check(co_await a_.pc->set_local_description(offer));
    auto remote_offer = value(make_session_description(SdpType::Offer, offer.sdp));
    check(co_await b_.pc->set_remote_description(std::move(remote_offer)));
    auto answer = value(co_await b_.pc->create_answer());
    check(co_await b_.pc->set_local_description(answer));
    auto remote_answer = value(make_session_description(SdpType::Answer, answer.sdp));
    check(co_await a_.pc->set_remote_description(std::move(remote_answer)));
    co_return true;
  }());
  // The predicate is never true, so this simply drives the loop for 200 ms. It lets both connects
  // start, so that the closes below meet them while they wait.
  run_until([] { return false; }, 200ms);
  ASSERT_EQ(a_.states, std::vector{State::Connecting});

  // Taken before the resets below. Once the test gives up its own pointers, a connection that
  // stays alive is held by something else, such as a coroutine that has not ended.
  const std::weak_ptr<PeerConnection> a_watched = a_.pc;
  const std::weak_ptr<PeerConnection> b_watched = b_.pc;
  check(run(a_.pc->close()));
  check(run(b_.pc->close()));
  a_.pc.reset();
  b_.pc.reset();
  EXPECT_TRUE(run_until([&] { return a_watched.expired() && b_watched.expired(); }, 5s))
      << "a task of a closed connection is still pending";
  // The recorded states belong to the side, not to the connection, and can still be read after the
  // reset. Connecting goes directly to Closed, with no Failed between them.
  EXPECT_EQ(a_.states, (std::vector{State::Connecting, State::Closed}));
}

}  // namespace
}  // namespace zb::webrtc::test
