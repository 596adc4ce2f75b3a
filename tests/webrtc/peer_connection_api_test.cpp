// The API object and the peer connection's own checks: the server list, remote candidates by
// their media section, the one agent of a connection and a failed creation of it, and the
// mapping of the settings to the agent's configuration.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "candidate/candidate_text.hpp"
#include "peer_test_support.hpp"
#include "webrtc_error.hpp"

namespace zb::webrtc::test {
namespace {

// Checks what a peer connection accepts, refuses and passes on, mostly without media flowing. The
// fixture tests build two sides with make_pair, drive each coroutine to its result through run or
// run_until, and close both sides before they end. The plain tests need no connection: they call
// the settings mapping, the codec registration and the state texts directly. Refusals are compared
// by outermost phrase or by fault code, and where the ICE parser supplies the reason, the expected
// text is taken from the parser itself.
class PeerConnectionApi : public PeerPairTest {};

TEST_F(PeerConnectionApi, IceServerListIsRefusedAsAWhole) {
  // Parsed here first so that the last row can demand the parser's own message as the outermost
  // phrase, with no wording copied into the test.
  const auto unparsable = ice::parse_ice_url("turn:127.0.0.1:3478?transport=sctp");
  ASSERT_FALSE(unparsable);
  const std::string no_credential = "a TURN server entry needs a user name and a credential";
  struct Row {
    const char* name;
    std::vector<RtcIceServer> servers;
    std::string error;  // empty: accepted
  };
  // In the third row the STUN entry is fine and the TURN entry has a user name but no credential:
  // one bad entry refuses the whole creation. The last row shows the same for two URLs inside one
  // entry.
  const std::vector<Row> rows = {
      {"stun without credential", {{{"stun:127.0.0.1:3478"}, "", ""}}, ""},
      {"turn with both", {{{"turn:127.0.0.1:3478"}, "user", "secret"}}, ""},
      {"turn without credential",
       {{{"stun:127.0.0.1:3478"}, "", ""}, {{"turn:127.0.0.1:3478"}, "user", ""}},
       no_credential},
      {"turns without user name", {{{"turns:127.0.0.1:5349"}, "", "secret"}}, no_credential},
      {"one bad url among good ones",
       {{{"stun:127.0.0.1:3478", "turn:127.0.0.1:3478?transport=sctp"}, "user", "secret"}},
       unparsable.error().message()},
  };
  make_pair(loopback_settings());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RtcConfiguration configuration{row.servers, IceTransportPolicy::All};
    const auto made = run(api_->new_peer_connection(configuration));
    if (row.error.empty()) {
      ASSERT_TRUE(made) << made.error().to_string();
      // Each accepted row makes a connection of its own besides a_ and b_, so it has to be closed
      // here.
      check(run((*made)->close()));
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().outermost_phrase(), row.error);
    }
  }
  // One entry with two URLs becomes two parsed URLs in the order given. The entry's "u" and "p"
  // reach the TURN URL, while the STUN URL keeps an empty user name.
  const auto urls = parse_ice_servers({{{"turn:127.0.0.1:3478", "stun:127.0.0.1"}, "u", "p"}});
  ASSERT_TRUE(urls);
  ASSERT_EQ(urls->size(), 2u);
  EXPECT_EQ((*urls)[0].username, "u");
  EXPECT_EQ((*urls)[0].password, "p");
  EXPECT_EQ((*urls)[1].username, "");
  for (PeerSide* side : {&a_, &b_}) check(run(side->pc->close()));
}

TEST_F(PeerConnectionApi, AddIceCandidateTakesOnlyTheAudioSection) {
  make_pair(loopback_settings());
  const std::string good = "1 1 udp 2130706431 127.0.0.1 40000 typ host";
  // The same text without its "candidate:" prefix. The malformed row adds the prefix and still
  // expects this message, so the prefix has to be stripped before parsing.
  const auto malformed = ice::unmarshal_candidate("1 1 udp nonsense", {});
  ASSERT_FALSE(malformed);
  const std::string unknown = "unknown media section for candidate";

  // Named: the compiler mishandles a braced temporary as a coroutine's argument.
  const IceCandidateInit audio{"candidate:" + good, "0", 0, {}};
  // Before a remote description.
  const auto early = run(a_.pc->add_ice_candidate(audio));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().outermost_phrase(), "no remote description for the candidate");

  // Without the outboxes no candidate is relayed between the sides, which leaves the rows below as
  // the source of a_'s remote candidates.
  a_.outbox.reset();
  b_.outbox.reset();
  // Gives a_ its remote description. Without it the rows would stop at the refusal checked above
  // and never reach the section check.
  negotiate();
  struct Row {
    const char* name;
    IceCandidateInit init;
    std::string error;  // empty: accepted
  };
  // A text with nothing to parse is accepted. The section may be named by mid, by index, by both
  // or by neither; an empty mid counts as the audio section, and mid "1" or index 1 is refused
  // although the candidate text is good.
  const std::vector<Row> rows = {
      {"empty text", {"", "0", 0, {}}, ""},
      {"prefix alone", {"candidate:", std::nullopt, std::nullopt, {}}, ""},
      {"mid 0, index 0", {"candidate:" + good, "0", 0, {}}, ""},
      {"empty mid, no index", {good, "", std::nullopt, {}}, ""},
      {"no mid, index 0", {"candidate:" + good, std::nullopt, 0, {}}, ""},
      {"malformed", {"candidate:1 1 udp nonsense", "0", 0, {}}, malformed.error().message()},
      {"mid 1", {"candidate:" + good, "1", std::nullopt, {}}, unknown},
      {"index 1", {"candidate:" + good, std::nullopt, 1, {}}, unknown},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto added = run(a_.pc->add_ice_candidate(row.init));
    if (row.error.empty()) {
      EXPECT_TRUE(added) << added.error().to_string();
    } else {
      ASSERT_FALSE(added);
      EXPECT_EQ(added.error().outermost_phrase(), row.error);
    }
  }
  for (PeerSide* side : {&a_, &b_}) check(run(side->pc->close()));
  // This is the init that was refused earlier for want of a remote description. Now the
  // description exists, and the closed state decides the error.
  const auto closed = run(a_.pc->add_ice_candidate(audio));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(is_webrtc_fault(closed.error(), WebrtcFault::ConnectionClosed));
}

TEST_F(PeerConnectionApi, ConcurrentFirstUsesMakeOneAgent) {
  make_pair(loopback_settings());
  std::vector<std::string> offers;
  // The coroutines are queued here and start when run_until drives io_, so all three calls are
  // pending before an agent exists. A failed offer is not stored, which keeps the count below 3
  // and fails the wait.
  for (int i = 0; i < 3; ++i) {
    boost::asio::co_spawn(
        *io_,
        [&]() -> boost::asio::awaitable<void> {
          auto offer = co_await a_.pc->create_offer();
          if (offer) offers.push_back(offer->sdp);
        },
        boost::asio::detached);
  }
  ASSERT_TRUE(run_until([&] { return offers.size() == 3; }));
  // A second agent would have drawn its own username fragment.
  const auto ufrag = [](const std::string& sdp) {
    // Cuts from the attribute name up to the carriage return, so a line "a=ice-ufrag:abcd" comes
    // back whole, without its line end. The attribute must be present: substr throws when find
    // returns npos.
    const auto at = sdp.find("a=ice-ufrag:");
    return sdp.substr(at, sdp.find('\r', at) - at);
  };
  EXPECT_EQ(ufrag(offers[0]), ufrag(offers[1]));
  EXPECT_EQ(ufrag(offers[0]), ufrag(offers[2]));
  for (PeerSide* side : {&a_, &b_}) check(run(side->pc->close()));
}

TEST_F(PeerConnectionApi, AFailedAgentCreationLeavesNoAgent) {
  SettingEngine settings = loopback_settings();
  // A host name with two dots is invalid for multicast DNS. make_pair still succeeds with it,
  // because the agent is created at the first create_offer, and the error surfaces there.
  settings.multicast_dns_host_name = "two.dots.local";
  make_pair(settings);
  const auto first = run(a_.pc->create_offer());
  ASSERT_FALSE(first);
  EXPECT_EQ(ice::ice_error_code(first.error()),
            std::optional(ice::IceErrorCode::ErrInvalidMulticastDnshostName));
  // The second call does not repeat the first error: creation is not tried again, and the call
  // reports that there is no agent.
  const auto again = run(a_.pc->create_offer());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().outermost_phrase(), "ICEAgent does not exist");
  for (PeerSide* side : {&a_, &b_}) check(run(side->pc->close()));
}

TEST(SettingEngineMapping, FillsTheAgentConfiguration) {
  struct Row {
    const char* name;
    SettingEngine settings;
    bool relay_only = false;
    std::vector<ice::CandidateType> candidate_types;
    std::vector<ice::NetworkType> network_types;
  };
  SettingEngine lite;
  lite.lite = true;
  SettingEngine tcp;
  tcp.network_types = {ice::NetworkType::Tcp4};
  // An empty candidate type list means that the settings impose no restriction. With both lite and
  // relay_only set, the result is Host alone, not Relay.
  const std::vector<Row> rows = {
      {"defaults", {}, false, {}, {ice::NetworkType::Udp4, ice::NetworkType::Udp6}},
      {"relay only", {}, true, {ice::CandidateType::Relay},
       {ice::NetworkType::Udp4, ice::NetworkType::Udp6}},
      {"lite wins over relay", lite, true, {ice::CandidateType::Host},
       {ice::NetworkType::Udp4, ice::NetworkType::Udp6}},
      {"network types kept", tcp, false, {}, {ice::NetworkType::Tcp4}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto config = ice_agent_config(row.settings, {}, row.relay_only);
    EXPECT_EQ(config.candidate_types, row.candidate_types);
    EXPECT_EQ(config.network_types, row.network_types);
  }

  SettingEngine custom;
  // An explicit zero must survive as a set value. The disconnected time-out, left alone here, has
  // to stay an empty optional, so "zero" and "not set" remain distinct for the agent.
  custom.failed_timeout = std::chrono::seconds(0);
  custom.nat_1to1_ips = {"203.0.113.1"};
  // Relay is not passed on as the type for mapped addresses: the configuration is expected to hold
  // Unspecified.
  custom.nat_1to1_ip_candidate_type = ice::CandidateType::Relay;
  custom.ice_ufrag = "ufragufragufrag1";
  custom.multicast_dns_mode = ice::MdnsMode::QueryAndGather;
  const auto config = ice_agent_config(custom, {}, false);
  EXPECT_EQ(config.failed_timeout, std::optional<ice::Duration>(0));
  EXPECT_FALSE(config.disconnected_timeout);
  EXPECT_EQ(config.nat_1to1_ip_candidate_type, ice::CandidateType::Unspecified);
  EXPECT_EQ(config.check_interval, ice::Duration(0));
  EXPECT_FALSE(config.max_binding_requests);
  EXPECT_FALSE(config.is_controlling);
  EXPECT_TRUE(config.multicast_dns_dest_addr.empty());
  EXPECT_EQ(config.local_ufrag, "ufragufragufrag1");
  EXPECT_EQ(config.multicast_dns_mode, ice::MdnsMode::QueryAndGather);
}

TEST(MediaEngineDefaults, RegistersTheAudioCodecsOnceAndRefusesATakenPayloadType) {
  MediaEngine engine;
  ASSERT_TRUE(register_default_codecs(engine));
  // The order matters as well as the content: payload types 111, 9, 0 and 8 are checked by
  // position.
  const auto codecs = engine.audio_codecs();
  ASSERT_EQ(codecs.size(), 4u);
  EXPECT_EQ(codecs[0], (AudioCodec{"audio/opus", 111, 48000, 2, "minptime=10;useinbandfec=1", {}}));
  EXPECT_EQ(codecs[1].payload_type, 9);
  EXPECT_EQ(codecs[2].payload_type, 0);
  EXPECT_EQ(codecs[3].payload_type, 8);
  // The same set again changes nothing; another codec on a taken payload type is refused.
  EXPECT_TRUE(register_default_codecs(engine));
  EXPECT_EQ(engine.audio_codecs().size(), 4u);
  const auto taken = engine.register_audio_codec({"audio/telephone-event", 111, 8000, 0, "", {}});
  ASSERT_FALSE(taken);
  EXPECT_TRUE(is_webrtc_fault(taken.error(), WebrtcFault::PayloadTypeTaken));
}

TEST(PeerConnectionStateText, NamesEveryState) {
  const std::vector<std::pair<PeerConnectionState, std::string_view>> rows = {
      {PeerConnectionState::Unspecified, "Unspecified"}, {PeerConnectionState::New, "New"},
      {PeerConnectionState::Connecting, "Connecting"},   {PeerConnectionState::Connected, "Connected"},
      {PeerConnectionState::Disconnected, "Disconnected"}, {PeerConnectionState::Failed, "Failed"},
      {PeerConnectionState::Closed, "Closed"}};
  for (const auto& [state, text] : rows) EXPECT_EQ(peer_connection_state_text(state), text);
  // Pins the numeric value too: a new enumerator placed before Closed would shift it to 7 while
  // the texts above still matched.
  EXPECT_EQ(static_cast<int>(PeerConnectionState::Closed), 6);
}

}  // namespace
}  // namespace zb::webrtc::test
