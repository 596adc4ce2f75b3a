// What the signalling loop does with the peer's signals, sent by a scripted server: which
// envelopes it drops without a word, which ciphertexts end the call, and how each kind acts on
// a peer connection that records every step; the candidate record read from a signal.

#include "webrtc_call/signal_reception.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "net/test_pki.hpp"
#include "signalling_test_support.hpp"
#include "support/push_server.hpp"
#include "webrtc/peer_test_support.hpp"
#include "webrtc/sdp_texts.hpp"
#include "webrtc_call/signal_frames.hpp"
#include "zb/base/base64.hpp"
#include "zb/base/log_text.hpp"

namespace zb::call::testing {
namespace {

using test::PushFrame;
using test::PushServer;
using ::testing::ElementsAre;
using wire::Value;

// Also serves as a foreign call id and a foreign conversation id, since any valid id that differs
// will do.
const Uuid kOtherDevice = *Uuid::parse("33333333-3333-4333-8333-333333333333");

Value signal_of(std::string_view json) {
  // A mistyped literal throws here and does not pass for a signal that the loop ignored.
  auto value = wire::parse_value(json);
  if (!value) throw std::runtime_error("test signal");
  return std::move(*value);
}

// The envelope members of a signal that `sealer` sealed, as the peer's server relays it.
Value::Object envelope_of(const Value& signal, const Uuid& sealer = kTestPeerDevice) {
  // Shared by all tests of the process, so every envelope sealed here gets a fresh number.
  static std::atomic<std::uint64_t> sequence{1000};
  auto sealed = seal_call_signal(test_call_offer(), sealer, sequence, signal);
  if (!sealed) throw std::runtime_error("seal");
  // The envelope names the test peer as sender even if another device sealed the frame. Such a
  // signal passes the check of the sender id and fails only when the ciphertext is opened.
  return {{"type", "webrtc"},
          {"version", std::uint64_t{1}},
          {"call_id", test_call_offer().call_id.to_string()},
          {"conversation_id", test_call_offer().conversation_id.to_string()},
          {"sender_device_id", kTestPeerDevice.to_string()},
          {"target_device_id", kTestOwnDevice.to_string()},
          {"payload", Value::Object{{"kind", "opaque"},
                                    {"ciphertext", base64_encode(*sealed, Base64::std_padded)}}}};
}

std::string from_peer(std::string_view signal_json) {
  return wire::write_value(envelope_of(signal_of(signal_json)));
}

class SignalReceptionTest : public ::testing::Test {
 protected:
  // Starts a call in `role` whose peer's signals the scripted server sends.
  void start(SignallingRun& run, PushServer& server, bool initiator) {
    run.start(run.peer, run.call_inputs(server.origin(), initiator), program_connector());
    // Waits until the server has a frame from this device, not just a connection. After this,
    // connection 0 exists and the loop is at work, so deliver can send on it.
    ASSERT_TRUE(run.run_until([&] {
      const auto connections = server.connections();
      return !connections.empty() && !connections[0].received.empty();
    }));
  }

  // Sends `texts`, then a "media_state" that mutes the peer, and waits until the loop has
  // taken them all (or ended).
  static void deliver(SignallingRun& run, PushServer& server,
                      const std::vector<std::string>& texts) {
    // The flag is cleared first so that only the closing mute signal can set it. The loop takes
    // signals in order, so once the flag is true, all the texts before it have been handled. A
    // call that ended will not set it, hence the second condition of the wait.
    run.flags.peer_muted->store(false);
    for (const std::string& text : texts)
      ASSERT_TRUE(server.send(0, {PushFrame::Kind::text, text}));
    ASSERT_TRUE(server.send(
        0, {PushFrame::Kind::text, from_peer(R"({"kind":"media_state","muted":true})")}));
    run.run_until([&] { return run.flags.peer_muted->load() || run.ended(); });
  }

  // The signals the server received from this device, opened.
  static std::vector<ReceivedSignal> sent(const PushServer& server) {
    std::vector<std::string> texts;
    const auto connections = server.connections();
    for (const PushFrame& frame : connections[0].received) {
      // Other kinds of frame carry no signal and would not open.
      if (frame.kind == PushFrame::Kind::text) texts.push_back(frame.data);
    }
    // These frames were sealed here, so they open with this device's id as the sender.
    return open_signals(texts, test_call_offer(), kTestOwnDevice);
  }

  static std::vector<std::string> received_lines(const SignallingRun& run) {
    std::vector<std::string> lines;
    for (const std::string& line : run.log.lines()) {
      // The log holds other lines of the call too, so the counts in the tests rest on this prefix.
      if (line.starts_with("WebRTC signal received: ")) lines.push_back(line);
    }
    return lines;
  }

  test::TestPki pki_;
};

TEST_F(SignalReceptionTest, DropsWhatIsNotThisCallsSignalWithoutAWord) {
  const auto edited = [](std::function<void(Value::Object&)> edit) {
    // The signal inside is a properly sealed hang-up and only the envelope is altered. An envelope
    // that got through would end the call, which makes a missed drop visible.
    Value::Object envelope = envelope_of(signal_of(R"({"kind":"hangup"})"));
    edit(envelope);
    return wire::write_value(envelope);
  };
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"another device of the same account",
       edited([](Value::Object& e) { e["target_device_id"] = kOtherDevice.to_string(); })},
      {"type WebRTC", edited([](Value::Object& e) { e["type"] = "WebRTC"; })},
      {"version 2", edited([](Value::Object& e) { e["version"] = std::uint64_t{2}; })},
      {"another call", edited([](Value::Object& e) { e["call_id"] = kOtherDevice.to_string(); })},
      {"another conversation",
       edited([](Value::Object& e) { e["conversation_id"] = kOtherDevice.to_string(); })},
      {"another sender",
       edited([](Value::Object& e) { e["sender_device_id"] = kOtherDevice.to_string(); })},
      {"a bare string payload", edited([](Value::Object& e) { e["payload"] = "abc"; })},
      {"a payload of kind sealed", edited([](Value::Object& e) {
         e["payload"].get_if<Value::Object>()->at("kind") = "sealed";
       })},
      {"text after the JSON value", from_peer(R"({"kind":"hangup"})") + " x"},
  };
  SignallingRun run;
  PushServer server(pki_.loopback(), {{}});
  start(run, server, true);
  // All cases share one call, so each drop must also leave the loop able to take the next
  // envelope.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deliver(run, server, {c.text});
    // The mute signal came after the altered envelope, so the loop has passed it, and the flag
    // below is read late enough.
    EXPECT_TRUE(run.flags.peer_muted->load());
    EXPECT_TRUE(run.flags.keep_running->load()) << "the hang-up inside was dropped";
  }
  EXPECT_FALSE(run.ended()) << error_of(run.outcome);
  // Each round adds the line of its own mute signal. A dropped envelope adds none, as it is not
  // opened.
  EXPECT_EQ(received_lines(run).size(), cases.size()) << "only the mute signals are logged";
}

TEST_F(SignalReceptionTest, LogsEveryOpenedSignalWithItsKindAndIgnoresUnknownOnes) {
  SignallingRun run;
  PushServer server(pki_.loopback(), {{}});
  start(run, server, true);
  deliver(run, server,
          {from_peer(R"({"sdp":"x"})"), from_peer(R"({"kind":5})"),
           from_peer(R"({"kind":"Hangup"})"), from_peer(R"([1,2])")});
  EXPECT_FALSE(run.ended()) << error_of(run.outcome);
  // A kind that is missing or no string, and a signal that is no object, are all logged with an
  // empty kind. "Hangup" is logged as it stands but is not the hang-up, because the comparison
  // respects case.
  EXPECT_THAT(received_lines(run),
              ElementsAre("WebRTC signal received: ", "WebRTC signal received: ",
                          "WebRTC signal received: Hangup",
                          "WebRTC signal received: ", "WebRTC signal received: media_state"));
  EXPECT_TRUE(run.peer->calls.empty());
}

TEST_F(SignalReceptionTest, ACiphertextThatDoesNotDecodeOrOpenEndsTheCall) {
  const auto with_ciphertext = [](std::string ciphertext) {
    Value::Object envelope = envelope_of(signal_of(R"({"kind":"ready"})"));
    // Only the ciphertext changes, so the envelope passes the checks that drop silently and the
    // failure comes from decoding or opening.
    envelope["payload"].get_if<Value::Object>()->at("ciphertext") = std::move(ciphertext);
    return wire::write_value(envelope);
  };
  struct Case {
    std::string name;
    std::string text;
    std::string failure;
  };
  // Decoding is strict. Three base64 characters carry 18 bits for two bytes of 16, and the F in
  // "AAF=" leaves a nonzero bit among the two spare ones, so it is refused even though its padding
  // is right. Text that does not decode gives the corrupt-signal message, while a frame from
  // another device fails later, with the message of the authentication.
  const std::vector<Case> cases = {
      {"outside the alphabet", with_ciphertext("***"), std::string(kCorruptSignal)},
      {"without its padding", with_ciphertext("AAE"), std::string(kCorruptSignal)},
      {"with non-canonical trailing bits", with_ciphertext("AAF="), std::string(kCorruptSignal)},
      {"sealed by another device",
       wire::write_value(envelope_of(signal_of(R"({"kind":"ready"})"), kOtherDevice)),
       "authenticate call frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignallingRun run;
    PushServer server(pki_.loopback(), {{}});
    start(run, server, true);
    deliver(run, server, {c.text});
    ASSERT_TRUE(run.run_until([&] { return run.ended(); }));
    EXPECT_EQ(error_of(run.outcome), c.failure);
    EXPECT_TRUE(run.peer->calls.empty());
    // A goodbye would need a moment to arrive, so the server gets 20 ms before its frames are
    // counted. Only the signal sent at the start may be there.
    run.run_for(20ms);
    EXPECT_EQ(kinds_of(sent(server)), std::vector<std::string>{"media_state"}) << "no goodbye";
  }
}

TEST_F(SignalReceptionTest, EachKindActsOnlyInItsRoleAndOnlyOnce) {
  const std::string offer_sdp(webrtc::test::kBaseOffer);
  // The offer is built as a value and not as JSON text, since the line breaks of an SDP have to be
  // escaped.
  const auto offer = [](std::string_view sdp) {
    return wire::write_value(
        envelope_of(Value::Object{{"kind", "offer"}, {"sdp", std::string(sdp)}}));
  };
  const std::string invalid_sdp_text =
      webrtc::make_session_description(webrtc::SdpType::Offer, "no SDP").error().to_string();
  struct Case {
    std::string name;
    bool initiator;
    std::vector<std::string> texts;
    std::vector<std::string> calls;
    std::vector<std::string> sent;  // after "media_state"
    std::string outcome;
  };
  // Repeats follow the first signal in the same delivery. The second offer has one more attribute
  // line, so an answer to it could not be taken for a repeat of the first. The case of the answer
  // without sdp begins with a ready, so that the own offer is already out when the answer arrives.
  // A null sdp counts as a missing one.
  const std::vector<Case> cases = {
      {"the initiator offers on the first of three readies",
       true,
       {from_peer(R"({"kind":"ready"})"), from_peer(R"({"kind":"ready"})"),
        from_peer(R"({"kind":"ready"})")},
       {"create_offer", "set_local offer"},
       {R"({"kind":"offer","sdp":"v=0 scripted offer"})"},
       "(still running)"},
      {"the answerer ignores ready and answer",
       false,
       {from_peer(R"({"kind":"ready"})"), from_peer(R"({"kind":"answer","sdp":"v=0"})")},
       {},
       {},
       "(still running)"},
      {"the initiator ignores an offer", true, {offer(offer_sdp)}, {}, {}, "(still running)"},
      {"the answerer answers the first offer only",
       false,
       {offer(offer_sdp), offer(offer_sdp + "a=x:y\r\n")},
       {"set_remote offer", "create_answer", "set_local answer"},
       {R"({"kind":"answer","sdp":"v=0 scripted answer"})"},
       "(still running)"},
      {"an offer whose sdp is null",
       false,
       {from_peer(R"({"kind":"offer","sdp":null})")},
       {},
       {},
       std::string(kNoSdpOffer)},
      {"an answer without sdp",
       true,
       {from_peer(R"({"kind":"ready"})"), from_peer(R"({"kind":"answer"})")},
       {"create_offer", "set_local offer"},
       {R"({"kind":"offer","sdp":"v=0 scripted offer"})"},
       std::string(kNoSdpAnswer)},
      {"an offer that is no SDP", false, {offer("no SDP")}, {}, {}, invalid_sdp_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignallingRun run;
    PushServer server(pki_.loopback(), {{}});
    start(run, server, c.initiator);
    deliver(run, server, c.texts);
    // A case that keeps running has no event to wait for, so these 50 ms give a wrong extra step
    // or signal time to show.
    run.run_for(50ms);
    EXPECT_EQ(error_of(run.outcome), c.outcome);
    EXPECT_EQ(run.peer->calls, c.calls);
    std::vector<std::string> after_media_state;
    // The signals that this side sends at its start, media_state and ready, are left out, so that
    // both roles compare only what the peer's signals caused.
    for (const ReceivedSignal& signal : sent(server)) {
      const std::string text = wire::write_value(signal.signal);
      if (text.find("media_state") == std::string::npos &&
          text.find("ready") == std::string::npos) {
        after_media_state.push_back(text);
      }
    }
    EXPECT_EQ(after_media_state, c.sent);
  }
}

TEST_F(SignalReceptionTest, AStepTheMediaLayerRefusesEndsTheCallWithItsText) {
  for (const std::string step : {"create_offer", "set_local"}) {
    SCOPED_TRACE(step);
    SignallingRun run;
    // The failure is set before the call starts, because the first ready already leads to both
    // steps.
    run.peer->failures[step] = "refused by the media layer: " + step;
    PushServer server(pki_.loopback(), {{}});
    start(run, server, true);
    deliver(run, server, {from_peer(R"({"kind":"ready"})")});
    ASSERT_TRUE(run.run_until([&] { return run.ended(); }));
    EXPECT_EQ(error_of(run.outcome), "refused by the media layer: " + step);
    // No offer went out in either case. It is sent only after it has been created and set as the
    // local description, so the peer does not get an offer that this side could not apply.
    EXPECT_EQ(kinds_of(sent(server)), std::vector<std::string>{"media_state"});
  }
}

TEST_F(SignalReceptionTest, AnAnswerBeforeTheOwnOfferIsRefusedByTheMediaLayer) {
  SignallingRun run;
  const webrtc::WebrtcApi api = webrtc::test::make_api(webrtc::test::loopback_settings());
  auto pc = run.await(api.new_peer_connection({}));
  // The witness is a second real connection in the same state. It is given the same answer outside
  // the loop to learn the media layer's own error text, which the call must then end with.
  auto witness = run.await(api.new_peer_connection({}));
  // Both layers are checked for each connection, the wait itself and the result that it brought.
  ASSERT_TRUE(pc && *pc && witness && *witness);
  // What the media layer says to an answer that no offer of its own came before.
  auto answer = webrtc::make_session_description(webrtc::SdpType::Answer, webrtc::test::kBaseOffer);
  ASSERT_TRUE(answer);
  auto refused = run.await((**witness)->set_remote_description(*answer));
  ASSERT_TRUE(refused && !*refused);

  PushServer server(pki_.loopback(), {{}});
  run.start(**pc, run.call_inputs(server.origin(), true), program_connector());
  ASSERT_TRUE(run.run_until([&] { return !server.connections().empty(); }));
  // The connection alone does not show that the loop is ready for signals, so it gets a little
  // time before the answer is sent.
  run.run_for(50ms);
  ASSERT_TRUE(
      server.send(0, {PushFrame::Kind::text,
                      wire::write_value(envelope_of(Value::Object{
                          {"kind", "answer"}, {"sdp", std::string(webrtc::test::kBaseOffer)}}))}));
  ASSERT_TRUE(run.run_until([&] { return run.ended(); }));
  EXPECT_EQ(error_of(run.outcome), refused->error().to_string());
  // These are real connections, which the test made itself, so it also closes them, while the run
  // can still drive the closing.
  for (const auto& connection : {**pc, **witness}) (void)run.await(connection->close());
}

TEST(RemoteCandidate, TakesOnlyTheMembersOfTheRightForm) {
  struct Case {
    std::string json;
    std::optional<std::string> sdp_mid;
    std::optional<std::uint16_t> index;
  };
  const std::string base =
      R"({"kind":"ice_candidate","candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host")";
  // An index counts only as a JSON integer from 0 to 65535: 1e0 equals 1 but is refused for its
  // form, and 70000 does not fit 16 bits. A member of the wrong form is treated as absent and does
  // not spoil the candidate. An empty sdp_mid is kept as an empty text, which is not the same as
  // none.
  const std::vector<Case> cases = {
      {base + R"(,"sdp_mline_index":0})", std::nullopt, 0},
      {base + R"(,"sdp_mline_index":65535})", std::nullopt, 65535},
      {base + R"(,"sdp_mline_index":-1})", std::nullopt, std::nullopt},
      {base + R"(,"sdp_mline_index":1.5})", std::nullopt, std::nullopt},
      {base + R"(,"sdp_mline_index":1e0})", std::nullopt, std::nullopt},
      {base + R"(,"sdp_mline_index":70000})", std::nullopt, std::nullopt},
      {base + R"(,"sdp_mline_index":"0"})", std::nullopt, std::nullopt},
      {base + R"(,"sdp_mid":null})", std::nullopt, std::nullopt},
      {base + R"(,"sdp_mid":5})", std::nullopt, std::nullopt},
      {base + R"(,"sdp_mid":""})", "", std::nullopt},
      {base + R"(,"sdp_mid":"audio","username_fragment":"u"})", "audio", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto candidate = remote_candidate_of(signal_of(c.json));
    ASSERT_TRUE(candidate) << candidate.error().to_string();
    EXPECT_EQ(candidate->candidate, "candidate:1 1 udp 1 127.0.0.1 9 typ host");
    EXPECT_EQ(candidate->sdp_mid, c.sdp_mid);
    EXPECT_EQ(candidate->sdp_mline_index, c.index);
    // Stays empty even in the case that sends a username_fragment, so that member is not taken
    // over.
    EXPECT_EQ(candidate->username_fragment, std::nullopt);
  }
  // The candidate's text is the one member that must be there. Without it, or with a number in its
  // place, the whole record is refused.
  for (const std::string json :
       {R"({"kind":"ice_candidate"})", R"({"kind":"ice_candidate","candidate":7})"}) {
    auto candidate = remote_candidate_of(signal_of(json));
    ASSERT_FALSE(candidate) << json;
    EXPECT_EQ(candidate.error().to_string(), kNoIceCandidate);
  }
}

// The port serves as the candidate's number, so that the tests can tell in which order candidates
// arrive. The text must stay the same as in added(), which gives the step the scripted peer
// records for it.
std::string candidate_signal(int port) {
  return from_peer(R"({"kind":"ice_candidate","candidate":"candidate:1 1 udp 1 127.0.0.1 )" +
                   std::to_string(port) + R"( typ host","sdp_mid":"0"})");
}
std::string added(int port) {
  return "add_candidate candidate:1 1 udp 1 127.0.0.1 " + std::to_string(port) + " typ host";
}

TEST_F(SignalReceptionTest, EarlyCandidatesWaitForTheOfferAndLaterOnesGoInAtOnce) {
  SignallingRun run;
  PushServer server(pki_.loopback(), {{}});
  start(run, server, false);
  std::vector<std::string> texts;
  for (int port = 1; port <= 5; ++port) texts.push_back(candidate_signal(port));
  deliver(run, server, texts);
  // The loop has taken all five by now, as the mute signal behind them was seen, yet none may
  // reach the peer connection before a remote description is set.
  EXPECT_TRUE(run.peer->calls.empty());
  deliver(run, server,
          {wire::write_value(envelope_of(
               Value::Object{{"kind", "offer"}, {"sdp", std::string(webrtc::test::kBaseOffer)}})),
           candidate_signal(6)});
  // The waiting candidates go in right after the offer is set, in the order they came and before
  // the answer is created. The sixth finds the description in place and does not wait.
  EXPECT_THAT(run.peer->calls,
              ElementsAre("set_remote offer", added(1), added(2), added(3), added(4), added(5),
                          "create_answer", "set_local answer", added(6)));
  ASSERT_EQ(run.peer->added.size(), 6u);
  EXPECT_EQ(run.peer->added[0].sdp_mid, "0");
  // A candidate without its text ends the call, also once the description is set.
  deliver(run, server, {from_peer(R"({"kind":"ice_candidate"})")});
  ASSERT_TRUE(run.run_until([&] { return run.ended(); }));
  EXPECT_EQ(error_of(run.outcome), kNoIceCandidate);
}

TEST_F(SignalReceptionTest, KeepsAtMost128EarlyCandidates) {
  // The limit itself and one more: 128 may wait, and the 129th ends the call.
  for (const int early : {128, 129}) {
    SCOPED_TRACE(early);
    SignallingRun run;
    PushServer server(pki_.loopback(), {{}});
    start(run, server, false);
    std::vector<std::string> texts;
    for (int port = 1; port <= early; ++port) texts.push_back(candidate_signal(port));
    deliver(run, server, texts);
    if (early > static_cast<int>(kMostPendingCandidates)) {
      ASSERT_TRUE(run.run_until([&] { return run.ended(); }));
      EXPECT_EQ(error_of(run.outcome), kTooManyEarlyCandidates);
      // This call is over, so there is no loop left to take the offer below.
      continue;
    }
    deliver(run, server,
            {wire::write_value(envelope_of(Value::Object{
                {"kind", "offer"}, {"sdp", std::string(webrtc::test::kBaseOffer)}}))});
    // Only the first 100 reach the peer connection.
    ASSERT_EQ(run.peer->calls.size(), 1u + kMostRemoteCandidates + 2u);
    // Step 0 is "set_remote offer", so step n is the candidate with port n. With the two steps of
    // the answer that makes 1 + 100 + 2 = 103. The 28 waiting candidates beyond the first hundred
    // are dropped and the call goes on.
    for (int port = 1; port <= static_cast<int>(kMostRemoteCandidates); ++port) {
      EXPECT_EQ(run.peer->calls[port], added(port));
    }
    EXPECT_FALSE(run.ended()) << error_of(run.outcome);
  }
}

TEST_F(SignalReceptionTest, APeerThatTricklesAThousandCandidatesLeavesAHundredAndFewLogLines) {
  SignallingRun run;
  PushServer server(pki_.loopback(), {{}});
  start(run, server, false);
  // The offer goes first, so these candidates are handed on at once and the limit for early ones,
  // which would end the call, does not apply.
  deliver(run, server,
          {wire::write_value(envelope_of(Value::Object{
              {"kind", "offer"}, {"sdp", std::string(webrtc::test::kBaseOffer)}}))});
  // In batches that the scripted server's queue holds; each ends with a "media_state".
  for (int batch = 0; batch < 10; ++batch) {
    std::vector<std::string> texts;
    // Batch 0 has the ports 1 to 100 and batch 9 the ports 901 to 1000, so no port repeats and the
    // last one accepted must be 100.
    for (int port = batch * 100 + 1; port <= batch * 100 + 100; ++port) {
      texts.push_back(candidate_signal(port));
    }
    deliver(run, server, texts);
  }
  EXPECT_FALSE(run.ended()) << error_of(run.outcome);
  ASSERT_EQ(run.peer->added.size(), kMostRemoteCandidates);
  EXPECT_EQ(run.peer->calls.back(), added(static_cast<int>(kMostRemoteCandidates)));
  // The offer, each candidate and each closing mute signal all count towards the limit of the
  // window, whether or not a candidate is dropped.
  EXPECT_EQ(received_lines(run).size(), kSignalLinesPerWindow);

  // A later window logs again and says how many signals went unlogged.
  run.advance(kSignalLogWindow);
  deliver(run, server, {candidate_signal(1001)});
  const std::vector<std::string> lines = received_lines(run);
  // Two lines are new, the candidate's with the note and that of the mute signal behind it.
  ASSERT_EQ(lines.size(), kSignalLinesPerWindow + 2);
  // So far 1012 signals came: the offer and its mute signal, then ten batches of 101. The window
  // logged 20 of them, which leaves 992.
  EXPECT_EQ(lines[kSignalLinesPerWindow],
            "WebRTC signal received: ice_candidate (992 earlier signals not logged)");
  EXPECT_EQ(lines.back(), "WebRTC signal received: media_state");
  // The new window applies to the log only. The limit of a hundred candidates holds for the whole
  // call.
  EXPECT_EQ(run.peer->added.size(), kMostRemoteCandidates);

  // The drops are counted once, when the call ends.
  run.flags.keep_running->store(false);
  run.advance(100ms);  // the next turn
  ASSERT_TRUE(run.run_until([&] { return run.ended(); }));
  std::size_t counted = 0;
  for (const std::string& line : run.log.lines()) {
    if (line.find("remote ICE candidates") != std::string::npos) {
      // 1001 candidates were sent and the first 100 accepted, which leaves 901.
      EXPECT_EQ(line, "WebRTC: 901 remote ICE candidates past the first 100 dropped");
      ++counted;
    }
  }
  EXPECT_EQ(counted, 1u);
}

TEST_F(SignalReceptionTest, ALongKindWithLineFeedsIsLoggedAsOneShortEscapedLine) {
  std::string kind;
  // Escaped for the JSON text: the kind itself holds line feeds.
  while (kind.size() < 10 * 1024) kind += "hangup\\nWebRTC peer state: connected\\n";
  SignallingRun run;
  PushServer server(pki_.loopback(), {{}});
  start(run, server, true);
  deliver(run, server, {from_peer(R"({"kind":")" + kind + R"("})")});
  EXPECT_FALSE(run.ended()) << error_of(run.outcome);
  const std::vector<std::string> lines = received_lines(run);
  // One line for the long kind and one for the mute signal. A line feed written out as it is would
  // have split the first.
  ASSERT_EQ(lines.size(), 2u);
  // The parsed kind holds real line feeds, and each is logged as the four characters \x0A.
  EXPECT_TRUE(lines[0].starts_with("WebRTC signal received: hangup\\x0AWebRTC peer state"))
      << lines[0];
  EXPECT_EQ(lines[0].find('\n'), std::string::npos);
  // The kind is more than 10 KiB long, so it must be cut to the limit. The 20 bytes are slack on
  // top of the prefix and the limit.
  EXPECT_LE(lines[0].size(), kSignalReceivedLine.size() + kMostLoggedTextBytes + 20);
  // Looks at the whole log and not only at the received lines, since a line forged by the peer
  // would begin with other words and be missed by that filter.
  for (const std::string& line : run.log.lines()) {
    EXPECT_FALSE(line.starts_with("WebRTC peer state")) << "a forged line";
  }
}

// At the set-up limit a call that the peer never took up is unanswered, a normal end; one that
// the peer joined and that never connected has failed its set-up.
TEST_F(SignalReceptionTest, TheSetUpLimitEndsAnUntakenCallAsUnansweredAndAJoinedOneAsFailed) {
  for (const bool joined : {false, true}) {
    SCOPED_TRACE(joined ? "joined" : "never joined");
    SignallingRun run;
    PushServer server(pki_.loopback(), {{}});
    start(run, server, true);
    // The ready is what makes the peer count as joined. The scripted peer connection does not
    // connect after it, so the set-up stays unfinished.
    if (joined) deliver(run, server, {from_peer(R"({"kind":"ready"})")});
    run.advance(60s);
    // The loop looks at the limit on its turns, so time moves on in small steps, for two seconds
    // at most, until a turn has noticed it.
    for (int step = 0; step < 20 && !run.ended(); ++step) run.advance(100ms);
    ASSERT_TRUE(run.ended());
    EXPECT_EQ(error_of(run.outcome), joined ? std::string(kSetupTimedOut) : "(success)");
    if (!joined) {
      // The unanswered call still says goodbye. The hang-up may reach the server after the call
      // has ended, so the test waits for it.
      ASSERT_TRUE(run.run_until([&] { return kinds_of(sent(server)).size() == 2; }));
      EXPECT_EQ(kinds_of(sent(server)), (std::vector<std::string>{"media_state", "hangup"}));
    }
  }
}

TEST_F(SignalReceptionTest, ThePeersMuteStateIsTrueOnlyForTheBooleanTrue) {
  SignallingRun run;
  PushServer server(pki_.loopback(), {{}});
  start(run, server, true);
  // The empty text stands for a signal without the member at all.
  for (const std::string muted : {"false", "1", R"("true")", R"("yes")", "null", ""}) {
    SCOPED_TRACE(muted);
    // With no texts this sends just the mute signal, which sets the flag. Every case thus starts
    // from true, and the change to false must come from its own signal.
    deliver(run, server, {});
    ASSERT_TRUE(run.flags.peer_muted->load());
    const std::string json = muted.empty() ? R"({"kind":"media_state"})"
                                           : R"({"kind":"media_state","muted":)" + muted + "}";
    ASSERT_TRUE(server.send(0, {PushFrame::Kind::text, from_peer(json)}));
    EXPECT_TRUE(run.run_until([&] { return !run.flags.peer_muted->load(); }));
  }
}

TEST_F(SignalReceptionTest, APeersHangUpEndsTheCallWithThisSidesGoodbye) {
  for (const std::string hangup :
       {R"({"kind":"hangup","reason":"anything"})", R"({"kind":"hangup"})"}) {
    SCOPED_TRACE(hangup);
    SignallingRun run;
    PushServer server(pki_.loopback(), {{}});
    start(run, server, true);
    ASSERT_TRUE(server.send(0, {PushFrame::Kind::text, from_peer(hangup)}));
    // The hang-up clears the running flag first. The call itself ends on the loop's next turn, for
    // which the time is then moved on.
    run.run_until([&] { return !run.flags.keep_running->load(); });
    run.advance(100ms);
    ASSERT_TRUE(run.run_until([&] { return run.ended(); }));
    EXPECT_TRUE(*run.outcome) << error_of(run.outcome);
    ASSERT_TRUE(run.run_until([&] { return sent(server).size() == 2; }));
    // The goodbye carries this side's own reason, also where the peer gave "anything" or none, so
    // the peer's text is not sent back.
    EXPECT_EQ(wire::write_value(sent(server).back().signal),
              R"({"kind":"hangup","reason":"Звонок завершён"})");
  }
}

}  // namespace
}  // namespace zb::call::testing
