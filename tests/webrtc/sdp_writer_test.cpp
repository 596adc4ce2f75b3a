// The description writer: the offer for fixed randomness, reading back what this layer writes,
// and the candidate lines of the local transport.

#include "sdp/sdp_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "negotiation/negotiation.hpp"
#include "sdp/sdp_parser.hpp"
#include "sdp_texts.hpp"
#include "webrtc_test_support.hpp"

namespace zb::webrtc {
namespace {

using test::value_of;

// The offer for the fixture's local transport and the negotiation's seed 42.
constexpr std::string_view kGoldenOffer =
    "v=0\r\n"
    "o=- 379239514084875237 1 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=msid-semantic:WMS zembrik\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 9 0 8\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:0\r\n"
    "a=ice-ufrag:localUfragLocalU\r\n"
    "a=ice-pwd:localPasswordLocalPasswordLocalP\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "3A:DD:E0:1B:2D:E5:4E:88:79:40:48:D5:51:BB:98:6B:C1:B2:B8:5D:D0:10:1E:80:81:E7:09:C4:A6:AB:57:"
    "ED\r\n"
    "a=setup:actpass\r\n"
    "a=extmap:1 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=sendrecv\r\n"
    "a=msid:zembrik audio\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=rtcp-fb:111 transport-cc\r\n"
    "a=rtpmap:9 G722/8000\r\n"
    "a=rtcp-fb:9 transport-cc\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtcp-fb:0 transport-cc\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtcp-fb:8 transport-cc\r\n"
    "a=ssrc:2179124728 cname:rMoXnNSvfGYTTtcWRtMsYxuXaqgoguAB\r\n"
    "a=candidate:1812508534 1 udp 2130706431 192.0.2.1 5000 typ host\r\n"
    "a=candidate:2030073193 1 udp 1694498815 198.51.100.1 6000 typ srflx raddr 10.0.0.2 rport "
    "40000\r\n"
    "a=end-of-candidates\r\n";

// Protected inheritance still lets the TEST_F bodies call the fixture's helpers, as each body is a
// member of a class derived from this one. Each test runs on a fresh object, so no state passes
// between them.
class SdpWriterTest : public ::testing::Test, protected test::NegotiationFixture {};

TEST_F(SdpWriterTest, WritesTheOfferForFixedRandomness) {
  // The local variable hides the helper of the same name even within its own initializer, so the
  // call needs `this->`.
  Negotiation negotiation = this->negotiation(42);
  const SessionDescription offer = value_of(negotiation.create_offer(local()));
  // The whole text is compared, so a change in line order, spelling or the values drawn from seed
  // 42 means kGoldenOffer has to change too.
  EXPECT_EQ(offer.sdp, kGoldenOffer);
  // A later offer keeps the session id and raises the version.
  const SessionDescription again = value_of(negotiation.create_offer(local()));
  EXPECT_EQ(again.session.origin.session_id, offer.session.origin.session_id);
  EXPECT_EQ(again.session.origin.session_version, offer.session.origin.session_version + 1);
}

TEST_F(SdpWriterTest, OwnOfferAndAnswerReadBackToTheSameText) {
  Negotiation caller = negotiation(1);
  Negotiation callee = negotiation(2);
  const SessionDescription offer = value_of(caller.create_offer(local()));
  // The callee is given the offer's text, not the caller's model, and must hold it before it can
  // create the answer.
  ASSERT_TRUE(
      callee.set_remote_description(value_of(make_session_description(SdpType::Offer, offer.sdp))));
  const SessionDescription answer = value_of(callee.create_answer(local()));
  for (const SessionDescription* own : {&offer, &answer}) {
    const auto read = sdp::parse_sdp(own->sdp);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    // Comparing models shows a field lost in the text; the text comparison after it shows a line
    // the model fails to carry.
    EXPECT_EQ(*read, own->session);
    EXPECT_EQ(sdp::write_sdp(*read), own->sdp);
  }
  const auto base = sdp::parse_sdp(test::kBaseOffer);
  ASSERT_TRUE(base.has_value());
  // This text is written by hand, so it checks the round trip on input the writer did not produce.
  EXPECT_EQ(sdp::write_sdp(*base), test::kBaseOffer);
}

TEST_F(SdpWriterTest, CandidateLinesAreTheLocalCandidatesAttributeTexts) {
  Negotiation negotiation = this->negotiation();
  for (const bool complete : {false, true}) {
    const LocalTransport transport = local(complete);
    const SessionDescription offer = value_of(negotiation.create_offer(transport));
    std::vector<std::string> lines;
    std::size_t from = 0;
    while ((from = offer.sdp.find("a=candidate:", from)) != std::string::npos) {
      const std::size_t end = offer.sdp.find("\r\n", from);
      // Skips "a=" and stops before the line end: with `from` 100 and `end` 160, it takes the 58
      // characters from 102 to 159.
      lines.push_back(offer.sdp.substr(from + 2, end - from - 2));
      from = end;
    }
    std::vector<std::string> expected;
    for (const auto& candidate : transport.candidates) {
      // marshal() gives the value without its "candidate:" prefix, which is added here to match
      // the collected lines.
      expected.push_back("candidate:" + candidate->marshal());
    }
    // Comparing vectors also checks the count and order of the candidates.
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(offer.sdp.find("a=end-of-candidates\r\n") != std::string::npos, complete);
  }
  LocalTransport none = local(false);
  none.candidates.clear();
  // The bare word also occurs in "a=end-of-candidates", so one search rules out both kinds of
  // line; that is why the transport is an incomplete one.
  EXPECT_EQ(value_of(negotiation.create_offer(none)).sdp.find("candidate"), std::string::npos);
}

}  // namespace
}  // namespace zb::webrtc
