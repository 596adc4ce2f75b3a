// Our peer connection against aiortc, a WebRTC stack that is not ours, on loopback: each side
// as offerer, ICE through our agent, DTLS-SRTP, Opus both ways (our 880 Hz tone to aiortc, its
// 440 Hz tone to us), the receiver reports of each side, close, and a tampered fingerprint in
// either direction failing the call.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peer_test_support.hpp"
#include "rtp/rtcp_packet.hpp"
#include "support/python_peer.hpp"

namespace zb::webrtc::test {
namespace {

using zb::test::json_object;
using zb::test::PythonPeer;
using zb::test::text_member;
using State = PeerConnectionState;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kFingerprintLine = "a=fingerprint:sha-256 ";

double number_member(const wire::Value& value, std::string_view key) {
  const wire::Value* member = value.find(key);
  if (!member) return -1;
  if (const auto* real = member->get_if<double>()) return *real;
  if (const auto* whole = member->get_if<std::uint64_t>()) return static_cast<double>(*whole);
  return -1;
}

bool bool_member(const wire::Value& value, std::string_view key) {
  const wire::Value* member = value.find(key);
  const bool* flag = member ? member->get_if<bool>() : nullptr;
  return flag && *flag;
}

// The sha-256 fingerprint a description carries, in upper case.
std::string fingerprint_of(const std::string& sdp) {
  const auto at = sdp.find(kFingerprintLine);
  if (at == std::string::npos) return {};
  const auto start = at + kFingerprintLine.size();
  std::string value = sdp.substr(start, sdp.find_first_of("\r\n", start) - start);
  std::ranges::transform(value, value.begin(), [](unsigned char c) { return std::toupper(c); });
  return value;
}

// Changes the first byte of the description's sha-256 fingerprint.
void tamper_fingerprint(std::string& sdp) {
  const auto at = sdp.find(kFingerprintLine);
  ASSERT_NE(at, std::string::npos) << sdp;
  const auto start = at + kFingerprintLine.size();
  sdp.replace(start, 2, sdp.compare(start, 2, "00") == 0 ? "01" : "00");
}

// Whether a compound our sender read holds a report block about its own stream.
bool has_report_about(const PeerSide& side) {
  for (const auto& compound : side.rtcp) {
    for (const auto& packet : compound) {
      const auto* sr = std::get_if<SenderReport>(&packet);
      const auto* rr = std::get_if<ReceiverReport>(&packet);
      const std::vector<ReportBlock> none;
      for (const auto& block : sr ? sr->reports : rr ? rr->reports : none) {
        if (block.ssrc == side.sender->ssrc()) return true;
      }
    }
  }
  return false;
}

// Our side is `a_` of the pair fixture; aiortc runs through the peer helper in the other role.
class AiortcTest : public PeerPairTest {
 protected:
  ~AiortcTest() override {
    if (peer_) (void)peer_->finish();
  }

  void start(bool aiortc_offers) {
    api_.emplace(make_api(loopback_settings()));
    auto made = run(api_->new_peer_connection({}));
    ASSERT_TRUE(made) << made.error().to_string();
    a_.pc = *made;
    a_.sender = *a_.pc->add_track(a_.track);
    // Our candidates go to aiortc together, once gathering ends.
    a_.outbox.reset();
    install_handlers(a_);
    auto peer = PythonPeer::start(ZB_AIORTC_PEER);
    ASSERT_TRUE(peer) << peer.error().cause();
    peer_ = std::move(*peer);
    ASSERT_TRUE(peer_->send(json_object({{"type", "config"},
                                         {"role", aiortc_offers ? "offerer" : "answerer"}})));
  }

  // Keeps every line aiortc wrote since the last call.
  void drain() {
    while (auto message = peer_->receive(0ms)) heard_.push_back(std::move(*message));
  }

  // Runs our side until aiortc says a message of `type` that `match` accepts, and takes it;
  // the messages it passes over stay for later calls. Nothing after `limit`.
  std::optional<wire::Value> await_message(
      std::string_view type, std::chrono::milliseconds limit = 15s,
      const std::function<bool(const wire::Value&)>& match = {}) {
    std::optional<wire::Value> found;
    run_until(
        [&] {
          if (found) return true;
          drain();
          const auto at = std::ranges::find_if(heard_, [&](const wire::Value& message) {
            return text_member(message, "type") == type && (!match || match(message));
          });
          if (at == heard_.end()) return false;
          found = std::move(*at);
          heard_.erase(at);
          return true;
        },
        limit);
    return found;
  }

  std::optional<wire::Value> aiortc_state(std::string_view state, std::chrono::milliseconds limit = 15s) {
    return await_message("state", limit, [&](const wire::Value& message) {
      return text_member(message, "state") == state;
    });
  }

  std::optional<wire::Value> report() {
    if (!peer_->send(json_object({{"type", "report"}}))) return std::nullopt;
    return await_message("report", 5s);
  }

  // Our description with every candidate our agent gathered, then the end marker.
  void send_ours(const std::string& sdp, std::string_view type) {
    ASSERT_TRUE(run_until([&] { return a_.gathering_ended; })) << "our gathering did not end";
    ASSERT_TRUE(peer_->send(json_object({{"type", "description"}, {"sdp_type", std::string(type)},
                                         {"sdp", sdp}})));
    for (const auto& candidate : a_.candidates) {
      ASSERT_TRUE(peer_->send(json_object({{"type", "candidate"}, {"candidate", candidate.candidate}})));
    }
    ASSERT_TRUE(peer_->send(json_object({{"type", "end"}})));
  }

  // We offer, aiortc answers; `tamper` changes its fingerprint before we take the answer.
  void negotiate_as_offerer(bool tamper) {
    auto offer = value(run(a_.pc->create_offer()));
    check(run(a_.pc->set_local_description(offer)));
    our_fingerprint_ = fingerprint_of(offer.sdp);
    our_stream_ = announced_stream(SdpType::Offer, offer.sdp);
    send_ours(offer.sdp, "offer");
    auto answer = await_message("description");
    ASSERT_TRUE(answer) << peer_->log();
    std::string text = text_member(*answer, "sdp");
    EXPECT_EQ(text_member(*answer, "sdp_type"), "answer");
    EXPECT_NE(text.find("a=setup:active"), std::string::npos) << text;
    EXPECT_NE(text.find("a=candidate:"), std::string::npos) << "no candidate in the answer: " << text;
    if (tamper) tamper_fingerprint(text);
    auto remote = value(make_session_description(SdpType::Answer, text));
    check(run(a_.pc->set_remote_description(std::move(remote))));
  }

  // aiortc offers, we answer; `tamper` changes our fingerprint before aiortc takes the answer.
  void negotiate_as_answerer(bool tamper) {
    auto offer = await_message("description");
    ASSERT_TRUE(offer) << "heard " << heard_.size() << ": " << peer_->log();
    const std::string offered = text_member(*offer, "sdp");
    EXPECT_EQ(text_member(*offer, "sdp_type"), "offer");
    EXPECT_NE(offered.find("a=setup:actpass"), std::string::npos) << offered;
    auto remote = value(make_session_description(SdpType::Offer, offered));
    check(run(a_.pc->set_remote_description(std::move(remote))));
    auto answer = value(run(a_.pc->create_answer()));
    check(run(a_.pc->set_local_description(answer)));
    std::string text = answer.sdp;
    our_fingerprint_ = fingerprint_of(text);
    our_stream_ = announced_stream(SdpType::Answer, text);
    EXPECT_NE(text.find("a=setup:active"), std::string::npos) << text;
    EXPECT_NE(text.find("a=rtpmap:96 opus/48000/2"), std::string::npos) << text;
    EXPECT_EQ(text.find("ssrc-audio-level"), std::string::npos) << text;
    if (tamper) tamper_fingerprint(text);
    send_ours(text, "answer");
  }

  void negotiate(bool aiortc_offers, bool tamper) {
    if (aiortc_offers) {
      negotiate_as_answerer(tamper);
    } else {
      negotiate_as_offerer(tamper);
    }
  }

  void read_rtcp() {
    boost::asio::co_spawn(
        *io_,
        [&side = a_]() -> boost::asio::awaitable<void> {
          Bytes buffer(1500);
          for (;;) {
            auto read = co_await side.sender->read_rtcp(buffer);
            if (!read) co_return;
            side.rtcp.push_back(std::move(*read));
          }
        },
        boost::asio::detached);
  }

  // The dominant frequency of the last half second we received.
  double our_recent_frequency() const {
    const auto pcm = opus_decode_all(a_.received);
    if (pcm.size() < 24000) return 0;
    return dominant_frequency(std::span(pcm).last(24000));
  }

  // Checks that aiortc hears our 880 Hz and we hear its 440 Hz.
  void expect_both_tones() {
    const auto facts = report();
    ASSERT_TRUE(facts) << peer_->log();
    EXPECT_NEAR(number_member(*facts, "frequency"), 880, 10);
    EXPECT_GT(number_member(*facts, "level"), 0.05);
    EXPECT_NEAR(our_recent_frequency(), 440, 10);
  }

  std::unique_ptr<PythonPeer> peer_;
  std::vector<wire::Value> heard_;  // what aiortc said that no wait took yet
  std::string our_fingerprint_;
  AnnouncedStream our_stream_;
};

struct Row {
  std::string name;
  bool aiortc_offers;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class AiortcCall : public AiortcTest, public ::testing::WithParamInterface<Row> {};

TEST_P(AiortcCall, ConnectsCarriesBothTonesAndReportsThenCloses) {
  const bool aiortc_offers = GetParam().aiortc_offers;
  start(aiortc_offers);
  negotiate(aiortc_offers, false);
  ASSERT_TRUE(run_until([&] { return a_.saw(State::Connected); })) << peer_->log();
  ASSERT_TRUE(aiortc_state("connected")) << peer_->log();
  read_rtcp();

  constexpr std::size_t kFrames = 100;
  write_paced(a_, opus_tone(880, kFrames), SteadyClock::instance());
  ASSERT_TRUE(run_until([&] { return a_.received.size() >= kFrames && has_report_about(a_); }))
      << "received " << a_.received.size() << " packets, " << a_.rtcp.size() << " compounds";

  ASSERT_EQ(a_.tracks.size(), 1u);
  EXPECT_EQ(a_.tracks[0]->codec().mime_type, "audio/opus");
  // aiortc's offer puts Opus at 96, and the answer keeps the offerer's payload types.
  if (aiortc_offers) {
    EXPECT_EQ(a_.tracks[0]->codec().payload_type, 96);
  }
  EXPECT_EQ(a_.received.front().header.payload_type, a_.tracks[0]->codec().payload_type);
  expect_both_tones();
  // aiortc takes our sender reports in on its own time, which our receiving its media does not
  // bound: its facts are asked for until they show one.
  std::optional<wire::Value> facts;
  run_until(
      [&] {
        facts = report();
        return facts && bool_member(*facts, "sender_reports");
      },
      15s);
  ASSERT_TRUE(facts);
  EXPECT_EQ(text_member(*facts, "dtls_state"), "connected");
  EXPECT_EQ(text_member(*facts, "profile"), "SRTP_AES128_CM_SHA1_80");
  EXPECT_EQ(text_member(*facts, "remote_fingerprint"), our_fingerprint_);
  EXPECT_TRUE(bool_member(*facts, "sender_reports")) << "our sender reports did not reach aiortc";
  EXPECT_TRUE(bool_member(*facts, "receiver_reports")) << "our receiver reports did not reach aiortc";
  // aiortc hears our RTP and our sender reports from the SSRC our description announced, and
  // each report carries the time it was sent.
  EXPECT_EQ(a_.sender->ssrc(), our_stream_.ssrc);
  EXPECT_EQ(number_member(*facts, "rtp_ssrc"), our_stream_.ssrc);
  EXPECT_EQ(number_member(*facts, "sender_report_ssrc"), our_stream_.ssrc);
  EXPECT_GE(number_member(*facts, "sender_report_count"), 1);
  EXPECT_LE(number_member(*facts, "sender_report_lag_ms"), 50);

  check(run(a_.pc->close()));
  EXPECT_TRUE(await_message("dtls", 10s, [](const wire::Value& message) {
    return text_member(message, "state") == "closed";
  })) << "aiortc did not see the DTLS close: " << peer_->log();
  EXPECT_TRUE(aiortc_state("closed", 5s)) << peer_->log();
  EXPECT_EQ(a_.states, (std::vector{State::Connecting, State::Connected, State::Closed}));
}

TEST_P(AiortcCall, TamperedFingerprintFailsTheCall) {
  const bool aiortc_offers = GetParam().aiortc_offers;
  start(aiortc_offers);
  // When we offer, the fingerprint in aiortc's answer is changed, and we must refuse it; when
  // aiortc offers, ours in our answer is, and aiortc must.
  negotiate(aiortc_offers, true);
  write_paced(a_, opus_tone(880, 150), SteadyClock::instance());
  if (aiortc_offers) {
    std::optional<wire::Value> facts;
    ASSERT_TRUE(run_until(
        [&] {
          facts = report();
          return facts && text_member(*facts, "dtls_state") == "failed";
        },
        15s))
        << "aiortc's DTLS did not fail: " << peer_->log();
    EXPECT_EQ(number_member(*facts, "frames"), 0);
  } else {
    ASSERT_TRUE(run_until([&] { return a_.saw(State::Failed); }, 15s)) << peer_->log();
    EXPECT_FALSE(a_.saw(State::Connected));
    // aiortc's tone goes nowhere: no packet reaches the remote track, if there is one.
    run_until([] { return false; }, 500ms);
  }
  EXPECT_TRUE(a_.received.empty());
}

// The length of a session: a few seconds in the default run, set by ZB_AIORTC_SOAK_SECONDS
// under the soak label.
std::chrono::seconds session_length() {
  const char* given = std::getenv("ZB_AIORTC_SOAK_SECONDS");
  return std::chrono::seconds(given ? std::atoi(given) : 3);
}

TEST_P(AiortcCall, LongSessionKeepsBothTonesAndStaysConnected) {
  const bool aiortc_offers = GetParam().aiortc_offers;
  start(aiortc_offers);
  negotiate(aiortc_offers, false);
  ASSERT_TRUE(run_until([&] { return a_.saw(State::Connected); })) << peer_->log();
  ASSERT_TRUE(aiortc_state("connected")) << peer_->log();

  const auto length = session_length();
  // 50 frames a second, with a second more so that the tone lasts past the last check.
  const auto frames = static_cast<std::size_t>(length.count() + 1) * 50;
  write_paced(a_, opus_tone(880, frames), SteadyClock::instance());
  const auto end = std::chrono::steady_clock::now() + length;
  run_until([] { return false; }, 1s);
  do {
    expect_both_tones();
    // Older packets need not be decoded again.
    if (a_.received.size() > 100) a_.received.erase(a_.received.begin(), a_.received.end() - 50);
    run_until([] { return false; }, 1s);
  } while (std::chrono::steady_clock::now() < end && !HasFailure());
  EXPECT_EQ(a_.states, (std::vector{State::Connecting, State::Connected}));
  check(run(a_.pc->close()));
}

INSTANTIATE_TEST_SUITE_P(Roles, AiortcCall,
                         ::testing::Values(Row{"WeOffer", false}, Row{"AiortcOffers", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zb::webrtc::test
