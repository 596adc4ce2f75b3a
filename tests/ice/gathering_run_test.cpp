// The gathering run on the virtual network: which kinds it starts, the gathering state, the
// end-of-candidates marker, and the cancel of the agent's close.

#include "agent/gathering_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.hpp"
#include "agent_test_support.hpp"
#include "stun_binding_double.hpp"

namespace zb::ice {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using test::AgentHarness;
using test::DiagnosticCapture;

// Hands out one connection and counts the calls.
class OneConnMux final : public UdpMux {
 public:
  // The connection is bound by the test beforehand and stays shared, so the mux neither opens nor
  // closes a socket.
  explicit OneConnMux(std::shared_ptr<net::PacketConn> conn) : conn_(std::move(conn)) {}
  // The name passed in is ignored and the same connection comes back on each call. The count goes
  // up before the return, so it tells how often gathering turned to the mux, whatever is done with
  // the result.
  boost::asio::awaitable<net::NetResult<std::shared_ptr<net::PacketConn>>> get_conn(
      const std::string&) override {
    ++calls;
    co_return conn_;
  }
  void release_ufrag(const std::string&) override {}
  int calls = 0;

 private:
  std::shared_ptr<net::PacketConn> conn_;
};

// The factory's result has two layers, an error or an empty value, and both end in a throw here. A
// row that asks for a mapper can therefore not run without one and pass for the wrong reason.
std::shared_ptr<const NatIpMapper> mapper_of(CandidateType type, std::string ip) {
  auto made = new_nat_ip_mapper(type, {std::move(ip)});
  if (!made || !*made) throw std::runtime_error("no mapper");
  return std::make_shared<const NatIpMapper>(std::move(**made));
}

class GatheringRunTest : public ::testing::Test {
 protected:
  // A test can stop before it has made an agent, hence the check on the state. The agent may also
  // have been closed by the test already, so the result of this close is dropped. The settle
  // afterwards lets coroutines that the close has woken run on while the fixture's members still
  // exist.
  void TearDown() override {
    if (agent_.state) (void)harness_.finish(close_agent(agent_));
    harness_.run().settle();
  }

  // An agent on the harness's host with one IPv4 address, gathering the given kinds; the
  // recording candidate handler installed unless `with_handler` is false.
  IceAgent& make_agent(std::vector<CandidateType> kinds, bool with_handler = true) {
    // Only udp4 and no multicast DNS: with the host's one IPv4 address, a host gathering yields
    // exactly one "host" entry, which the expected lists rely on.
    IceAgentConfig config;
    config.net = harness_.host();
    config.multicast_dns_mode = MdnsMode::Disabled;
    config.network_types = {NetworkType::Udp4};
    agent_ = test::value_of(harness_.finish(create_ice_agent(std::move(config), harness_.context())));
    // The kinds are set on the finished agent, not through the config, so an empty list stays
    // empty when the gathering reads it.
    agent_.candidate_types = std::move(kinds);
    if (with_handler) {
      set_on_candidate(agent_, test::recording_candidate_handler(seen_, harness_.clock()));
    }
    // The reference is to the fixture's own member, which TearDown closes. A second call in the
    // same test would overwrite the agent that the first reference names.
    return agent_;
  }

  // Returns once the gathering has been started or refused, not once it is complete. Tests settle
  // the run or advance the clock before they look at candidates.
  IceResult<void> gather() { return harness_.finish(gather_candidates(agent_)); }

  // The kinds of what reached the handler, "end" for the marker.
  std::vector<std::string> seen_kinds() const {
    std::vector<std::string> kinds;
    for (const auto& item : *seen_.seen) {
      // An item without a candidate is the end-of-candidates marker. Order is kept, so a marker
      // that came too early would show up in the middle of the list.
      kinds.emplace_back(item ? candidate_type_text(item->candidate_type()) : "end");
    }
    return kinds;
  }

  // A STUN server double at 198.51.100.1:3478 whose answers take `delay` on the way back.
  void start_stun_server(std::chrono::nanoseconds delay) {
    net::Interface eth{"eth0", {{make_address("198.51.100.1"), 24}}};
    auto server = harness_.network()->add_host({eth});
    auto conn = harness_.run().run(server->bind_udp({make_address("198.51.100.1"), 3478}));
    ASSERT_TRUE(conn);
    stun_conn_ = *conn;
    // The server loop runs in the background for the rest of the test. The connection is kept in a
    // member so that it lives as long as the loop can use it.
    harness_.run().spawn(stun_.serve(stun_conn_));
    if (delay.count() > 0) {
      net::VnetRule rule = net::VnetRule::delay_all(delay);
      // Limiting the rule to packets from the server leaves the query itself undelayed. With 50ms
      // the whole exchange therefore takes 50ms, not 100ms.
      rule.from = make_address("198.51.100.1");
      harness_.network()->add_rule(rule);
    }
  }

  static IceUrl stun_url() { return test::value_of(parse_ice_url("stun:198.51.100.1:3478")); }

  AgentHarness harness_;
  IceAgent agent_;
  test::Recorder<CandidateItem> seen_;
  test::StunBindingDouble stun_;
  std::shared_ptr<net::PacketConn> stun_conn_;
};

// Even with nothing to gather, the run passes through Gathering and ends with the marker, so a
// peer waiting for the end of candidates is not left hanging.
TEST_F(GatheringRunTest, NoKindsCompleteAtOnceWithOneMarker) {
  IceAgent& agent = make_agent({});
  // The state is read inside the coroutine, straight after the call returns. Read from outside, it
  // could already be Complete, because driving the harness also drives the run.
  ASSERT_TRUE(harness_.finish([](IceAgent& agent) -> boost::asio::awaitable<IceResult<void>> {
    auto started = co_await gather_candidates(agent);
    EXPECT_EQ(agent.gathering_state->load(), GatheringState::Gathering);
    co_return started;
  }(agent)));
  harness_.run().settle();
  EXPECT_EQ(agent.gathering_state->load(), GatheringState::Complete);
  EXPECT_EQ(seen_kinds(), std::vector<std::string>{"end"});
}

TEST_F(GatheringRunTest, ASecondGatheringIsRefusedUntilARestart) {
  IceAgent& agent = make_agent({CandidateType::Host});
  // Both calls sit in one coroutine, so the second is made while the first run is still gathering.
  // The first result is handed out, which lets the outer ASSERT check that the refusal did not
  // disturb it.
  ASSERT_TRUE(harness_.finish([](IceAgent& agent) -> boost::asio::awaitable<IceResult<void>> {
    auto first = co_await gather_candidates(agent);
    auto second = co_await gather_candidates(agent);
    EXPECT_FALSE(second);
    if (!second) {
      EXPECT_EQ(second.error().variant(), IceErrorCode::ErrMultipleGatherAttempted);
    }
    co_return first;
  }(agent)));
  harness_.run().settle();
  ASSERT_EQ(agent.gathering_state->load(), GatheringState::Complete);
  EXPECT_EQ(seen_kinds(), (std::vector<std::string>{"host", "end"}))
      << "the refused call started no second run";

  // A completed gathering blocks a new one just as a running one does, and with the same message,
  // although its words speak only of the gathering state.
  const auto after_completion = gather();
  ASSERT_FALSE(after_completion);
  EXPECT_EQ(after_completion.error().message(),
            "attempting to gather candidates during gathering state");

  // The restart makes gathering possible again and keeps the installed handler: the second run's
  // host and marker are appended to the same recorder.
  ASSERT_TRUE(harness_.finish(restart_agent(agent, "", "")));
  EXPECT_TRUE(gather());
  harness_.run().settle();
  EXPECT_EQ(seen_kinds(), (std::vector<std::string>{"host", "end", "host", "end"}));
}

// Each half sets up one refusal. The second half has both faults at once, a finished gathering and
// no handler, so the error that comes back shows which check runs first.
TEST_F(GatheringRunTest, TheGatheringStateIsCheckedBeforeTheHandler) {
  IceAgent& fresh = make_agent({}, false);
  const auto without_handler = gather();
  ASSERT_FALSE(without_handler);
  EXPECT_EQ(without_handler.error().variant(), IceErrorCode::ErrNoOnCandidateHandler);
  // The refusal leaves the state at New. Had it moved to Gathering, the next call, now with a
  // handler, would be refused too.
  EXPECT_EQ(fresh.gathering_state->load(), GatheringState::New);

  set_on_candidate(fresh, test::recording_candidate_handler(seen_, harness_.clock()));
  ASSERT_TRUE(gather());
  harness_.run().settle();
  fresh.state->on_candidate_handler.store(nullptr);
  const auto again = gather();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().variant(), IceErrorCode::ErrMultipleGatherAttempted);
}

// Which tasks a list of kinds starts, told apart by what each leaves: a host candidate, a
// server-reflexive one from the STUN double, one from the 1:1 NAT table, or the relay task's
// refusal of a "turns" URL.
struct KindsCase {
  const char* name;
  std::vector<CandidateType> kinds;
  bool muxed = false;
  std::optional<CandidateType> mapper;
  // The marker is left out here; the test appends it to each row.
  std::vector<std::string> kinds_seen;  // in the order they arrive
  // Counted by warnings, since the relay task leaves no candidate in these rows: one refusal of
  // the "turns" URL for each run.
  int relay_runs = 0;
  bool stun_asked = false;
};

class GatheringRunKinds : public GatheringRunTest,
                          public ::testing::WithParamInterface<KindsCase> {};

TEST_P(GatheringRunKinds, StartTheirTasks) {
  const auto& row = GetParam();
  start_stun_server(0ns);
  IceAgent& agent = make_agent(row.kinds);
  // The capture takes warnings and above, so any unexpected warning in a row also fails the
  // comparison of lines below.
  const DiagnosticCapture capture(LogLevel::Warn);
  // The STUN URL is given in every row, also where no query is expected. A false `stun_asked` then
  // means that the kinds did not ask, not that there was nobody to ask.
  agent.urls = {stun_url()};
  if (std::ranges::count(row.kinds, CandidateType::Relay) > 0) {
    // Not for a srflx row, whose query to it would wait for an answer.
    IceUrl turns = test::value_of(parse_ice_url("turns:198.51.100.1:5349"));
    turns.username = "user";
    turns.password = "pass";
    agent.urls.push_back(std::move(turns));
  }
  if (row.mapper) agent.nat_mapper = mapper_of(*row.mapper, "203.0.113.7");
  std::shared_ptr<OneConnMux> mux;
  if (row.muxed) {
    // The mux gets a real connection on the host's own address, so a host candidate can be built
    // from it like from a socket of the agent's.
    auto conn = harness_.run().run(harness_.host()->bind_udp({make_address("10.0.0.1"), 4000}));
    ASSERT_TRUE(conn);
    mux = std::make_shared<OneConnMux>(*conn);
    agent.udp_network.form = UdpMuxed{mux};
  }
  ASSERT_TRUE(gather());
  harness_.run().advance(1ms);  // the server's answer
  EXPECT_EQ(agent.gathering_state->load(), GatheringState::Complete);
  auto kinds = row.kinds_seen;
  kinds.emplace_back("end");
  EXPECT_EQ(seen_kinds(), kinds);
  const std::string refusal =
      "[controlled]: Unable to handle URL in gather_candidates_relay "
      "turns:198.51.100.1:5349?transport=tcp";
  // Builds the refusal repeated `relay_runs` times: two runs need two equal lines, and zero runs
  // need no line at all.
  EXPECT_EQ(capture.lines(), std::vector<std::string>(row.relay_runs, refusal));
  EXPECT_EQ(!stun_.requests->empty(), row.stun_asked);
  if (mux) {
    // Only host gathering takes a connection from the mux: one call for the host and relay row,
    // none for the server-reflexive row.
    EXPECT_EQ(mux->calls, std::ranges::count(row.kinds, CandidateType::Host));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, GatheringRunKinds,
    ::testing::Values(
        KindsCase{"HostAndRelayOnAMux", {CandidateType::Host, CandidateType::Relay}, true,
                  std::nullopt, {"host"}, 1, false},
        KindsCase{"SrflxOnAMuxStartsNothing", {CandidateType::ServerReflexive}, true,
                  CandidateType::ServerReflexive, {}, 0, false},
        KindsCase{"SrflxWithAHostMapperAsksOnlyTheServer", {CandidateType::ServerReflexive},
                  false, CandidateType::Host, {"srflx"}, 0, true},
        KindsCase{"SrflxWithASrflxMapperAlsoMaps", {CandidateType::ServerReflexive}, false,
                  CandidateType::ServerReflexive, {"srflx", "srflx"}, 0, true},
        KindsCase{"PrflxAndUnspecifiedStartNothing",
                  {CandidateType::PeerReflexive, CandidateType::Unspecified}, false, std::nullopt,
                  {}, 0, false},
        KindsCase{"AKindListedTwiceRunsTwice", {CandidateType::Relay, CandidateType::Relay},
                  false, std::nullopt, {}, 2, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The slower kind is listed first on purpose. If the run worked through its kinds one after the
// other, the host candidate would have to wait for the STUN answer.
TEST_F(GatheringRunTest, CandidatesArriveAsFoundAndTheMarkerLast) {
  start_stun_server(50ms);
  IceAgent& agent = make_agent({CandidateType::ServerReflexive, CandidateType::Host});
  agent.urls = {stun_url()};
  ASSERT_TRUE(gather());
  // Settling runs what is ready without moving the virtual clock, so the answer due at 50ms is
  // still on its way and the state stays at Gathering.
  harness_.run().settle();
  EXPECT_EQ(seen_kinds(), std::vector<std::string>{"host"});
  EXPECT_EQ(agent.gathering_state->load(), GatheringState::Gathering);
  harness_.run().advance(50ms);
  EXPECT_EQ(seen_kinds(), (std::vector<std::string>{"host", "srflx", "end"}));
  EXPECT_EQ(agent.gathering_state->load(), GatheringState::Complete);
}

TEST_F(GatheringRunTest, CompletingTwiceSendsOneMarker) {
  IceAgent& agent = make_agent({});
  // The state is set by hand, without a run, so that the first update is a real change to
  // Complete. The second finds Complete already there and must not send another marker.
  agent.gathering_state->store(GatheringState::Gathering);
  for (int k = 0; k < 2; ++k) {
    harness_.finish(update_gathering_state(*agent.state->candidate_sender, *agent.gathering_state,
                                           GatheringState::Complete));
  }
  harness_.run().settle();
  EXPECT_EQ(seen_kinds(), std::vector<std::string>{"end"});
  EXPECT_EQ(agent.gathering_state->load(), GatheringState::Complete);
}

TEST_F(GatheringRunTest, CloseStopsTheRunAtItsNextWait) {
  start_stun_server(0ns);
  // The server records the request but never answers, so the query can end only by its own timeout
  // or by the close.
  stun_.answer = test::StunBindingDouble::Answer::Silent;
  IceAgent& agent = make_agent({CandidateType::ServerReflexive});
  agent.urls = {stun_url()};
  ASSERT_TRUE(gather());
  harness_.run().settle();
  // Shows that the query is out and waiting. Without this, the test could pass by closing an agent
  // that had not begun to ask.
  ASSERT_EQ(stun_.requests->size(), 1u);
  ASSERT_EQ(agent.gathering_state->load(), GatheringState::Gathering);
  ASSERT_TRUE(harness_.finish(close_agent(agent)));
  harness_.run().settle();
  EXPECT_EQ(agent.gathering_state->load(), GatheringState::Complete)
      << "the query ended at the close, not after its 5 seconds";
  // The query's timeout timer must go as well. The clock was never advanced, so a timer left
  // behind would still be counted here.
  EXPECT_EQ(harness_.clock().pending_timers(), 0u);
  EXPECT_EQ(seen_kinds(), std::vector<std::string>{}) << "a cancelled run announces no end";
}

}  // namespace
}  // namespace zb::ice
