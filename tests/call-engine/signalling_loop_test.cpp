// The signalling loop against a scripted TLS WebSocket server on loopback, its timers on a
// virtual clock: the first signals, the "ready" repeats, pings, mute announcements, the
// server's silence, the start-up failures, the ways the call ends, and the put that must not
// drop a signal while the queue is full.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "candidate/candidate_text.hpp"
#include "net/test_pki.hpp"
#include "signalling_test_support.hpp"
#include "support/push_server.hpp"
#include "webrtc_call/signal_frames.hpp"
#include "webrtc_call/signalling_url.hpp"
#include "zb/wire/records/voice_and_call.hpp"

namespace zb::call::testing {
namespace {

namespace asio = boost::asio;
using test::PushConnection;
using test::PushFrame;
using test::PushPlan;
using test::PushServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using End = PushPlan::End;

// Holds what a test with a single run needs: the certificates, the log of socket calls and the run
// itself. Tests that go through a table of cases build their own SignallingRun and log for each
// case, so flags, clock and outcome never carry over, and share only pki_.
class SignallingLoopTest : public ::testing::Test {
 protected:
  // Starts run_ through a connector that writes the socket calls into socket_log_. A test that
  // passes a reception decides itself what happens to each text from the server, and the status it
  // returns can end the call.
  void start(const PushServer& server, bool initiator, TextReception reception = {}) {
    run_.start(run_.peer, run_.call_inputs(server.origin(), initiator),
               recording_connector(program_connector(), socket_log_, run_.clock),
               std::move(reception));
  }

  // Works on a snapshot of the server's connections. An index with no connection yet gives an
  // empty list instead of a failure, so it can be polled before the socket is up. Frames of other
  // kinds, such as the close frame, are not counted.
  std::vector<std::string> texts_received(const PushServer& server, std::size_t index = 0) {
    std::vector<std::string> texts;
    const auto connections = server.connections();
    if (index >= connections.size()) return texts;
    for (const PushFrame& frame : connections[index].received) {
      if (frame.kind == PushFrame::Kind::text) texts.push_back(frame.data);
    }
    return texts;
  }
  std::vector<ReceivedSignal> signals(const PushServer& server) {
    return open_signals(texts_received(server), test_call_offer(), kTestOwnDevice);
  }
  // Waits until the server has received `count` signals.
  std::vector<ReceivedSignal> wait_for_signals(const PushServer& server, std::size_t count) {
    // The result of the wait is dropped: on a timeout the caller gets fewer signals than it asked
    // for, and its own check of size or kinds fails. It may also get more than `count`.
    run_.run_until([&] { return texts_received(server).size() >= count; });
    return signals(server);
  }
  // Gives 0 while nothing has connected, so a test can wait on it from the start.
  int pings(const PushServer& server) {
    const auto connections = server.connections();
    return connections.empty() ? 0 : connections.front().pings;
  }

  test::TestPki pki_;
  std::shared_ptr<SocketLog> socket_log_ = std::make_shared<SocketLog>();
  // Declared last and so destroyed first of the three members. A test's PushServer is a local of
  // the test body and is gone even earlier, also when the loop is still running at the end.
  SignallingRun run_;
};

TEST_F(SignallingLoopTest, SendsItsFirstSignalsInOrderWithRisingSequenceNumbers) {
  struct Case {
    std::string name;
    bool initiator;
    bool muted;
    std::vector<std::string> kinds;
  };
  for (const Case& c :
       std::vector<Case>{{"answerer", false, false, {"ready", "media_state"}},
                         {"initiator", true, false, {"media_state"}},
                         {"muted before connecting", true, true, {"media_state"}}}) {
    SCOPED_TRACE(c.name);
    SignallingRun run;
    PushServer server(pki_.loopback(), {{}});
    // Set before the start, so the very first media_state must already carry the muted state, with
    // no second one to correct it.
    run.flags.local_muted->store(c.muted);
    // Read before the start, as the loop counts on from this value: with a base of 7 the
    // answerer's two signals must carry 8 and 9. The counter is looked up by call and device.
    const std::uint64_t base =
        run.sequences.counter_for(test_call_offer().call_id, kTestOwnDevice)->load();
    run.start(run.peer, run.call_inputs(server.origin(), c.initiator), program_connector());
    run.run_until([&] {
      const auto connections = server.connections();
      return !connections.empty() && connections[0].received.size() >= c.kinds.size();
    });
    run.run_for(50ms);  // nothing more comes without a tick
    const auto connections = server.connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].target, "/v2/ws");
    EXPECT_EQ(connections[0].authorization, "Bearer token-1");
    std::vector<std::string> texts;
    for (const PushFrame& frame : connections[0].received) texts.push_back(frame.data);
    const auto received = open_signals(texts, test_call_offer(), kTestOwnDevice);
    EXPECT_EQ(kinds_of(received), c.kinds);
    for (std::size_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i].sequence, base + 1 + i);
    // The media_state comes last in all three cases, so the last signal shows the mute state.
    EXPECT_EQ(
        wire::write_value(received.back().signal),
        std::string(R"({"kind":"media_state","muted":)") + (c.muted ? "true" : "false") + "}");
    // The envelope: no sender, the call's ids and the peer as target.
    auto envelope = wire::parse_value(texts.front());
    ASSERT_TRUE(envelope);
    const auto& members = envelope->get_if<wire::Value::Object>();
    ASSERT_NE(members, nullptr);
    EXPECT_FALSE(members->contains("sender_device_id"));
    EXPECT_EQ(*members->at("type").get_if<std::string>(), "webrtc");
    EXPECT_EQ(*members->at("call_id").get_if<std::string>(), test_call_offer().call_id.to_string());
    EXPECT_EQ(*members->at("target_device_id").get_if<std::string>(), kTestPeerDevice.to_string());
    EXPECT_FALSE(run.ended()) << error_of(run.outcome);
    // Compares the whole log, so any further line would fail the test as well as a missing one.
    EXPECT_EQ(run.log.lines(), std::vector<std::string>{"WebRTC signaling socket connected"});
  }
}

TEST_F(SignallingLoopTest, TheAnswererRepeatsReadyEverySecondUntilItHasTheOffer) {
  PushServer server(pki_.loopback(), {{}});
  // The loop's tasks run on this thread, so the flag tells when the text has been taken in.
  auto described = std::make_shared<bool>(false);
  // Takes the place of real negotiation: one agreed text marks the remote description as set, and
  // other texts change nothing.
  TextReception reception = [described](std::string text,
                                        SignallingLoop& loop) -> asio::awaitable<Status> {
    // The chained assignment sets the loop's own flag, which ends the repeats, and then the test's
    // flag, so the test moves the clock only after the loop's state has changed.
    if (text == "remote description set")
      *described = loop.negotiation().remote_description_set = true;
    co_return Status{};
  };
  start(server, false, std::move(reception));
  ASSERT_EQ(kinds_of(wait_for_signals(server, 2)),
            (std::vector<std::string>{"ready", "media_state"}));
  run_.advance(900ms);
  EXPECT_EQ(signals(server).size(), 2u);
  // Each round reaches a full second, waits for the one new "ready", then goes on by 900 ms. The
  // totals are 3, 4 and 5 signals at 1, 2 and 3 s, and the clock stands at 3.9 s afterwards.
  for (std::size_t second = 1; second <= 3; ++second) {
    run_.advance(100ms);
    EXPECT_EQ(wait_for_signals(server, 2 + second).size(), 2 + second);
    run_.advance(900ms);
  }
  ASSERT_TRUE(server.send(0, {PushFrame::Kind::text, "remote description set"}));
  ASSERT_TRUE(run_.run_until([&] { return *described; }));
  // Four more seconds, from 3.9 to 7.9 s, in which an answerer still waiting for the offer would
  // have repeated "ready".
  run_.advance(3s);
  run_.advance(1s);
  EXPECT_EQ(kinds_of(signals(server)),
            (std::vector<std::string>{"ready", "media_state", "ready", "ready", "ready"}));
  EXPECT_FALSE(run_.ended()) << error_of(run_.outcome);
}

TEST_F(SignallingLoopTest, TheInitiatorNeverSendsReady) {
  PushServer server(pki_.loopback(), {{}});
  start(server, true);
  wait_for_signals(server, 1);
  // Passes the three moments at which an answerer would have repeated itself.
  for (int second = 0; second < 3; ++second) run_.advance(1s);
  EXPECT_EQ(kinds_of(signals(server)), std::vector<std::string>{"media_state"});
}

TEST_F(SignallingLoopTest, PingsFifteenSecondsAfterTheStartAndAfterEachPing) {
  PushServer server(pki_.loopback(), {{}});
  start(server, true);
  wait_for_signals(server, 1);
  // Keeps the call's set-up limit out of the way, as the test runs for a minute of virtual time.
  run_.flags.peer_connected->store(true);
  run_.advance(14'900ms);
  EXPECT_EQ(pings(server), 0);
  run_.advance(100ms);
  EXPECT_TRUE(run_.run_until([&] { return pings(server) == 1; }));
  // The second interval is counted from the first ping at 15 s, so the next one is due at 30 s and
  // not at 29.9 s.
  run_.advance(14'900ms);
  EXPECT_EQ(pings(server), 1);
  run_.advance(100ms);
  EXPECT_TRUE(run_.run_until([&] { return pings(server) == 2; }));
  // The pongs keep the server's silence from ending the call.
  run_.advance(15s);
  // Each ping is timed from the one before, so the clock moves in two steps, to 45 s and to 60 s,
  // and the count goes from 2 to 4. At 60 s the call has outlived the 45 s of silence that would
  // have ended it.
  run_.advance(15s);
  EXPECT_TRUE(run_.run_until([&] { return pings(server) == 4; }));
  EXPECT_FALSE(run_.ended()) << error_of(run_.outcome);
}

TEST_F(SignallingLoopTest, APingThatStallsOrFailsEndsTheCall) {
  struct Case {
    std::string name;
    SocketLog::Ping ping;
    // Virtual time between the ping falling due and the end of the call; zero means that the
    // failure ends it without the clock moving on.
    std::chrono::nanoseconds after_ping;
    std::string failure;
  };
  for (const Case& c :
       std::vector<Case>{{"not written within 5 s", SocketLog::Ping::stall, 5s,
                          std::string(kCallServerNotAnswering)},
                         {"refused", SocketLog::Ping::fail, 0s, "ping refused by the test"}}) {
    SCOPED_TRACE(c.name);
    SignallingRun run;
    PushServer server(pki_.loopback(), {{}});
    auto log = std::make_shared<SocketLog>();
    log->ping = c.ping;
    run.start(run.peer, run.call_inputs(server.origin(), true),
              recording_connector(program_connector(), log, run.clock));
    // Waits for the first recorded call, the media_state text, so that the loop is running before
    // the clock jumps to the ping.
    run.run_until([&] { return !log->calls.empty(); });
    run.advance(15s);
    // For the stalled ping the call must still be alive at 19.9 s and be over at 20 s, that is 15
    // s up to the ping and 5 s for writing it.
    if (c.after_ping > 0s) {
      run.advance(c.after_ping - 100ms);
      EXPECT_FALSE(run.ended()) << error_of(run.outcome);
      run.advance(100ms);
    }
    ASSERT_TRUE(run.run_until([&] { return run.ended(); }));
    EXPECT_EQ(error_of(run.outcome), c.failure);
    // A socket that cannot take a ping gets neither a hangup nor a close frame.
    EXPECT_EQ(log->calls, (std::vector<std::string>{"text", "ping"})) << "no goodbye";
  }
}

TEST_F(SignallingLoopTest, AnnouncesAMuteChangeAtTheNextTickAndNothingForTwo) {
  PushServer server(pki_.loopback(), {{}});
  start(server, true);
  wait_for_signals(server, 1);
  run_.flags.local_muted->store(true);
  // Both changes fall between two ticks. The loop compares the flag with what it last announced,
  // so a change that was taken back leaves nothing to send.
  run_.flags.local_muted->store(false);
  run_.advance(100ms);
  run_.advance(100ms);
  EXPECT_EQ(signals(server).size(), 1u);
  run_.flags.local_muted->store(true);
  run_.advance(100ms);
  const auto received = wait_for_signals(server, 2);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(wire::write_value(received[1].signal), R"({"kind":"media_state","muted":true})");
  // One more tick shows that the announced state has been remembered and is not sent again.
  run_.advance(100ms);
  EXPECT_EQ(signals(server).size(), 2u);
}

TEST_F(SignallingLoopTest, AnyFrameFromTheServerPostponesItsSilence) {
  struct Case {
    std::string name;
    End end;
    SocketLog::Ping ping;
    std::optional<PushFrame> at_30s;
    // Virtual time from the start at which the call must end: 45 s when nothing was heard, or 30 s
    // + 45 s = 75 s when a frame arrived at 30 s.
    std::chrono::nanoseconds silent_at;
  };
  // A pong counts as a frame from the server too, so the first three rows swallow the pings to
  // keep pongs out of the picture. The last row does write them, to a server that stays silent,
  // which shows that sending alone does not count as hearing from it.
  const std::vector<Case> cases = {
      {"nothing at all", End::hold, SocketLog::Ping::swallow, std::nullopt, 45s},
      {"a binary frame", End::hold, SocketLog::Ping::swallow,
       PushFrame{PushFrame::Kind::binary, "x"}, 75s},
      {"a text that is no JSON", End::hold, SocketLog::Ping::swallow,
       PushFrame{PushFrame::Kind::text, "{no"}, 75s},
      {"pings without pongs", End::silent, SocketLog::Ping::write, std::nullopt, 45s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignallingRun run;
    PushServer server(pki_.loopback(), {{0, {}, c.end}});
    auto log = std::make_shared<SocketLog>();
    log->ping = c.ping;
    run.start(run.peer, run.call_inputs(server.origin(), true),
              recording_connector(program_connector(), log, run.clock));
    run.run_until([&] { return !log->calls.empty(); });
    run.flags.peer_connected->store(true);  // only the server's silence may end the call
    run.advance(30s);
    if (c.at_30s) {
      ASSERT_TRUE(server.send(0, *c.at_30s));
      // Real time for the frame to arrive while the virtual clock stays at 30 s, so the new 45 s
      // start exactly there.
      run.run_for(100ms);
    }
    // Stops 100 ms short of the expected end: 14.9 s more gives 44.9 s, and 44.9 s more gives 74.9
    // s.
    run.advance(c.silent_at - 30s - 100ms);
    EXPECT_FALSE(run.ended()) << error_of(run.outcome);
    run.advance(100ms);
    ASSERT_TRUE(run.run_until([&] { return run.ended(); }));
    EXPECT_EQ(error_of(run.outcome), kServerSilent);
  }
}

TEST_F(SignallingLoopTest, EndsOnASignalTooLargeToSeal) {
  PushServer server(pki_.loopback(), {{}});
  TextReception reception = [](std::string, SignallingLoop& loop) -> asio::awaitable<Status> {
    // The sdp alone is kMaxSignalText long, so with its keys and quotes the signal is bound to be
    // over the limit.
    wire::Value::Object huge{{"kind", "offer"}, {"sdp", std::string(kMaxSignalText, 'v')}};
    // The failure comes back through the reception's status and ends the call, instead of the
    // signal being left out in silence.
    co_return co_await loop.put_without_drop(std::move(huge));
  };
  start(server, true, std::move(reception));
  wait_for_signals(server, 1);
  ASSERT_TRUE(server.send(0, {PushFrame::Kind::text, "offer please"}));
  ASSERT_TRUE(run_.run_until([&] { return run_.ended(); }));
  EXPECT_EQ(error_of(run_.outcome), kSignalTooLarge);
}

// Each case fails before the loop can send a signal. Together they tell faults found before any
// connection is made, such as a bad token or scheme, from those that need the server's part in the
// handshake.
TEST_F(SignallingLoopTest, StartUpFailures) {
  struct Case {
    std::string name;
    PushPlan plan;
    // A function and not a string, because the server's origin is known only once the case's
    // server is running.
    std::function<std::string(const PushServer&)> origin;
    std::string token;
    // Zero for failures that need no clock; otherwise the virtual time after which the start must
    // be given up.
    std::chrono::nanoseconds wait;
    std::function<void(const std::string&)> check_failure;
    bool server_sees_a_connection;
  };
  // Makes a check for the exact text. Cases whose text has a variable part check its prefix and
  // one telling piece instead.
  const auto is = [](std::string expected) {
    return [expected](const std::string& failure) { EXPECT_EQ(failure, expected); };
  };
  const auto own_origin = [](const PushServer& server) { return server.origin(); };
  PushPlan stalling;
  stalling.stall_upgrade = true;
  PushPlan refusing;
  refusing.refuse_status = 403;
  const std::vector<Case> cases = {
      {"a token with a line feed",
       {},
       own_origin,
       "abc\ndef",
       0s,
       is(std::string(kBadCallSession)),
       false},
      {"a stalled handshake", stalling, own_origin, "token-1", 10s,
       is(std::string(kCallServerTooSlow)), true},
      {"a refused upgrade", refusing, own_origin, "token-1", 0s,
       [](const std::string& failure) {
         EXPECT_THAT(failure, StartsWith(std::string(kSignallingPrefix)));
         EXPECT_THAT(failure, HasSubstr("403"));
       },
       true},
      {"an ftp origin",
       {},
       [](const PushServer&) { return std::string("ftp://127.0.0.1"); },
       "token-1",
       0s,
       is(std::string(kUnsupportedCallServer)),
       false},
      {"an http origin",
       {},
       [](const PushServer& server) {
         std::string origin = server.origin();
         return origin.replace(0, 5, "http");
       },
       "token-1",
       0s,
       [](const std::string& failure) {
         EXPECT_THAT(failure, StartsWith(std::string(kSignallingPrefix)));
         EXPECT_THAT(failure, HasSubstr("wss"));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignallingRun run;
    PushServer server(pki_.loopback(), {c.plan});
    run.start(run.peer, run.call_inputs(c.origin(server), false, c.token), program_connector());
    if (c.wait > 0s) {
      // A non-empty target means that the server has read the upgrade request, so it is the
      // handshake that stalls. The clock has not moved up to here and is then taken to 9.9 s and
      // to 10 s.
      run.run_until(
          [&] { return !server.connections().empty() && !server.connections()[0].target.empty(); });
      run.advance(c.wait - 100ms);
      EXPECT_FALSE(run.ended()) << error_of(run.outcome);
      run.advance(100ms);
    }
    ASSERT_TRUE(run.run_until([&] { return run.ended(); }));
    c.check_failure(error_of(run.outcome));
    // A little real time for a connection that should not be there to show up before its absence
    // is checked.
    run.run_for(20ms);
    EXPECT_EQ(!server.connections().empty(), c.server_sees_a_connection);
    // The audio was started before the socket.
    EXPECT_TRUE(run.run_until([&] { return run.sound.samples_taken() > 0; }));
    // The audio track is on the peer connection in every case, even where the origin or the token
    // is refused.
    EXPECT_EQ(run.peer->tracks.size(), 1u);
  }
}

TEST_F(SignallingLoopTest, AClosedPeerConnectionEndsTheCallBeforeAnythingStarts) {
  PushServer server(pki_.loopback(), {{}});
  // Set before the start, so adding to the peer connection fails as the first step, ahead of the
  // sound and the socket.
  run_.peer->closed = true;
  start(server, false);
  ASSERT_TRUE(run_.run_until([&] { return run_.ended(); }));
  EXPECT_EQ(error_of(run_.outcome), "peer connection is closed");
  // Real time in which the audio or a connection would have shown up if either had been started.
  run_.run_for(150ms);
  EXPECT_EQ(run_.sound.samples_taken(), 0u);
  EXPECT_TRUE(server.connections().empty());
  // The loop reports this end through its outcome alone and leaves the flag as it was.
  EXPECT_TRUE(run_.flags.keep_running->load());
}

TEST_F(SignallingLoopTest, AClearedKeepRunningSaysGoodbye) {
  PushServer server(pki_.loopback(), {{}});
  start(server, true);
  wait_for_signals(server, 1);
  run_.flags.keep_running->store(false);
  run_.advance(100ms);
  ASSERT_TRUE(run_.run_until([&] { return run_.ended(); }));
  EXPECT_TRUE(*run_.outcome) << error_of(run_.outcome);
  // The three frames are the media_state, the hangup and the close frame. The text signals counted
  // below are only two of them, as the close frame is no text.
  ASSERT_TRUE(run_.run_until([&] { return server.connections()[0].received.size() == 3; }));
  const auto received = signals(server);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(wire::write_value(received[1].signal),
            R"({"kind":"hangup","reason":"Звонок завершён"})");
  EXPECT_EQ(server.connections()[0].received.back().kind, PushFrame::Kind::close);
  // The order matters: the hangup has to be written before the close, after which nothing more can
  // be sent.
  EXPECT_EQ(socket_log_->calls, (std::vector<std::string>{"text", "text", "close"}));
}

// Measures the goodbye on the virtual clock when no write gets through, so that hanging up cannot
// leave the user waiting for a dead network.
TEST_F(SignallingLoopTest, AHangUpDuringAnOutageEndsWithinItsGoodbyeBound) {
  PushServer server(pki_.loopback(), {{}});
  start(server, true);
  wait_for_signals(server, 1);
  socket_log_->outage = true;
  run_.flags.keep_running->store(false);
  const std::int64_t hung_up = run_.clock.now();
  // Neither the hangup nor the close frame gets through: together they get 1 s, not 2 s each.
  for (int step = 0; step < 40 && !run_.ended(); ++step) run_.advance(100ms);
  ASSERT_TRUE(run_.ended());
  EXPECT_TRUE(*run_.outcome) << error_of(run_.outcome);
  // 1100 ms is up to one 100 ms tick until the cleared flag is noticed, plus the 1 s that the
  // hangup and the close share.
  EXPECT_LE(std::chrono::nanoseconds(run_.clock.now() - hung_up), 1100ms);
  // The log holds the attempts, so both parts of the goodbye appear although neither got through.
  EXPECT_EQ(socket_log_->calls, (std::vector<std::string>{"text", "text", "close"}));
}

TEST_F(SignallingLoopTest, EndsOnTheServersCloseFrameOrItsDrop) {
  struct Case {
    std::string name;
    End end;
    std::function<void(const std::optional<Status>&)> check;
    std::vector<std::string> calls;
  };
  // A close frame is an orderly end: the loop still says goodbye and succeeds. After a drop there
  // is no socket left to write to, so only the first text is in the log and the outcome is a
  // failure.
  const std::vector<Case> cases = {
      {"a close frame",
       End::close,
       [](const std::optional<Status>& outcome) { EXPECT_TRUE(*outcome) << error_of(outcome); },
       {"text", "text", "close"}},
      {"a drop",
       End::drop,
       [](const std::optional<Status>& outcome) {
         EXPECT_THAT(error_of(outcome), StartsWith(std::string(kSignallingPrefix)));
       },
       {"text"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignallingRun run;
    PushServer server(pki_.loopback(), {{0, {}, c.end}});
    auto log = std::make_shared<SocketLog>();
    run.start(run.peer, run.call_inputs(server.origin(), true),
              recording_connector(program_connector(), log, run.clock));
    // The goodbye may take its 1 s.
    for (int step = 0; step < 50 && !run.ended(); ++step) run.advance(100ms);
    ASSERT_TRUE(run.ended());
    c.check(run.outcome);
    EXPECT_EQ(log->calls, c.calls);
  }
}

TEST_F(SignallingLoopTest, AFailedPeerConnectionStillSaysGoodbyeAndEndsAsAFailure) {
  struct Case {
    std::string name;
    // These states are followed by a tick before the states of after_it are emitted, so the loop
    // has taken a turn with the earlier state.
    std::vector<webrtc::PeerConnectionState> before_a_tick;
    std::vector<webrtc::PeerConnectionState> after_it;
    // Compared with error_of, which gives "(success)" for a call that ended without an error.
    std::string outcome;
  };
  using State = webrtc::PeerConnectionState;
  const std::vector<Case> cases = {
      {"failed after connecting",
       {State::Connected},
       {State::Failed},
       std::string(kConnectionLost)},
      // Well before the set-up limit: the loss text, not the limit's.
      {"failed before connecting",
       {State::Connecting},
       {State::Failed},
       std::string(kConnectionLost)},
      {"closed", {State::Connected}, {State::Closed}, "(success)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignallingRun run;
    PushServer server(pki_.loopback(), {{}});
    run.start(run.peer, run.call_inputs(server.origin(), true), program_connector());
    run.run_until(
        [&] { return !server.connections().empty() && !server.connections()[0].received.empty(); });
    for (const State state : c.before_a_tick) run.peer->emit_state(state);
    // The turn sees the state once the peer's handler has taken it in.
    const bool connected = c.before_a_tick.back() == State::Connected;
    ASSERT_TRUE(run.run_until([&] { return run.flags.peer_connected->load() == connected; }));
    run.advance(100ms);
    for (const State state : c.after_it) run.peer->emit_state(state);
    // The state alone clears the flag, before the clock reaches the next turn.
    EXPECT_TRUE(run.run_until([&] { return !run.flags.keep_running->load(); }));
    run.advance(100ms);  // the next turn
    // A failed connection and a closed one go through the same goodbye and differ only in the
    // outcome.
    ASSERT_TRUE(run.run_until([&] { return run.ended(); }));
    EXPECT_EQ(error_of(run.outcome), c.outcome);
    ASSERT_TRUE(run.run_until([&] { return server.connections()[0].received.size() == 3; }));
    // The frames are the media_state, the hangup and the close frame, so index 1 is the one to
    // open. It must be a hangup even where the call ends as a failure.
    const auto received =
        open_signals({server.connections()[0].received[1].data}, test_call_offer(), kTestOwnDevice);
    EXPECT_EQ(kinds_of(received), std::vector<std::string>{"hangup"});
  }
}

// Candidates for the peer on ports from 1000 on.
webrtc::IceCandidate local_candidate(std::uint16_t port) {
  auto made = ice::unmarshal_candidate("1 1 udp 2130706431 127.0.0.1 " + std::to_string(port) +
                                       " typ host");
  // Throws because googletest's ASSERT macros work only in functions that return void.
  if (!made) throw std::runtime_error("candidate");
  return {*made};
}

// The peer's candidates overfill the outgoing queue while the loop is busy inside the reception,
// and then the reception puts a signal of its own. What reaches the server must show that nothing
// was lost, that the queued candidates went first and that the put went ahead of the candidates
// still waiting for room.
TEST_F(SignallingLoopTest, APutThatMustNotDropDrainsAFullQueueInOrder) {
  constexpr std::size_t kQueued = kOutgoingSignalsCapacity;
  constexpr std::size_t kMore = 100;
  PushServer server(pki_.loopback(), {{}});
  auto peer = run_.peer;
  TextReception reception = [peer](std::string, SignallingLoop& loop) -> asio::awaitable<Status> {
    for (std::size_t i = 0; i < kQueued + kMore; ++i) {
      // Each candidate has its own port, counting up from 1000, so the order of arrival can be
      // read from the texts.
      peer->emit_candidate(local_candidate(static_cast<std::uint16_t>(1000 + i)));
    }
    // The handler fills the queue and then waits for room.
    const auto executor = co_await asio::this_coro::executor;
    // Each post sends this coroutine to the back of the executor's queue and lets other ready work
    // run, here the candidate handler. No clock is involved, so the loop's timers stay still.
    for (int yield = 0; yield < 1000; ++yield) co_await asio::post(executor, asio::use_awaitable);
    wire::Value::Object marker{{"kind", "answer"}, {"sdp", "put"}};
    co_return co_await loop.put_without_drop(std::move(marker));
  };
  start(server, true, std::move(reception));
  wait_for_signals(server, 1);
  ASSERT_TRUE(server.send(0, {PushFrame::Kind::text, "go"}));
  // One media_state, all the candidates and the put signal: with a queue of 256 it would be 1 +
  // 256 + 100 + 1 = 358.
  const auto received = wait_for_signals(server, 1 + kQueued + kMore + 1);
  ASSERT_EQ(received.size(), 1 + kQueued + kMore + 1);

  std::vector<std::string> order;
  // Index 0 is the media_state from before the burst. It is left out of the order but serves as
  // the base for the sequence numbers.
  for (std::size_t i = 1; i < received.size(); ++i) {
    // Only the candidates have a "candidate" member; the put signal has none and is compared by
    // its whole JSON text.
    const wire::Value* candidate = received[i].signal.find("candidate");
    order.push_back(candidate ? *candidate->get_if<std::string>()
                              : wire::write_value(received[i].signal));
    // The numbers must rise by one without a gap, in the order of arrival, across both the queued
    // signals and the put one.
    EXPECT_EQ(received[i].sequence, received[0].sequence + i);
  }
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < kQueued + kMore; ++i) {
    // The put signal stands after the first kQueued candidates, which filled the queue, and before
    // the one with port 1000 + kQueued, which was the first that had to wait.
    if (i == kQueued) expected.push_back(R"({"kind":"answer","sdp":"put"})");
    expected.push_back(local_candidate(static_cast<std::uint16_t>(1000 + i)).to_json().candidate);
  }
  EXPECT_EQ(order, expected);

  // After the burst the loop must still take its turns and send: one mute change gives exactly one
  // more signal to wait for.
  run_.flags.local_muted->store(true);
  run_.advance(100ms);
  EXPECT_EQ(kinds_of(wait_for_signals(server, received.size() + 1)).back(), "media_state");
  EXPECT_FALSE(run_.ended()) << error_of(run_.outcome);
}

}  // namespace
}  // namespace zb::call::testing
