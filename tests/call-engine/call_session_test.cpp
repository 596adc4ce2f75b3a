// One call session from its start to its end against the devserver: the ICE servers fetched
// for it with every way that fetch fails, the configuration the connection is built from, the
// outcome from the signalling's and the close's, and what the session leaves behind when it is
// released at each point it can reach: its guards, its closes and its log lines.

#include "webrtc_call/call_session.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "call_audio_support.hpp"
#include "devserver/devserver_api.hpp"
#include "devserver/messaging_api.hpp"
#include "signalling_test_support.hpp"
#include "support/devserver_process.hpp"
#include "support/temp_dir.hpp"
#include "webrtc/peer_test_support.hpp"
#include "webrtc_call/signalling_tick.hpp"
#include "webrtc_call/webrtc_call_engine.hpp"
#include "zb/net/runtime.hpp"

namespace zb::call::testing {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::string_view kStoppedCleanly = "WebRTC session stopped cleanly";
constexpr std::string_view kCloseError = "WebRTC session close returned an error";

// Waits until the task is released. The timer lives in the waiting frame, so a run time
// destroyed with the task still waiting destroys the timer with it.
asio::awaitable<void> hold_until_released() {
  asio::steady_timer hold(co_await asio::this_coro::executor,
                          asio::steady_timer::time_point::max());
  co_await hold.async_wait(asio::use_awaitable);
}

// A connection whose close is counted and answers as the test says; a held close waits until
// the session is released.
class ScriptedClosePeer {
 public:
  asio::awaitable<Status> close() {
    ++closes;
    if (hold_close && closes == 1) co_await hold_until_released();
    co_return close_outcome;
  }

  int closes = 0;
  bool hold_close = false;
  Status close_outcome;
};

// What the loop does in place of the signalling.
enum class Loop { returns, holds, throws };

// The media stack as the session sees it, with a scripted connection and signalling. The
// signalling sets `peer_speaking` first, as a playback body may just before the end.
class ScriptedStack {
 public:
  using Peer = ScriptedClosePeer;
  using Api = int;

  Result<int> build_api() { return 0; }
  webrtc::IceTransportPolicy ice_transport_policy() const {
    return webrtc::IceTransportPolicy::All;
  }
  asio::awaitable<Result<std::shared_ptr<Peer>>> new_peer(const int&,
                                                          webrtc::RtcConfiguration configuration) {
    configurations.push_back(std::move(configuration));
    co_return peer;
  }
  asio::awaitable<Status> run_signalling(std::shared_ptr<Peer>, CallSignallingInputs inputs,
                                         CallAudioBodies&) {
    started_at.push_back(inputs.call.session_started_at);
    inputs.flags.peer_speaking->store(true);
    if (loop == Loop::throws) throw std::runtime_error("a fault inside the call");
    if (loop == Loop::holds) co_await hold_until_released();
    co_return loop_outcome;
  }

  std::shared_ptr<ScriptedClosePeer> peer = std::make_shared<ScriptedClosePeer>();
  Loop loop = Loop::returns;
  Status loop_outcome;
  std::vector<webrtc::RtcConfiguration> configurations;
  std::vector<std::int64_t> started_at;
};

// One devserver of the suite with a call's devices on it: one whose ICE configuration names a
// STUN and a TURN server (no coturn answers at that address: nothing here connects), and one
// that has no TURN server and so no ICE servers.
struct CallServer {
  static CallServer& with_turn() {
    static CallServer server(true);
    return server;
  }
  static CallServer& without_turn() {
    static CallServer server(false);
    return server;
  }

  explicit CallServer(bool turn) {
    std::optional<test::DevserverOptions::Turn> turn_option;
    if (turn) {
      secret_file = folder.path() / "turn-secret";
      const int fd = ::open(secret_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(::write(fd, kTurnSecret.data(), kTurnSecret.size()),
                static_cast<ssize_t>(kTurnSecret.size()));
      ::close(fd);
      turn_option = test::DevserverOptions::Turn{"127.0.0.1:9", secret_file};
    }
    auto started = test::DevserverProcess::start(
        {.test_hooks = true, .data_dir = std::nullopt, .turn = std::move(turn_option)});
    if (!started) throw std::runtime_error(started.error().to_string());
    server = std::move(*started);
    SeededRandom random(5);
    auto caller = test::ready_device(*server, random);
    auto callee = test::ready_device(*server, random);
    if (!caller || !callee) throw std::runtime_error("devices");
    auto conversation =
        test::create_conversation(*server, *caller, "direct", {callee->session.device_id});
    if (!conversation) throw std::runtime_error(conversation.error().to_string());
    devices.push_back(std::move(*caller));
    devices.push_back(std::move(*callee));
    conversation_id = *conversation;
  }

  // Points the process's trust at this server's test CA, which the other server replaced.
  void trust() const { ::setenv("SSL_CERT_FILE", server->ca_path().c_str(), 1); }

  void plan(const std::string& query) const {
    trust();
    auto planned = test::post(*server, "/test-hooks/next-response?" + query, "");
    ASSERT_TRUE(planned && planned->status == 200);
  }

  static constexpr std::string_view kTurnSecret = "turn-rest-secret-of-the-test";
  test::TempDir folder;
  std::filesystem::path secret_file;
  std::unique_ptr<test::DevserverProcess> server;
  std::vector<test::MessagingDevice> devices;
  Uuid conversation_id;
};

// One session on a run time of its own, released when the test says so: by cancelling it
// (as when its call task is released) or by dropping the run time.
class SessionRun {
 public:
  explicit SessionRun(const CallServer& server) : server_(server) {
    server.trust();
    flags->peer_speaking.store(true);
  }

  backend::CallSessionRequest request(backend::CallRole role = backend::CallRole::initiator) {
    const test::MessagingDevice& own = server_.devices[0];
    wire::CallOfferContent offer = test_call_offer();
    offer.conversation_id = server_.conversation_id;
    return {role,
            own.session.access_token,
            std::move(offer),
            server_.server->origin(),
            flags,
            own.session.device_id,
            server_.devices[1].session.device_id};
  }

  template <class Stack>
  void start(Stack& stack, backend::CallRole role = backend::CallRole::initiator) {
    spawn(drive_call_session(request(role), stack, clock));
  }
  // The program's engine runs the session.
  void start(WebrtcCallEngine& engine, backend::CallRole role = backend::CallRole::initiator) {
    spawn(engine.run_call_session(request(role)));
  }

  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      runtime->context().restart();
      runtime->context().run_for(2ms);
    }
    return done();
  }
  bool run_to_end() {
    return run_until([this] { return finished; });
  }
  void run_for(std::chrono::milliseconds span) {
    run_until([] { return false; }, span);
  }

  bool logged(std::string_view wanted) const {
    for (const std::string& line : log.lines()) {
      if (line == wanted) return true;
    }
    return false;
  }

  // The session's error text, or "(success)".
  std::string outcome_text() const {
    if (!outcome) return "(no outcome)";
    return *outcome ? "(success)" : outcome->error().to_string();
  }

  LogFolder log;
  VirtualClock clock;
  backend::SharedCallFlags flags = std::make_shared<backend::CallFlags>();
  asio::cancellation_signal release;
  std::optional<Status> outcome;
  bool threw = false;
  bool finished = false;
  std::unique_ptr<net::WorkerRuntime> runtime = std::make_unique<net::WorkerRuntime>();

 private:
  void spawn(asio::awaitable<Status> session) {
    asio::co_spawn(runtime->context(), std::move(session),
                   asio::bind_cancellation_slot(
                       release.slot(), [this](const std::exception_ptr& failure, Status status) {
                         threw = failure != nullptr;
                         if (!failure) outcome.emplace(std::move(status));
                         finished = true;
                       }));
  }

  const CallServer& server_;
};

std::string ice_config_url(const CallServer& server) {
  return server.server->origin() + "/v1/calls/ice-config";
}

// The failures of the fetch, each the whole of the session's error in one phrase.
struct FetchFailureCase {
  std::string name;
  bool turn;
  std::string plan;  // the planned reply; empty: the server's own
  std::function<std::string(const CallServer&)> expected;
};

class IceConfigFailures : public ::testing::TestWithParam<FetchFailureCase> {};

TEST_P(IceConfigFailures, EndTheSessionBeforeAnyConnectionWithOnePhrase) {
  const FetchFailureCase& row = GetParam();
  const CallServer& server = row.turn ? CallServer::with_turn() : CallServer::without_turn();
  if (!row.plan.empty()) server.plan(row.plan);
  SessionRun run(server);
  ScriptedStack stack;
  run.start(stack);
  ASSERT_TRUE(run.run_to_end());

  ASSERT_TRUE(run.outcome && !*run.outcome) << run.outcome_text();
  const Error& error = run.outcome->error();
  EXPECT_EQ(error.to_string(), row.expected(server));
  EXPECT_EQ(error.outermost_phrase(), error.to_string());
  EXPECT_THAT(stack.configurations, IsEmpty());
  EXPECT_EQ(stack.peer->closes, 0);
  EXPECT_FALSE(run.flags->keep_running.load());
  EXPECT_FALSE(run.flags->peer_speaking.load());
  EXPECT_THAT(run.log.lines(), ElementsAre("WebRTC session starting; role=initiator"));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, IceConfigFailures,
    ::testing::Values(
        FetchFailureCase{"no_servers", false, "",
                         [](const CallServer&) { return std::string(kNoIceServers); }},
        FetchFailureCase{"unauthorized", true, "status=401&path=/v1/calls/ice-config",
                         [](const CallServer& server) {
                           return "ICE config: HTTP status 401 from GET " + ice_config_url(server);
                         }},
        FetchFailureCase{"oversized_body", true,
                         "status=200&skip_handler=1&fault=oversized_body&size=71680&path=/v1/"
                         "calls/ice-config",
                         [](const CallServer& server) {
                           return "ICE config: GET " + ice_config_url(server) +
                                  ": response body exceeds the limit of 65536 bytes";
                         }},
        FetchFailureCase{"not_a_configuration", true,
                         "status=200&skip_handler=1&body=%7B%7D&path=/v1/calls/ice-config",
                         [](const CallServer&) {
                           return std::string(
                               "ICE config: missing key `ice_servers` at line 1 column 3");
                         }}),
    [](const auto& info) { return info.param.name; });

// The whole exchange has 10 s: a body that stops half-way ends the session then, with the
// client's time-out in the session's one phrase.
TEST(CallSession, AFetchWhoseBodyStallsEndsTenSecondsAfterTheRequest) {
  const CallServer& server = CallServer::with_turn();
  server.plan("status=200&skip_handler=1&fault=stall_mid_body&size=4096&path=/v1/calls/ice-config");
  SessionRun run(server);
  ScriptedStack stack;
  const auto started = std::chrono::steady_clock::now();
  run.start(stack);
  ASSERT_TRUE(run.run_until([&] { return run.finished; }, 15s));
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 11s);
  EXPECT_EQ(run.outcome_text(),
            "ICE config: GET " + ice_config_url(server) + ": no complete response within 10 s");
  EXPECT_THAT(stack.configurations, IsEmpty());
  EXPECT_FALSE(run.flags->keep_running.load());
}

TEST(CallSession, HandsTheServersToTheConnectionAndLogsOnlyTheirCount) {
  const CallServer& server = CallServer::with_turn();
  std::vector<std::string> lines;
  std::vector<webrtc::RtcConfiguration> configurations;
  for (const backend::CallRole role : {backend::CallRole::initiator, backend::CallRole::answerer}) {
    SessionRun run(server);
    ScriptedStack stack;
    run.clock.advance(7s);
    run.start(stack, role);
    ASSERT_TRUE(run.run_to_end());
    EXPECT_TRUE(run.outcome && *run.outcome) << run.outcome_text();
    EXPECT_THAT(stack.started_at, ElementsAre(run.clock.now()));
    for (auto& configuration : stack.configurations) configurations.push_back(configuration);
    for (const std::string& line : run.log.lines()) lines.push_back(line);
  }

  // Each session fetched its own: a TURN server's credential is minted per request.
  ASSERT_EQ(configurations.size(), 2u);
  for (const webrtc::RtcConfiguration& configuration : configurations) {
    ASSERT_EQ(configuration.ice_servers.size(), 2u);
    const webrtc::RtcIceServer& stun = configuration.ice_servers[0];
    EXPECT_EQ(stun.urls, std::vector<std::string>{"stun:127.0.0.1:9"});
    EXPECT_EQ(stun.username, "");
    EXPECT_EQ(stun.credential, "");
    EXPECT_NE(configuration.ice_servers[1].username, "");
    EXPECT_NE(configuration.ice_servers[1].credential, "");
  }
  EXPECT_THAT(lines, ElementsAre("WebRTC session starting; role=initiator",
                                 "WebRTC ICE configuration received; servers=2", kStoppedCleanly,
                                 "WebRTC session starting; role=answerer",
                                 "WebRTC ICE configuration received; servers=2", kStoppedCleanly));
  for (const std::string& line : lines) {
    EXPECT_THAT(line, Not(HasSubstr("127.0.0.1")));
    EXPECT_THAT(line, Not(HasSubstr(configurations[0].ice_servers[1].username)));
    EXPECT_THAT(line, Not(HasSubstr(configurations[0].ice_servers[1].credential)));
    EXPECT_THAT(line, Not(HasSubstr(server.devices[0].session.access_token)));
  }
}

// The outcome of the signalling and of the close, and what the session makes of them.
struct OutcomeCase {
  std::string name;
  Status loop;
  Status close;
  std::string line;
  std::string outcome;
};

class SessionOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(SessionOutcome, PrefersTheLoopsErrorThenTheClosesAndLogsTheClose) {
  const OutcomeCase& row = GetParam();
  SessionRun run(CallServer::with_turn());
  ScriptedStack stack;
  stack.loop_outcome = row.loop;
  stack.peer->close_outcome = row.close;
  run.start(stack);
  ASSERT_TRUE(run.run_to_end());
  run.run_for(20ms);

  EXPECT_EQ(run.outcome_text(), row.outcome);
  const auto lines = run.log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), row.line);
  // Its own close, then the guard's, which finds the connection closed.
  EXPECT_EQ(stack.peer->closes, 2);
  EXPECT_FALSE(run.flags->keep_running.load());
  EXPECT_FALSE(run.flags->peer_speaking.load());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SessionOutcome,
    ::testing::Values(
        OutcomeCase{"both_succeed", {}, {}, std::string(kStoppedCleanly), "(success)"},
        OutcomeCase{"close_fails",
                    {},
                    fail("dtls close failed"),
                    std::string(kCloseError),
                    "dtls close failed"},
        OutcomeCase{"both_fail", fail("Звонок сброшен"), fail("dtls close failed"),
                    std::string(kCloseError), "Звонок сброшен"}),
    [](const auto& info) { return info.param.name; });

TEST(CallSessionRelease, BeforeItRanLeavesEveryFlagAsItWas) {
  SessionRun run(CallServer::with_turn());
  ScriptedStack stack;
  { auto never_started = drive_call_session(run.request(), stack, run.clock); }
  EXPECT_TRUE(run.flags->keep_running.load());
  EXPECT_TRUE(run.flags->peer_speaking.load());
  EXPECT_THAT(run.log.lines(), IsEmpty());
}

TEST(CallSessionRelease, WithItsRunTimeDuringTheFetchStartsNoClose) {
  const CallServer& server = CallServer::with_turn();
  server.plan("delay_ms=3000&path=/v1/calls/ice-config");
  SessionRun run(server);
  ScriptedStack stack;
  run.start(stack);
  run.run_for(300ms);
  ASSERT_FALSE(run.finished);
  run.runtime.reset();

  EXPECT_FALSE(run.flags->keep_running.load());
  EXPECT_FALSE(run.flags->peer_speaking.load());
  EXPECT_EQ(stack.peer->closes, 0);
  EXPECT_THAT(stack.configurations, IsEmpty());
  EXPECT_THAT(run.log.lines(), ElementsAre("WebRTC session starting; role=initiator"));
}

// A session released where it stands: how far it got, and how many closes it made.
struct ReleaseCase {
  std::string name;
  Loop loop;
  bool hold_close;
  bool cancel;  // released by its task; else it ends by itself
  int closes;
};

class SessionRelease : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(SessionRelease, ClearsBothFlagsAndClosesWithoutAStopLine) {
  const ReleaseCase& row = GetParam();
  SessionRun run(CallServer::with_turn());
  ScriptedStack stack;
  stack.loop = row.loop;
  stack.loop_outcome = fail("a loop error that is dropped");
  stack.peer->hold_close = row.hold_close;
  run.start(stack);
  ASSERT_TRUE(run.run_until([&] { return !stack.started_at.empty() || run.finished; }));
  run.run_for(30ms);
  if (row.cancel) run.release.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run.run_to_end());
  run.run_for(30ms);

  EXPECT_TRUE(run.threw);
  EXPECT_FALSE(run.outcome.has_value());
  EXPECT_EQ(stack.peer->closes, row.closes);
  EXPECT_FALSE(run.flags->keep_running.load());
  EXPECT_FALSE(run.flags->peer_speaking.load());
  const auto lines = run.log.lines();
  EXPECT_THAT(lines, Not(::testing::Contains(kStoppedCleanly)));
  EXPECT_THAT(lines, Not(::testing::Contains(kCloseError)));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SessionRelease,
    ::testing::Values(ReleaseCase{"during_signalling", Loop::holds, false, true, 1},
                      ReleaseCase{"waiting_for_its_close", Loop::returns, true, true, 2},
                      ReleaseCase{"fault_inside", Loop::throws, false, false, 1}),
    [](const auto& info) { return info.param.name; });

// A sound host whose devices count themselves while they live: a body has returned once the
// devices it opened are gone. Its microphone is slow: every read takes 300 ms.
class SlowStream final : public platform::AudioInputStream {
 public:
  explicit SlowStream(std::unique_ptr<platform::AudioInputStream> inner)
      : inner_(std::move(inner)) {}
  platform::InputRead read(float& sample) override {
    std::this_thread::sleep_for(300ms);
    return inner_->read(sample);
  }

 private:
  std::unique_ptr<platform::AudioInputStream> inner_;
};

class CountingHost final : public platform::AudioHost {
 public:
  explicit CountingHost(platform::AudioHost& inner) : inner_(inner) {}

  std::unique_ptr<platform::AudioInputDevice> default_input() override {
    return counted<platform::AudioInputDevice>(inner_.default_input());
  }
  std::unique_ptr<platform::AudioOutputDevice> default_output() override {
    return counted<platform::AudioOutputDevice>(inner_.default_output());
  }
  int live() const { return *live_; }

 private:
  template <class Device>
  class Counted;

  template <class Device>
  std::unique_ptr<Device> counted(std::unique_ptr<Device> device);

  platform::AudioHost& inner_;
  std::shared_ptr<std::atomic<int>> live_ = std::make_shared<std::atomic<int>>(0);
};

template <>
class CountingHost::Counted<platform::AudioInputDevice> final : public platform::AudioInputDevice {
 public:
  Counted(std::unique_ptr<platform::AudioInputDevice> inner, std::shared_ptr<std::atomic<int>> live)
      : inner_(std::move(inner)), live_(std::move(live)) {
    ++*live_;
  }
  ~Counted() override { --*live_; }
  Result<platform::AudioFormat> default_format() override { return inner_->default_format(); }
  Result<std::unique_ptr<platform::AudioInputStream>> open(platform::AudioFormat format) override {
    auto stream = inner_->open(format);
    if (!stream) return stream;
    return std::make_unique<SlowStream>(std::move(*stream));
  }

 private:
  std::unique_ptr<platform::AudioInputDevice> inner_;
  std::shared_ptr<std::atomic<int>> live_;
};

template <>
class CountingHost::Counted<platform::AudioOutputDevice> final
    : public platform::AudioOutputDevice {
 public:
  Counted(std::unique_ptr<platform::AudioOutputDevice> inner,
          std::shared_ptr<std::atomic<int>> live)
      : inner_(std::move(inner)), live_(std::move(live)) {
    ++*live_;
  }
  ~Counted() override { --*live_; }
  Result<std::unique_ptr<platform::AudioPlayer>> open_player(
      platform::AudioFormat format) override {
    return inner_->open_player(format);
  }

 private:
  std::unique_ptr<platform::AudioOutputDevice> inner_;
  std::shared_ptr<std::atomic<int>> live_;
};

template <class Device>
std::unique_ptr<Device> CountingHost::counted(std::unique_ptr<Device> device) {
  if (!device) return nullptr;
  return std::make_unique<Counted<Device>>(std::move(device), live_);
}

// The engine's session on a real connection and the call's socket: once it has returned, its
// capture and playback bodies have returned too, so the worker may drop its run time at once.
TEST(WebrtcCallEngine, ReturnsOnlyOnceItsAudioBodiesHaveReturned) {
  const CallServer& server = CallServer::with_turn();
  SessionRun run(server);
  QuietSoundHost sound;
  CountingHost host(sound.host());
  SeededRandom random(9);
  webrtc::SettingEngine settings = webrtc::test::loopback_settings();
  WebrtcCallEngine engine({std::shared_ptr<platform::AudioHost>(std::shared_ptr<void>(), &host),
                           run.clock, random,
                           MediaSettingsOverride{settings, webrtc::IceTransportPolicy::All}});
  run.start(engine);
  ASSERT_TRUE(run.run_until(
      [&] { return run.logged("WebRTC signaling socket connected") || run.finished; }, 10s))
      << run.outcome_text();
  ASSERT_TRUE(run.run_until([&] { return host.live() == 2; }, 2s));

  run.flags->keep_running.store(false);
  ASSERT_TRUE(run.run_until([&] {
    if (!run.finished) run.clock.advance(100ms);
    return run.finished;
  }));
  EXPECT_TRUE(run.outcome && *run.outcome) << run.outcome_text();
  EXPECT_EQ(host.live(), 0);
  engine.drop_call_session();
  run.runtime.reset();
  EXPECT_THAT(run.log.lines(), ::testing::Contains(std::string(kStoppedCleanly)));
}

// The program's engine with loopback host candidates and the given sound.
std::unique_ptr<WebrtcCallEngine> loopback_engine(QuietSoundHost& sound, const SessionRun& run,
                                                  RandomSource& random) {
  return std::make_unique<WebrtcCallEngine>(CallEngineOptions{
      std::shared_ptr<platform::AudioHost>(std::shared_ptr<void>(), &sound.host()), run.clock,
      random,
      MediaSettingsOverride{webrtc::test::loopback_settings(), webrtc::IceTransportPolicy::All}});
}

// The set-up limit counts from the session's start: a fetch that took 9 s of the clock leaves
// the connection 51 s, not 60.
TEST(WebrtcCallEngine, EndsAnUnconnectedCallSixtySecondsAfterItsStartNotAfterItsFetch) {
  const CallServer& server = CallServer::with_turn();
  server.plan("delay_ms=500&path=/v1/calls/ice-config");
  SessionRun run(server);
  QuietSoundHost sound;
  SeededRandom random(13);
  const auto engine = loopback_engine(sound, run, random);
  const std::int64_t started = run.clock.now();
  run.start(*engine);
  ASSERT_TRUE(run.run_until([&] { return run.logged("WebRTC session starting; role=initiator"); }));
  // The server holds its answer while 9 s pass on the clock.
  run.clock.advance(9s);
  ASSERT_TRUE(run.run_until(
      [&] { return run.logged("WebRTC signaling socket connected") || run.finished; }, 10s))
      << run.outcome_text();

  // Nobody answers: 100 ms ticks up to the last one before the limit leave the call running;
  // the tick at the limit ends it, with no more time passing.
  const auto since_start = [&] { return std::chrono::nanoseconds(run.clock.now() - started); };
  while (since_start() < 60s - 100ms && !run.finished) {
    run.clock.advance(100ms);
    run.run_for(3ms);
  }
  run.run_for(50ms);
  EXPECT_FALSE(run.finished) << run.outcome_text();
  run.clock.advance(60s - since_start());
  ASSERT_TRUE(run.run_to_end());
  // Nobody took the call up: it ends as unanswered, the bridge's missed call, not as a failure.
  EXPECT_EQ(run.outcome_text(), "(success)");
}

// A session released while its signalling runs on the real socket: the peer hears no hang-up,
// no stop line is logged, and both flags end false.
TEST(WebrtcCallEngine, ReleasedDuringSignallingSendsNoHangUp) {
  const CallServer& server = CallServer::with_turn();
  SessionRun run(server);
  QuietSoundHost caller_sound;
  QuietSoundHost callee_sound;
  SeededRandom random(17);
  const auto caller = loopback_engine(caller_sound, run, random);
  const auto callee = loopback_engine(callee_sound, run, random);
  run.flags->peer_speaking.store(false);
  run.start(*caller);

  backend::CallSessionRequest answering = run.request(backend::CallRole::answerer);
  answering.access_token = server.devices[1].session.access_token;
  std::swap(answering.device_id, answering.peer_device_id);
  answering.flags = std::make_shared<backend::CallFlags>();
  const backend::SharedCallFlags callee_flags = answering.flags;
  std::optional<Status> callee_outcome;
  asio::co_spawn(
      run.runtime->context(), callee->run_call_session(std::move(answering)),
      [&](const std::exception_ptr&, Status status) { callee_outcome.emplace(std::move(status)); });

  // The answerer's "ready" repeats each second until the caller hears one.
  const auto connected = [&] {
    return run.flags->call_connected.load() && callee_flags->call_connected.load();
  };
  for (int second = 0; second < 20 && !connected() && !run.finished && !callee_outcome; ++second) {
    run.run_until(connected, 500ms);
    run.clock.advance(1s);
  }
  ASSERT_TRUE(connected()) << run.outcome_text();

  run.release.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run.run_to_end());
  for (int tick = 0; tick < 5; ++tick) {
    run.clock.advance(100ms);
    run.run_for(20ms);
  }
  EXPECT_TRUE(run.threw);
  EXPECT_FALSE(run.flags->keep_running.load());
  EXPECT_FALSE(run.flags->peer_speaking.load());
  EXPECT_FALSE(run.logged("WebRTC signal received: hangup"));
  EXPECT_FALSE(run.logged(std::string(kStoppedCleanly)));
  EXPECT_FALSE(run.logged(std::string(kCloseError)));

  callee_flags->keep_running.store(false);
  ASSERT_TRUE(run.run_until([&] {
    if (!callee_outcome) run.clock.advance(100ms);
    return callee_outcome.has_value();
  }));
  run.runtime.reset();
}

}  // namespace
}  // namespace zb::call::testing
