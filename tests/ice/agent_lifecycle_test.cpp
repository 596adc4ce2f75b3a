// The agent's life on the virtual network: construction with its checks and defaults, restart
// under fresh credentials, the local candidates, and closing once.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "agent/agent_internal.hpp"
#include "agent/agent_registration.hpp"
#include "agent_test_support.hpp"
#include "url/ice_url.hpp"

namespace zb::ice {
namespace {

using namespace std::chrono_literals;
using test::AgentHarness;
using test::DiagnosticCapture;

// Compares against ASCII ranges, so digits, punctuation and accented bytes fail. An empty string
// passes, which is why the caller asserts the lengths as well.
bool only_letters(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// Agents made through make_agent belong to the fixture and are closed in TearDown. A test that
// keeps an agent in a local variable has to close it or hand it to agents_ itself.
class AgentLifecycleTest : public ::testing::Test {
 protected:
  // Every configuration shares the harness's virtual host, the same one port_free probes, so a
  // socket an agent leaves open shows up there as a taken port.
  IceAgentConfig config() {
    IceAgentConfig config;
    config.net = harness_.host();
    return config;
  }
  IceResult<IceAgent> create(IceAgentConfig config) {
    return harness_.finish(create_ice_agent(std::move(config), harness_.context()));
  }
  IceAgent& make_agent(IceAgentConfig given) {
    auto made = create(std::move(given));
    // Throws instead of asserting: gtest's ASSERT macros need a void function, and there is no
    // agent to return a reference to.
    if (!made) throw std::runtime_error(made.error().message());
    // Held through a pointer so that references handed out earlier stay valid when the vector
    // grows; one test below makes 200 agents.
    agents_.push_back(std::make_unique<IceAgent>(std::move(*made)));
    return *agents_.back();
  }
  IceAgent& make_agent() { return make_agent(config()); }
  void TearDown() override {
    // The result is dropped on purpose. Closing a second time is an error, and some tests have
    // already closed their agent by now.
    for (auto& agent : agents_) (void)harness_.finish(close_agent(*agent));
  }
  // Whether the port is free on the harness's host (the probe's socket is closed again).
  bool port_free(const std::string& ip, std::uint16_t port) {
    // Binding is the probe itself: it fails while another socket on this host holds the port.
    // make_address throws on malformed text, so callers pass literal addresses.
    auto probe =
        harness_.run().run(harness_.host()->bind_udp({boost::asio::ip::make_address(ip), port}));
    // Any bind error counts as "not free", whatever its cause.
    if (!probe) return false;
    (void)harness_.run().run((*probe)->close());
    return true;
  }

  // Declared ahead of agents_ and therefore destroyed after it, so the agents never outlive the
  // network and run loop they were built on.
  AgentHarness harness_;
  std::vector<std::unique_ptr<IceAgent>> agents_;
};

TEST_F(AgentLifecycleTest, AnEmptyConfigurationGivesTheDefaults) {
  IceAgent& agent = make_agent();
  // The values themselves are the configuration record's own tests.
  EXPECT_EQ(agent.state->timings, timings_with_defaults(config()));
  // The expected value comes from the same helper, applied to an equally empty configuration, so a
  // change of the defaults does not break this test.
  EXPECT_EQ(agent.candidate_types, candidate_types_with_default(config()));
  EXPECT_TRUE(agent.network_types.empty());
  EXPECT_EQ(agent.gathering_state->load(), GatheringState::New);
  EXPECT_EQ(agent.state->connection_state.load(), IceConnectionState::New);
  EXPECT_TRUE(agent.mdns_name.ends_with(".local"));
  EXPECT_NE(agent.mdns_conn, nullptr) << "query-only multicast DNS by default";
  // Construction alone gathers nothing; the list stays empty until something files a candidate.
  EXPECT_TRUE(harness_.finish(collect_local_candidates(agent)).empty());
}

TEST_F(AgentLifecycleTest, TheMulticastDnsNameIsCheckedBeforeAnythingOpens) {
  // Disabled is in the list because the name is checked even when multicast DNS is off: all twelve
  // combinations of three modes and four names must fail alike.
  for (const MdnsMode mode : {MdnsMode::Disabled, MdnsMode::QueryOnly, MdnsMode::QueryAndGather}) {
    // Each name breaks one rule: "a.b.local" has two dots, the upper-case ones show that the
    // suffix is compared by case, and "local" lacks the dot before it.
    for (const char* name : {"a.b.local", "x.LOCAL", "HOST.LOCAL", "local"}) {
      auto given = config();
      given.multicast_dns_host_name = name;
      given.multicast_dns_mode = mode;
      const auto made = create(given);
      ASSERT_FALSE(made) << name;
      EXPECT_EQ(made.error().message(),
                "invalid mDNS HostName, must end with .local and can only contain a single '.'");
      // 5353 is the standard multicast DNS port, so a successful bind here means the refused
      // construction holds no socket on it.
      EXPECT_TRUE(port_free("0.0.0.0", 5353)) << "nothing opened for " << name;
    }
  }
  // The lower bound of the rule: ".local" has the suffix and a single dot, and the empty label in
  // front of it is accepted.
  for (const char* name : {"host.local", ".local"}) {
    auto given = config();
    given.multicast_dns_host_name = name;
    auto made = create(given);
    ASSERT_TRUE(made) << name;
    EXPECT_TRUE(made->mdns_conn) << name;
    // This agent lives in a local variable that TearDown does not know, so it is closed by hand
    // before the next name is tried.
    EXPECT_TRUE(harness_.finish(close_agent(*made)));
  }
}

TEST_F(AgentLifecycleTest, KindsAndServersAreChecked) {
  const auto stun = test::value_of(parse_ice_url("stun:stun.example.org"));
  struct Case {
    const char* name;
    bool lite;
    // An empty list selects the default kinds. These include more than host, so a lite agent has
    // to name Host explicitly, as the third row does.
    std::vector<CandidateType> kinds;
    bool with_server;
    const char* error;  // empty: construction succeeds
  } cases[] = {
      {"lite with the default kinds", true, {}, false, "lite agents must only use host candidates"},
      {"a server with host and prflx",
       false,
       {CandidateType::Host, CandidateType::PeerReflexive},
       true,
       "agent does not need URL with selected candidate types"},
      {"lite with host alone", true, {CandidateType::Host}, false, ""},
      {"a server with host and relay",
       false,
       {CandidateType::Host, CandidateType::Relay},
       true,
       ""},
  };
  for (const auto& row : cases) {
    auto given = config();
    given.lite = row.lite;
    given.candidate_types = row.kinds;
    // A server is accepted as soon as one selected kind can use it: Host with Relay passes, while
    // Host with PeerReflexive leaves the URL without a purpose and is refused.
    if (row.with_server) given.urls = {stun};
    auto made = create(given);
    if (std::string(row.error).empty()) {
      ASSERT_TRUE(made) << row.name << ": " << made.error().message();
      // Moved into the fixture so that TearDown closes it; the failing rows have no agent to
      // close.
      agents_.push_back(std::make_unique<IceAgent>(std::move(*made)));
    } else {
      ASSERT_FALSE(made) << row.name;
      EXPECT_EQ(made.error().message(), row.error) << row.name;
      EXPECT_TRUE(port_free("0.0.0.0", 5353)) << row.name << ": the mDNS socket was closed";
    }
  }
}

TEST_F(AgentLifecycleTest, AMulticastDnsConnectionThatCannotOpenOnlyWarns) {
  auto given = config();
  given.multicast_dns_host_name = "host.local";
  given.multicast_dns_dest_addr = "not an address";
  // Opened before the agent is made, because the expected lines are logged during construction.
  const DiagnosticCapture capture(LogLevel::Warn);
  IceAgent& agent = make_agent(given);
  // Creation still succeeds with a null connection, so code using mdns_conn has to allow for null
  // even when a host name is configured.
  EXPECT_EQ(agent.mdns_conn, nullptr);
  const auto lines = capture.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().starts_with("Failed to initialize mDNS host.local: ")) << lines.front();
  // The order is part of the check: the failure comes first, then the two notes on the virtual
  // network. at() throws if a line is missing, where indexing would be undefined.
  EXPECT_EQ(lines.at(1), "vnet is enabled");
  EXPECT_EQ(lines.at(2), "vnet does not support mDNS yet");
}

TEST_F(AgentLifecycleTest, AWeakConfiguredUfragClosesTheStartedAgent) {
  auto given = config();
  // Two bytes make 16 bits, below the 24 required. The credentials are judged only after the agent
  // has been started, so this failure has to undo more than a refused host name does.
  given.local_ufrag = "ab";
  const DiagnosticCapture capture(LogLevel::Info);
  const auto made = create(given);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "local username fragment is less than 24 bits long");
  const auto lines = capture.lines();
  // Searched for rather than compared as a whole, since construction may log other Info lines
  // around it. The state change to Closed is the trace that the failure path ran a real close.
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "[controlled]: Setting new connection state: Closed"),
      lines.end())
      << "the agent, whose routines ran, was closed";
  // The close on the failure path must also give back the multicast DNS socket, as no caller ever
  // receives the agent.
  EXPECT_TRUE(port_free("0.0.0.0", 5353));
}

TEST_F(AgentLifecycleTest, RestartGeneratesOrChecksTheCredentials) {
  IceAgent& agent = make_agent();
  // Empty strings ask for generated credentials; non-empty ones are checked and stored as given.
  ASSERT_TRUE(harness_.finish(restart_agent(agent, "", "")));
  const auto [ufrag, pwd] = harness_.finish(local_credentials(agent));
  EXPECT_EQ(ufrag.size(), 16u);
  EXPECT_EQ(pwd.size(), 32u);
  EXPECT_TRUE(only_letters(ufrag) && only_letters(pwd));

  const std::string sixteen(16, 'p');
  // Lengths count in bytes times eight. "abc" gives exactly 24 bits and passes, while 15 letters
  // give 120 of the 128 bits needed. The last password has only eight characters, but each takes
  // two bytes in UTF-8, so it reaches 16 bytes and passes.
  const struct {
    std::string ufrag;
    std::string pwd;
    const char* error;  // empty: stored exactly
  } cases[] = {
      {"ab", sixteen, "local username fragment is less than 24 bits long"},
      {"abc", sixteen, ""},
      {"abc", std::string(15, 'p'), "local password is less than 128 bits long"},
      {"abc", "\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4", ""},
  };
  for (const auto& row : cases) {
    // One agent runs through all rows, so each starts from what the previous one stored. In the
    // third row that is "abc" with sixteen letters; a 15-letter password stored before the check
    // would show up as a difference.
    const auto before = harness_.finish(local_credentials(agent));
    const auto result = harness_.finish(restart_agent(agent, row.ufrag, row.pwd));
    const auto after = harness_.finish(local_credentials(agent));
    if (std::string(row.error).empty()) {
      ASSERT_TRUE(result) << row.ufrag << "/" << row.pwd;
      EXPECT_EQ(after, std::pair(row.ufrag, row.pwd));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), row.error);
      EXPECT_EQ(after, before);
    }
  }
}

TEST_F(AgentLifecycleTest, RestartFollowsTheGatheringState) {
  IceAgent& agent = make_agent();
  ASSERT_TRUE(harness_.finish(restart_agent(agent, "ufrag", std::string(16, 'p'))));
  // Set by hand, as no real gathering run is needed: restart looks at this value.
  agent.gathering_state->store(GatheringState::Gathering);
  const auto refused = harness_.finish(restart_agent(agent, "other", std::string(16, 'q')));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ICE Agent can not be restarted when gathering");
  // A refused restart changes nothing: the earlier fragment and the Gathering state both survive.
  EXPECT_EQ(harness_.finish(local_credentials(agent)).first, "ufrag");
  EXPECT_EQ(agent.gathering_state->load(), GatheringState::Gathering);

  // Only a run in progress blocks the restart. A finished one is accepted, and the state goes back
  // to New.
  agent.gathering_state->store(GatheringState::Complete);
  ASSERT_TRUE(harness_.finish(restart_agent(agent, "", "")));
  EXPECT_EQ(agent.gathering_state->load(), GatheringState::New);
}

TEST_F(AgentLifecycleTest, RestartOfAConnectedAgentDropsItsPairsAndChecksAgain) {
  IceAgent& agent = make_agent();
  test::Recorder<IceConnectionState> states;
  set_on_connection_state_change(agent, test::recording_state_handler(states, harness_.clock()));
  ASSERT_TRUE(harness_.finish(restart_agent(agent, "", "")));
  harness_.run().settle();
  // The restart leaves a New agent in New, so there is no transition to report. The settle before
  // it gives a queued announcement the chance to run.
  EXPECT_TRUE(states.seen->empty()) << "a New agent announces nothing";

  const auto conn = std::make_shared<test::RecordingConn>();
  const auto local = harness_.local_on(conn, "10.0.0.1", 5000);
  const auto remote = harness_.remote_host("10.0.0.2", 6000);
  harness_.finish(add_pair(*agent.state, local, remote));
  // The agent had no candidates before, so index 0 is the pair just added. Selecting it is what
  // moves the agent to Connected.
  harness_.finish(set_selected_pair(*agent.state, agent.state->agent_conn->checklist.value[0]));
  // Filled by hand; otherwise the later check that the restart empties it would pass without
  // proving anything.
  agent.state->ufrag_pwd.value.remote_ufrag = "peer";
  harness_.run().settle();
  ASSERT_EQ(agent.state->connection_state.load(), IceConnectionState::Connected);

  // Opened after the move to Connected, so the captured lines hold the restart's own transition
  // and no earlier one.
  const DiagnosticCapture capture(LogLevel::Info);
  ASSERT_TRUE(harness_.finish(restart_agent(agent, "", "")));
  harness_.run().settle();
  EXPECT_TRUE(agent.state->agent_conn->checklist.value.empty());
  EXPECT_EQ(agent.state->agent_conn->load_selected_pair(), nullptr);
  EXPECT_TRUE(agent.state->ufrag_pwd.value.remote_ufrag.empty());
  // An agent that had left New goes to Checking, not back to New, and announces it.
  EXPECT_EQ(agent.state->connection_state.load(), IceConnectionState::Checking);
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"[controlled]: Setting new connection state: Checking"});
  // Only the last entry is compared, because the recorder has been running since before the agent
  // connected.
  EXPECT_EQ(states.seen->back(), IceConnectionState::Checking);
}

TEST_F(AgentLifecycleTest, CloseEndsTheAgentOnce) {
  IceAgent& agent = make_agent();
  test::Recorder<IceConnectionState> states;
  set_on_connection_state_change(agent, test::recording_state_handler(states, harness_.clock()));
  // Kept at test scope because the pending recv writes into it until the close wakes that call.
  std::array<std::uint8_t, 16> buffer{};
  auto blocked = harness_.start(agent.state->agent_conn->recv(buffer));
  // The recv has to be waiting before the close; if it had already returned, the wake-up below
  // would prove nothing.
  ASSERT_FALSE(blocked.done());

  const DiagnosticCapture capture(LogLevel::Info);
  ASSERT_TRUE(harness_.finish(close_agent(agent)));
  harness_.run().settle();
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"[controlled]: Setting new connection state: Closed"});
  // Handlers run from a queue, so the settle after the close is needed before the recorded states
  // are complete.
  EXPECT_EQ(*states.seen, std::vector{IceConnectionState::Closed});
  ASSERT_TRUE(blocked.done()) << "a waiting recv wakes";
  EXPECT_FALSE(blocked.value());

  // After the close both directions fail at once with the same error, instead of waiting for a
  // pair.
  const std::array<std::uint8_t, 4> bytes{1, 2, 3, 4};
  const auto sent = harness_.finish(agent.state->agent_conn->send(bytes));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().to_string(), "Conn is closed");
  const auto read = harness_.finish(agent.state->agent_conn->recv(buffer));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(), "Conn is closed");

  const DiagnosticCapture again(LogLevel::Warn);
  // The second close reports an error but still goes through its steps: it tries the multicast DNS
  // connection again, which is already closed, and that yields the single warning checked below.
  const auto second = harness_.finish(close_agent(agent));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "the agent is closed");
  ASSERT_EQ(again.lines().size(), 1u);
  EXPECT_TRUE(again.lines()[0].starts_with("failed to close mDNS Conn: ")) << again.lines()[0];
  harness_.run().settle();
  EXPECT_EQ(states.seen->size(), 1u) << "Closed is queued once";

  // No checks were ever started here, yet a closed agent answers with the error of a repeated
  // start. Callers cannot tell the two cases apart by this message.
  const auto started = harness_.finish(start_connectivity_checks(agent.state, true, "u", "p"));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "attempted to start agent twice");
  // Unlike the refusal during gathering, this one does touch the state: the restart fails because
  // the agent is closed, but Complete has become New by then.
  agent.gathering_state->store(GatheringState::Complete);
  const auto restarted = harness_.finish(restart_agent(agent, "", ""));
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().message(), "the agent is closed");
  EXPECT_EQ(agent.gathering_state->load(), GatheringState::New);
}

TEST_F(AgentLifecycleTest, CloseCancelsAGatheringRunAndClosesWhatItStillHands) {
  IceAgent& agent = make_agent();
  auto cancelled = std::make_shared<bool>(false);
  // Replaces the agent's cancel hook with one that sets a flag. The flag is shared, so the hook
  // may outlive this scope.
  agent.gather_cancel = [cancelled] { *cancelled = true; };
  // A gathering run that files its candidate only after the close.
  auto run = harness_.start([](std::shared_ptr<IceAgentState> state,
                               AgentHarness& harness) -> boost::asio::awaitable<IceResult<void>> {
    // The state arrives as a parameter and not as a capture: the coroutine frame keeps its own
    // copy of parameters, while the lambda object is gone once the starting expression ends.
    auto candidate = harness.local_host("10.0.0.1", 5002);
    // Sleeps on the harness's clock, so the run stays parked until advance(1s) and the close is
    // certain to come first.
    co_await harness.clock().sleep_for(1s);
    co_return co_await add_local_candidate(state, std::move(candidate));
  }(agent.state, harness_));
  ASSERT_TRUE(harness_.finish(close_agent(agent)));
  EXPECT_TRUE(*cancelled);
  harness_.run().advance(1s);
  ASSERT_TRUE(run.done());
  ASSERT_FALSE(run.value());
  // Cancelling does not stop this run, so the registration itself has to refuse a candidate that
  // comes after the close.
  EXPECT_EQ(run.value().error().message(), "the agent is closed");
  // Listing still works on a closed agent and gives an empty list instead of an error.
  EXPECT_TRUE(harness_.finish(collect_local_candidates(agent)).empty());
  EXPECT_TRUE(port_free("10.0.0.1", 5002)) << "the late candidate's socket was closed";
}

// A registration and a close started in either order, with the run time let on by a different
// number of steps in between: whichever wins, nothing of the candidate outlives the close.
TEST_F(AgentLifecycleTest, ACandidateRegisteredDuringTheCloseIsClosedAndFreed) {
  auto& run = harness_.run();
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    IceAgent& agent = make_agent();
    // A port of its own for each round, 6000 to 6199, so a socket left open is blamed on the round
    // that leaked it.
    const auto port = static_cast<std::uint16_t>(6000 + round);
    auto candidate = harness_.local_host("10.0.0.1", port);
    auto registered = std::make_shared<std::optional<IceResult<void>>>();
    auto closed = std::make_shared<std::optional<IceResult<void>>>();
    // Both starters capture by reference and add no owners. Just the inner coroutine lambdas copy
    // the pointers, so the use counts at the end measure what the tasks still hold.
    const auto start_registration = [&] {
      run.spawn([state = agent.state, candidate, registered]() -> boost::asio::awaitable<void> {
        registered->emplace(co_await add_local_candidate(state, candidate));
      });
    };
    const auto start_close = [&] {
      run.spawn([&agent, closed]() -> boost::asio::awaitable<void> {
        closed->emplace(co_await close_agent(agent));
      });
    };
    // Odd rounds start the close first, even rounds the registration.
    const bool close_first = round % 2 == 1;
    close_first ? start_close() : start_registration();
    // An io_context that has run out of work is stopped, and poll_one would then return without
    // running anything.
    run.context().restart();
    // Evaluated as (round / 2) % 50. Rounds 98 and 99 both take 49 steps, one for each order, and
    // round 100 begins again at 0, so every pairing of order and step count is tried twice.
    for (int step = 0; step < round / 2 % 50; ++step) run.context().poll_one();
    close_first ? start_registration() : start_close();
    run.settle();

    ASSERT_TRUE(registered->has_value());
    ASSERT_TRUE(closed->has_value());
    // The close succeeds in either order. The registration may win and be cleaned up by the close,
    // or lose and get ErrClosed; no other error is allowed.
    EXPECT_TRUE(**closed);
    if (!**registered) {
      EXPECT_EQ((*registered)->error().variant(), IceErrorCode::ErrClosed);
    }
    EXPECT_TRUE(harness_.finish(collect_local_candidates(agent)).empty());
    // An empty sender marks a closed candidate, whether the close or the refused registration did
    // it.
    EXPECT_FALSE(candidate->close_signal()->sender.has_value());
    EXPECT_EQ(candidate.use_count(), 1) << "no task holds the candidate";
    // The one remaining owner is the agent itself. A higher count means that a task survived the
    // close and keeps the state alive.
    EXPECT_EQ(agent.state.use_count(), 1) << "no task holds the agent";
    EXPECT_TRUE(port_free("10.0.0.1", port)) << "the candidate's socket is closed";
  }
}

TEST_F(AgentLifecycleTest, LocalCandidatesAreListedAsFiled) {
  IceAgent& agent = make_agent();
  const auto first = harness_.local_host("10.0.0.1", 5000);
  const auto second = harness_.local_host("fd00::1", 5001);
  ASSERT_TRUE(harness_.finish(add_local_candidate(agent.state, first)));
  ASSERT_TRUE(harness_.finish(add_local_candidate(agent.state, second)));
  const auto listed = harness_.finish(collect_local_candidates(agent));
  EXPECT_EQ(listed.size(), 2u);
  // Listing takes nothing out: a second call gives the same candidates in the same order.
  EXPECT_EQ(harness_.finish(collect_local_candidates(agent)), listed);
  // The two belong to different network types, so the test looks for each one and does not fix
  // their order across types.
  EXPECT_NE(std::find(listed.begin(), listed.end(), first), listed.end());
  EXPECT_NE(std::find(listed.begin(), listed.end(), second), listed.end());
}

}  // namespace
}  // namespace zb::ice
