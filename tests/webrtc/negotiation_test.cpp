// The offer/answer rules: answers to offers of other stacks and of this layer, what applying
// a description gives the transports, and the signalling states.

#include "negotiation/negotiation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/media_engine.hpp"
#include "sdp_texts.hpp"
#include "webrtc_test_support.hpp"

namespace zb::webrtc {
namespace {

using test::kBaseOffer;
using test::kForeignOffer;
using test::value_of;

// Replaces the first occurrence only. A missing pattern fails the test, because the unchanged text
// would otherwise make a case check something else than its name says. The check is EXPECT, since
// ASSERT cannot be used in a function that returns a value.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  const std::size_t at = out.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

// The text has to parse, as value_of takes the description out of the result. Offers meant to be
// refused therefore parse here and fail only in set_remote_description.
SessionDescription offer_of(std::string_view text) {
  return value_of(make_session_description(SdpType::Offer, text));
}

// The fixture supplies negotiation() and local(), with which the tests make a fresh side and its
// transport description.
class NegotiationTest : public ::testing::Test, protected test::NegotiationFixture {};

TEST_F(NegotiationTest, AnswersAnOfferOfAnotherStack) {
  Negotiation answerer = negotiation();
  // Applying the offer already yields all the transports need from the peer, before an answer
  // exists.
  const RemoteTransport remote = value_of(answerer.set_remote_description(offer_of(kForeignOffer)));
  EXPECT_EQ(answerer.state(), SignalingState::HaveRemoteOffer);
  EXPECT_EQ(answerer.ice_role(), IceRole::Controlled);

  EXPECT_EQ(remote.mid, "0");
  EXPECT_EQ(remote.ice_ufrag, "Xk3q");
  EXPECT_EQ(remote.ice_pwd, "h5qHDBr9FhVz5fKj1l0sjYzS");
  ASSERT_EQ(remote.fingerprints.size(), 1u);
  EXPECT_EQ(remote.fingerprints[0].algorithm, "sha-256");
  // This is the role of the answering side, not of the peer: the offer says actpass, and the
  // answer below picks active, which makes the answerer the DTLS client.
  EXPECT_EQ(remote.dtls_role, DtlsRole::Client);
  EXPECT_EQ(remote.candidates,
            (std::vector<std::string>{
                "1467250027 1 udp 2122260223 192.0.2.10 51234 typ host generation 0",
                "842163049 1 udp 1686052607 198.51.100.7 51234 typ srflx raddr 192.0.2.10 rport "
                "51234 generation 0"}));
  EXPECT_TRUE(remote.end_of_candidates);
  EXPECT_EQ(remote.send_codec.mime_type, "audio/opus");
  // The offer's number wins: this layer's own offers give Opus 111, but here it has to send with
  // the 96 the peer assigned.
  EXPECT_EQ(remote.send_codec.payload_type, 96);
  std::vector<int> receive_types;
  for (const auto& codec : remote.receive_codecs) receive_types.push_back(codec.payload_type);
  // The offer lists 96 0 8 101. The answerer keeps the offer's order and leaves out 101.
  EXPECT_EQ(receive_types, (std::vector<int>{96, 0, 8}));
  EXPECT_EQ(remote.header_extensions,
            (std::vector<HeaderExtensionId>{{3, std::string(kTransportWideCcUri)}}));
  EXPECT_EQ(remote.remote_ssrcs, std::vector<std::uint32_t>{3735928559u});

  const SessionDescription answer = value_of(answerer.create_answer(local()));
  const sdp::MediaSection& audio = answer.session.media.at(0);
  EXPECT_EQ(audio.mid, "0");
  EXPECT_EQ(audio.formats, (std::vector<std::string>{"96", "0", "8"}));
  EXPECT_EQ(audio.rtpmaps.at(0), (sdp::RtpMap{96, "opus", 48000, 2}));
  EXPECT_EQ(audio.transport.setup, sdp::Setup::Active);
  EXPECT_EQ(audio.direction, sdp::Direction::SendRecv);
  // One extension is left, under the offer's id 3, although this layer uses id 1 for it in its own
  // offers.
  ASSERT_EQ(audio.extmaps.size(), 1u);
  EXPECT_EQ(audio.extmaps[0].id, 3);
  EXPECT_EQ(answer.sdp.find("ssrc-audio-level"), std::string::npos);
  EXPECT_EQ(answer.sdp.find("sdes:mid"), std::string::npos);
  EXPECT_EQ(answer.session.bundle_group, std::vector<std::string>{"0"});
  // PCMU and PCMA were offered without feedback, so the answer gives them none.
  EXPECT_EQ(audio.rtcp_feedback, (std::vector<sdp::RtcpFeedback>{{96, "transport-cc", ""}}));

  // Creating the answer does not move the state; applying it as the local description completes
  // the exchange.
  ASSERT_TRUE(answerer.set_local_description(answer).has_value());
  EXPECT_EQ(answerer.state(), SignalingState::Stable);
}

TEST_F(NegotiationTest, TakesTransportAttributesFromTheSessionLevel) {
  // The credentials and the fingerprint moved from the audio section to the session.
  std::string offer(kForeignOffer);
  std::string session_lines;
  // Each pass cuts one attribute line out of the offer and collects it, so the audio section no
  // longer holds a copy that could be used instead.
  for (const std::string_view attribute : {"a=ice-ufrag:", "a=ice-pwd:", "a=fingerprint:"}) {
    const std::size_t at = offer.find(attribute);
    // The added 2 takes the line's CRLF along, so that the cut leaves no empty line behind.
    const std::size_t end = offer.find("\r\n", at) + 2;
    session_lines += offer.substr(at, end - at);
    offer.erase(at, end - at);
  }
  // Whatever stands before the first m= line belongs to the session. The position is looked up
  // only now, because the cuts above have shifted the text.
  offer.insert(offer.find("m=audio"), session_lines);
  Negotiation answerer = negotiation();
  const RemoteTransport remote = value_of(answerer.set_remote_description(offer_of(offer)));
  // The unchanged offer serves as the reference: where the attributes stand must make no
  // difference to the result.
  const RemoteTransport media_level =
      value_of(negotiation().set_remote_description(offer_of(kForeignOffer)));
  EXPECT_EQ(remote.ice_ufrag, "Xk3q");
  EXPECT_EQ(remote.ice_pwd, media_level.ice_pwd);
  EXPECT_EQ(remote.fingerprints, media_level.fingerprints);
}

TEST_F(NegotiationTest, RejectsVideoApplicationAndSecondAudioSections) {
  // All four sections join the bundle group, so the answer has to take the rejected ones out of it
  // again.
  std::string offer = replaced(kForeignOffer, "a=group:BUNDLE 0", "a=group:BUNDLE 0 1 2 3");
  offer +=
      "m=video 9 UDP/TLS/RTP/SAVPF 97\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=rtpmap:97 VP8/90000\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:2\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\nc=IN IP4 0.0.0.0\r\na=mid:3\r\na=rtcp-mux\r\n";
  // The second audio section is in use, with a transport of its own.
  for (const std::string_view attribute :
       {"a=ice-ufrag:", "a=ice-pwd:", "a=fingerprint:", "a=setup:"}) {
    // The lines come from the original offer, not from the text being extended, and keep their
    // CRLF: the length runs from the start of the attribute to two characters past the end of its
    // value.
    const std::size_t at = kForeignOffer.find(attribute);
    offer += kForeignOffer.substr(at, kForeignOffer.find("\r\n", at) + 2 - at);
  }
  Negotiation answerer = negotiation();
  ASSERT_TRUE(answerer.set_remote_description(offer_of(offer)).has_value());
  const SessionDescription answer = value_of(answerer.create_answer(local()));

  // An answer carries one section for each offered one in the same order, so rejected sections
  // stay in place instead of disappearing.
  ASSERT_EQ(answer.session.media.size(), 4u);
  EXPECT_EQ(answer.session.media[0].port, 9);
  // Section 0 is the accepted audio; the three added ones follow it. Their mids equal their
  // indices, which the check on mid relies on.
  for (std::size_t i = 1; i < 4; ++i) {
    const sdp::MediaSection& rejected = answer.session.media[i];
    // Port 0 is how SDP rejects a section. The accepted one has the placeholder port 9, as its
    // real addresses come from the candidates.
    EXPECT_EQ(rejected.port, 0) << i;
    EXPECT_EQ(rejected.mid, std::to_string(i));
    EXPECT_EQ(rejected.kind, offer_of(offer).session.media[i].kind);
    EXPECT_TRUE(rejected.candidates.empty());
  }
  EXPECT_EQ(answer.session.bundle_group, std::vector<std::string>{"0"});
  // A rejected section still repeats the protocol and format of the offer, even for a kind this
  // layer does not handle.
  EXPECT_NE(answer.sdp.find("m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n"),
            std::string::npos);
}

TEST_F(NegotiationTest, RefusesOffersItCannotAnswer) {
  // The row owns its strings, because replaced() returns temporaries that a view would outlive.
  struct Row {
    std::string name;
    std::string offer;
    std::string error;
  };
  // Payload types 0 and 8 have to leave the m= line too: they mean PCMU and PCMA even without an
  // rtpmap line, and would still be codecs in common.
  const std::string no_opus_line = "m=audio 51234 UDP/TLS/RTP/SAVPF 97 101";
  std::string no_common =
      replaced(kForeignOffer, "m=audio 51234 UDP/TLS/RTP/SAVPF 96 0 8 101", no_opus_line);
  // Swaps all the codec lines for one codec the local side lacks. The pattern spans several lines
  // and has to match the offer exactly, order included.
  no_common = replaced(no_common,
                       "a=rtpmap:96 opus/48000/2\r\na=rtcp-fb:96 transport-cc\r\n"
                       "a=fmtp:96 minptime=10;useinbandfec=1\r\n"
                       "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n",
                       "a=rtpmap:97 iLBC/8000\r\n");
  // Each row spoils one condition for an answer. In the second, Opus with one channel does not
  // match the local Opus, and the remaining PCMU and PCMA are not enough, since the track needs
  // Opus.
  const std::vector<Row> rows = {
      {"no Opus and none of the local codecs", no_common, "no codec in common for the audio track"},
      {"PCMU and PCMA but no Opus for the track",
       replaced(kForeignOffer, "a=rtpmap:96 opus/48000/2", "a=rtpmap:96 opus/48000/1"),
       "no codec in common for the audio track"},
      {"audio over plain RTP", replaced(kForeignOffer, "UDP/TLS/RTP/SAVPF", "RTP/AVP"),
       "the description has no audio section in use"},
      {"audio without rtcp-mux", replaced(kForeignOffer, "a=rtcp-mux\r\n", ""),
       "the audio section does not multiplex RTCP with RTP"},
      {"setup holdconn", replaced(kForeignOffer, "a=setup:actpass", "a=setup:holdconn"),
       "the offer's setup value cannot be answered"},
  };
  for (const auto& row : rows) {
    // A new side for each row, so that no case depends on what an earlier one left behind.
    Negotiation answerer = negotiation();
    const auto applied = answerer.set_remote_description(offer_of(row.offer));
    ASSERT_FALSE(applied.has_value()) << row.name;
    EXPECT_EQ(applied.error().to_string(), row.error) << row.name;
    // A refused offer leaves no trace: the state is still stable and no remote transport is
    // stored, so the side is as it was before the call.
    EXPECT_EQ(answerer.state(), SignalingState::Stable) << row.name;
    EXPECT_FALSE(answerer.remote_transport().has_value()) << row.name;
  }
}

TEST_F(NegotiationTest, AnswersSetupAndDirectionByTheOffer) {
  struct Row {
    std::string_view setup;
    sdp::Setup answered;
    DtlsRole role;
  };
  // The answerer takes active whenever the offer allows it, and becomes the DTLS client. Only an
  // offer that claims active for itself makes it passive and the server.
  for (const Row& row : {Row{"actpass", sdp::Setup::Active, DtlsRole::Client},
                         Row{"passive", sdp::Setup::Active, DtlsRole::Client},
                         Row{"active", sdp::Setup::Passive, DtlsRole::Server}}) {
    Negotiation answerer = negotiation();
    const auto remote = answerer.set_remote_description(
        offer_of(replaced(kForeignOffer, "a=setup:actpass", "a=setup:" + std::string(row.setup))));
    ASSERT_TRUE(remote.has_value()) << row.setup;
    EXPECT_EQ(remote->dtls_role, row.role) << row.setup;
    const auto answer = value_of(answerer.create_answer(local()));
    EXPECT_EQ(answer.session.media[0].transport.setup, row.answered) << row.setup;
  }
  struct Direction {
    std::string_view offered;
    sdp::Direction answered;
  };
  // The answer mirrors the offer: a peer that only sends gets an answerer that only receives, and
  // the reverse. Inactive stays inactive.
  for (const Direction& row : {Direction{"sendonly", sdp::Direction::RecvOnly},
                               Direction{"recvonly", sdp::Direction::SendOnly},
                               Direction{"inactive", sdp::Direction::Inactive}}) {
    Negotiation answerer = negotiation();
    ASSERT_TRUE(answerer
                    .set_remote_description(offer_of(
                        replaced(kForeignOffer, "a=sendrecv", "a=" + std::string(row.offered))))
                    .has_value());
    EXPECT_EQ(value_of(answerer.create_answer(local())).session.media[0].direction, row.answered)
        << row.offered;
  }
}

TEST_F(NegotiationTest, TwoOwnSidesNegotiateWithEachOther) {
  // The two sides get different arguments to tell them apart; an equal argument reproduces the
  // same offer, which a later test depends on.
  Negotiation caller = negotiation(1);
  Negotiation callee = negotiation(2);
  // With false the description leaves its candidate list open, so the callee must not report the
  // end of candidates.
  const LocalTransport caller_local = local(false);
  const SessionDescription offer = value_of(caller.create_offer(caller_local));
  ASSERT_TRUE(caller.set_local_description(offer).has_value());
  EXPECT_EQ(caller.state(), SignalingState::HaveLocalOffer);
  EXPECT_EQ(caller.ice_role(), IceRole::Controlling);

  // Only the text crosses over and is parsed again, as it would be between two machines, so the
  // checks cover both writing and reading.
  const RemoteTransport at_callee = value_of(callee.set_remote_description(offer_of(offer.sdp)));
  EXPECT_EQ(at_callee.candidates.size(), caller_local.candidates.size());
  EXPECT_FALSE(at_callee.end_of_candidates);
  EXPECT_EQ(at_callee.ice_ufrag, caller_local.ice_ufrag);
  EXPECT_EQ(at_callee.fingerprints, std::vector<sdp::Fingerprint>{caller_local.fingerprint});

  const SessionDescription answer = value_of(callee.create_answer(local()));
  ASSERT_TRUE(callee.set_local_description(answer).has_value());
  // The answer takes the same way as text, and applying it brings the caller from have-local-offer
  // to stable.
  const RemoteTransport at_caller = value_of(caller.set_remote_description(
      value_of(make_session_description(SdpType::Answer, answer.sdp))));
  EXPECT_EQ(caller.state(), SignalingState::Stable);
  EXPECT_EQ(callee.state(), SignalingState::Stable);
  // Each side reports its own role and the two have to be opposite: the callee answers active and
  // is the client, which leaves the server role to the caller.
  EXPECT_EQ(at_caller.dtls_role, DtlsRole::Server);
  EXPECT_EQ(at_callee.dtls_role, DtlsRole::Client);
  EXPECT_EQ(at_caller.send_codec.payload_type, 111);
  EXPECT_EQ(at_callee.send_codec.payload_type, 111);
  EXPECT_EQ(at_caller.header_extensions,
            (std::vector<HeaderExtensionId>{{1, std::string(kTransportWideCcUri)}}));
  // The callee announces its sending SSRC in the answer, so the caller knows the stream before the
  // first packet arrives.
  EXPECT_EQ(at_caller.remote_ssrcs, std::vector<std::uint32_t>{callee.local_media().ssrc});
}

TEST_F(NegotiationTest, RefusesAnswersThatDoNotFitTheOffer) {
  Negotiation caller = negotiation(1);
  const SessionDescription offer = value_of(caller.create_offer(local()));
  ASSERT_TRUE(caller.set_local_description(offer).has_value());
  Negotiation callee = negotiation(2);
  ASSERT_TRUE(callee.set_remote_description(offer_of(offer.sdp)).has_value());
  // A valid answer that the rows below alter. The callee need not apply it, since only its text is
  // used.
  const std::string answer = value_of(callee.create_answer(local())).sdp;

  struct Row {
    std::string name;
    std::string answer;
    std::string error;
  };
  // Each row breaks one rule. The mid is changed in the bundle group as well, so that the
  // description agrees with itself and the mismatch with the offer is what remains.
  const std::vector<Row> rows = {
      {"setup actpass", replaced(answer, "a=setup:active", "a=setup:actpass"),
       "the answer's setup value is neither active nor passive"},
      {"audio rejected", replaced(answer, "m=audio 9 ", "m=audio 0 "),
       "the peer rejected the audio section"},
      {"another mid", replaced(replaced(answer, "a=mid:0", "a=mid:1"), "BUNDLE 0", "BUNDLE 1"),
       "the answer's media sections do not match the offer"},
      {"a payload type never offered",
       replaced(answer, "a=rtpmap:111 opus/48000/2", "a=rtpmap:111 opus/24000/2"),
       "the answer's media sections do not match the offer"},
      {"an extension id never offered", replaced(answer, "a=extmap:1 ", "a=extmap:7 "),
       "the answer's media sections do not match the offer"},
  };
  for (const auto& row : rows) {
    // Every case needs a caller that waits for an answer, so a new one is made with the same
    // argument as the first.
    Negotiation fresh = negotiation(1);
    const SessionDescription own = value_of(fresh.create_offer(local()));
    // The altered answers were made for the first caller's offer. They fit this one only if both
    // texts are equal, otherwise a case could fail for the wrong reason.
    ASSERT_EQ(own.sdp, offer.sdp);
    ASSERT_TRUE(fresh.set_local_description(own).has_value());
    const auto applied = fresh.set_remote_description(
        value_of(make_session_description(SdpType::Answer, row.answer)));
    ASSERT_FALSE(applied.has_value()) << row.name;
    EXPECT_EQ(applied.error().to_string(), row.error) << row.name;
    // A refused answer leaves the offer pending instead of resetting the exchange.
    EXPECT_EQ(fresh.state(), SignalingState::HaveLocalOffer) << row.name;
  }
}

TEST_F(NegotiationTest, SignalingStatesRefuseOutOfTurnSteps) {
  Negotiation idle = negotiation();
  const auto answer_in_stable = idle.create_answer(local());
  ASSERT_FALSE(answer_in_stable.has_value());
  EXPECT_EQ(answer_in_stable.error().to_string(), "cannot create an answer in state stable");
  // The text is an offer's, but it is labelled as an answer, and the state is checked before the
  // content matters.
  const auto remote_answer_in_stable =
      idle.set_remote_description(value_of(make_session_description(SdpType::Answer, kBaseOffer)));
  ASSERT_FALSE(remote_answer_in_stable.has_value());
  EXPECT_EQ(remote_answer_in_stable.error().to_string(),
            "cannot apply a remote answer in state stable");
  EXPECT_EQ(idle.state(), SignalingState::Stable);

  Negotiation offering = negotiation(1);
  const SessionDescription offer = value_of(offering.create_offer(local()));
  // The state would allow a local offer here, but only the one create_offer returned last is
  // accepted, not any description that parses.
  const auto unknown_offer = offering.set_local_description(offer_of(kBaseOffer));
  ASSERT_FALSE(unknown_offer.has_value());
  EXPECT_EQ(unknown_offer.error().to_string(), "the local offer is not the one last created");
  ASSERT_TRUE(offering.set_local_description(offer).has_value());
  const auto local_answer = offering.set_local_description(
      value_of(make_session_description(SdpType::Answer, kBaseOffer)));
  ASSERT_FALSE(local_answer.has_value());
  EXPECT_EQ(local_answer.error().to_string(),
            "cannot apply a local answer in state have-local-offer");
  // Both sides have offered at once. The side keeps its own offer and refuses the peer's; nothing
  // is rolled back.
  const auto glare = offering.set_remote_description(offer_of(kForeignOffer));
  ASSERT_FALSE(glare.has_value());
  EXPECT_EQ(glare.error().to_string(), "cannot apply a remote offer in state have-local-offer");
  EXPECT_EQ(offering.state(), SignalingState::HaveLocalOffer);

  Negotiation answering = negotiation(2);
  ASSERT_TRUE(answering.set_remote_description(offer_of(offer.sdp)).has_value());
  const auto offer_while_answering = answering.create_offer(local());
  ASSERT_FALSE(offer_while_answering.has_value());
  EXPECT_EQ(offer_while_answering.error().to_string(),
            "cannot create an offer in state have-remote-offer");
  const SessionDescription answer = value_of(answering.create_answer(local()));
  // One changed attribute is enough for a refusal, because the setup value has to agree with the
  // DTLS role the side has already given its transport.
  const auto edited = answering.set_local_description(value_of(make_session_description(
      SdpType::Answer, replaced(answer.sdp, "a=setup:active", "a=setup:passive"))));
  ASSERT_FALSE(edited.has_value());
  EXPECT_EQ(edited.error().to_string(), "the local answer is not the one last created");
  EXPECT_EQ(answering.state(), SignalingState::HaveRemoteOffer);
  // The refused edit did not use up the created answer, which can still be applied.
  ASSERT_TRUE(answering.set_local_description(answer));
  ASSERT_EQ(answering.state(), SignalingState::Stable);

  // After a completed exchange a second offer is refused both ways; the state stays stable.
  const auto second_remote = answering.set_remote_description(offer_of(kForeignOffer));
  ASSERT_FALSE(second_remote.has_value());
  EXPECT_EQ(second_remote.error().to_string(), "renegotiation is not supported");
  const auto second_local = answering.create_offer(local());
  ASSERT_FALSE(second_local.has_value());
  EXPECT_EQ(second_local.error().to_string(), "renegotiation is not supported");
  EXPECT_EQ(answering.state(), SignalingState::Stable);
  // The refused offers do not touch the ICE role either. Had create_offer gone through, this side
  // would have become controlling.
  EXPECT_EQ(answering.ice_role(), IceRole::Controlled);
}

}  // namespace
}  // namespace zb::webrtc
