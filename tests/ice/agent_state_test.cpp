/*
 * Tests how an agent changes its connection state, closes its candidates and selects a pair, and
 * how the application's handlers learn of it. An update stores the new value first and then sends
 * on a small channel; a separate routine takes from that channel and runs the handler, so a slow
 * handler can hold up later updates. Selection works the same way, except that its signal carries
 * no pair and the routine looks up the selected one itself. Failed additionally closes and removes
 * the candidates. Most tests start a coroutine, move the harness clock and check what has finished
 * by then.
 */
#include "agent/agent_state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_internal.hpp"
#include "agent_test_support.hpp"
#include "mdns/mdns_conn.hpp"
#include "turn/turn_client.hpp"
#include "turn_server_double.hpp"

namespace zb::ice {
namespace {

using namespace std::chrono_literals;
using test::AgentHarness;
using test::DiagnosticCapture;
using test::Recorder;
using State = IceConnectionState;

// Handlers are installed before the first update, so no state can pass through the routine unseen
// by the recorder.
class AgentStateTest : public ::testing::Test {
 protected:
  // Files `candidate` under its network type in `map`, as registration does.
  static void file(AsyncLocked<CandidateMap>& map, const std::shared_ptr<Candidate>& candidate) {
    // Writes to the map without taking its lock, which is fine only while no coroutine is using
    // the map. The first candidate of a network type creates that type's list.
    map.value[candidate->network_type()].push_back(candidate);
  }

  std::shared_ptr<IceAgentState> state_with_state_recorder(const Recorder<State>& recorder) {
    auto state = harness_.make_state();
    test::install(state->on_connection_state_change_handler,
                  test::recording_state_handler(recorder, harness_.clock()));
    return state;
  }

  AgentHarness harness_;
};

// A new agent is already New, so the update returns before it logs or sends. Settling gives the
// routine a chance to run, so the empty recorder means that nothing was sent.
TEST_F(AgentStateTest, TheCurrentStateAgainDoesNothing) {
  const Recorder<State> recorder;
  const auto state = state_with_state_recorder(recorder);
  const DiagnosticCapture capture(LogLevel::Trace);
  harness_.finish(update_connection_state(*state, State::New));
  harness_.run().settle();
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_TRUE(recorder.seen->empty());
}

TEST_F(AgentStateTest, FailedIsAnnouncedThenEveryCandidateIsClosedAndOnlyOnce) {
  const Recorder<State> recorder;
  const auto state = state_with_state_recorder(recorder);
  const auto local = harness_.local_host("10.0.0.1", 5000);
  const auto remote = harness_.remote_host("10.0.0.2", 6000);
  file(state->local_candidates, local);
  file(state->remote_candidates, remote);
  const DiagnosticCapture capture(LogLevel::Info);

  harness_.finish(update_connection_state(*state, State::Failed));
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"[controlled]: Setting new connection state: Failed"});
  EXPECT_EQ(*recorder.seen, std::vector<State>{State::Failed});
  EXPECT_EQ(state->connection_state.load(), State::Failed);
  EXPECT_TRUE(state->local_candidates.value.empty());
  EXPECT_TRUE(state->remote_candidates.value.empty());
  // A candidate can be closed successfully once; a further close reports an error. The failure
  // here is therefore the proof that the agent closed it.
  EXPECT_FALSE(harness_.finish(local->close())) << "the local candidate was closed";

  // Filed after the map was emptied, this candidate would vanish if the second Failed ran the
  // closing again. That it stays shows the update returned early.
  const auto late = harness_.local_host("10.0.0.1", 5001);
  file(state->local_candidates, late);
  harness_.finish(update_connection_state(*state, State::Failed));
  harness_.run().settle();
  EXPECT_EQ(capture.lines().size(), 1u) << "a second Failed writes nothing";
  EXPECT_EQ(state->local_candidates.value.size(), 1u) << "and closes nothing";
  EXPECT_EQ(*recorder.seen, std::vector<State>{State::Failed});
}

// A relay candidate whose TURN server has gone silent: the handler has Failed at once, and the
// close that follows ends within the client's release wait.
TEST_F(AgentStateTest, FailedComesOnTimeAndARelayCloseIsBoundedWhenTheTurnServerIsSilent) {
  const Recorder<State> recorder;
  const auto state = state_with_state_recorder(recorder);
  auto& run = harness_.run();
  const auto server_host = harness_.network()->add_host(
      {{"eth0", {{boost::asio::ip::make_address("10.0.0.3"), 24}}}});
  test::TurnServerDouble server(
      *run.run(server_host->bind_udp({boost::asio::ip::make_address("10.0.0.3"), 3478})),
      harness_.clock());
  // The server has to be running before the client allocates, because the allocation completes
  // only with the server's replies.
  run.spawn(server.serve());
  TurnClientSettings settings;
  settings.turn_server = "10.0.0.3:3478";
  settings.username = server.username;
  settings.password = server.password;
  settings.conn = *run.run(harness_.host()->bind_udp({boost::asio::ip::make_address("10.0.0.1"), 0}));
  settings.network = harness_.host();
  settings.clock = &harness_.clock();
  settings.random = harness_.context().random;
  const auto client = *run.run(TurnClient::create(std::move(settings)));
  ASSERT_TRUE(run.run(client->listen()));
  auto relay = harness_.finish(client->allocate());
  ASSERT_TRUE(relay) << relay.error().cause();
  RelayCandidateParams params;
  params.base.network_text = "udp4";
  params.base.address = format_ip(server.relayed.ip);
  params.base.port = server.relayed.port;
  params.base.component = 1;
  params.base.conn = *relay;
  params.rel_addr = "10.0.0.1";
  // The candidate holds the client so that closing it can release the allocation on the server,
  // and that release is what has to wait here.
  params.relay_client = client;
  const auto candidate =
      test::value_of(new_relay_candidate(std::move(params), harness_.context()));
  CloseBroadcast close;
  candidate->close_signal()->sender.emplace(std::move(close.sender));
  file(state->local_candidates, candidate);
  // Set only after the allocation has succeeded; a server silent from the start would leave no
  // relay candidate to close.
  server.silent = true;

  const std::int64_t start = harness_.clock().now();
  // Started and not run to its end, so the test can look at the moment between the announcement
  // and the end of the close. The handler must not have to wait for a server that may never reply.
  const auto failing = harness_.start(update_connection_state(*state, State::Failed));
  EXPECT_EQ(*recorder.seen, std::vector<State>{State::Failed}) << "before any close ended";
  EXPECT_FALSE(failing.done()) << "the relay candidate's close waits for its server";
  while (!failing.done() && harness_.clock().now() - start < 3'000'000'000) run.advance(10ms);
  // The loop gives up after 3 s of harness time, so a close that hangs shows up here as a failed
  // check and not as an endless test. The limit actually demanded is 2 s, written in nanoseconds
  // like the clock's values.
  EXPECT_TRUE(failing.done());
  EXPECT_LE(harness_.clock().now() - start, 2'000'000'000);
  EXPECT_TRUE(state->local_candidates.value.empty());
}

// The handler takes 1 s per state. Checking is handled at once, Connected waits in the channel and
// Closed waits in its send, so the recorder receives them at 1 s, 2 s and 3 s, with none skipped
// or merged.
TEST_F(AgentStateTest, StatesReachASlowHandlerInOrderOnceEach) {
  Recorder<State> recorder;
  recorder.delay = 1s;
  const auto state = state_with_state_recorder(recorder);
  // The agent is passed as a parameter and not captured. The lambda object is gone at the end of
  // this statement while its coroutine is still suspended, so a capture would dangle; parameters
  // are kept in the coroutine's own frame.
  const auto updates = harness_.start([](IceAgentState& agent) -> boost::asio::awaitable<void> {
    co_await update_connection_state(agent, State::Checking);
    co_await update_connection_state(agent, State::Connected);
    co_await update_connection_state(agent, State::Closed);
  }(*state));
  for (int step = 0; step < 3; ++step) harness_.run().advance(1s);
  EXPECT_TRUE(updates.done());
  EXPECT_EQ(*recorder.seen, (std::vector<State>{State::Checking, State::Connected, State::Closed}));
}

// There is room for two unfinished states: one in the handler and one in the channel. The third
// sender is suspended until the handler ends at 1000 ms and the routine takes Connected, which
// frees the slot. At 999 ms it is still waiting.
TEST_F(AgentStateTest, AThirdUpdateWaitsUntilTheRoutineTakesTheWaitingOne) {
  Recorder<State> recorder;
  recorder.delay = 1s;
  const auto state = state_with_state_recorder(recorder);
  const auto first = harness_.start(update_connection_state(*state, State::Checking));
  const auto second = harness_.start(update_connection_state(*state, State::Connected));
  const auto third = harness_.start(update_connection_state(*state, State::Disconnected));
  EXPECT_TRUE(first.done());
  EXPECT_TRUE(second.done()) << "the channel has room for the second";
  EXPECT_EQ(*recorder.running, 1) << "the first is being handled";
  EXPECT_FALSE(third.done());
  // Code that reads connection_state can thus be ahead of the handler, which at this point is
  // still busy with Checking.
  EXPECT_EQ(state->connection_state.load(), State::Disconnected) << "stored before the send";

  harness_.run().advance(999ms);
  EXPECT_FALSE(third.done());
  harness_.run().advance(1ms);
  EXPECT_TRUE(third.done()) << "the routine took the second state";
  // Connected has been taken but its own second has just begun, so it is not recorded yet.
  EXPECT_EQ(*recorder.seen, std::vector<State>{State::Checking});
}

TEST_F(AgentStateTest, AfterTheStateSenderIsGoneAnUpdateIsStoredAndLoggedForNobody) {
  const Recorder<State> recorder;
  const auto state = state_with_state_recorder(recorder);
  // Without a sender the update skips the notification but must still store and log the state, and
  // it must not wait for anyone.
  state->state_sender.value.reset();
  const DiagnosticCapture capture(LogLevel::Info);
  harness_.finish(update_connection_state(*state, State::Checking));
  harness_.run().settle();
  EXPECT_EQ(state->connection_state.load(), State::Checking);
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"[controlled]: Setting new connection state: Checking"});
  EXPECT_TRUE(recorder.seen->empty());
}

// Five updates cannot fit into a channel with room for one, so they finish only if the routine
// goes on taking states when no handler is installed.
TEST_F(AgentStateTest, WithoutAHandlerEveryStateIsTakenAndDropped) {
  const auto state = harness_.make_state();
  const auto updates = harness_.start([](IceAgentState& agent) -> boost::asio::awaitable<void> {
    for (const State next : {State::Checking, State::Connected, State::Disconnected,
                             State::Connected, State::Closed}) {
      co_await update_connection_state(agent, next);
    }
  }(*state));
  EXPECT_TRUE(updates.done());
  EXPECT_EQ(state->connection_state.load(), State::Closed);
}

TEST_F(AgentStateTest, ClosingEmptyMapsWritesNothing) {
  const auto state = harness_.make_state();
  const DiagnosticCapture capture(LogLevel::Trace);
  harness_.finish(close_all_candidates(*state));
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_TRUE(state->local_candidates.value.empty());
}

// The three locals cover two network types, with two udp4 candidates in one list and one IPv6
// candidate in another. An error from one close is logged and the loop goes on, so a candidate
// closed earlier does not keep the others open or in the map.
TEST_F(AgentStateTest, ClosingClosesEveryNetworkTypeAndWarnsOnlyOfALocalClosedBefore) {
  const auto state = harness_.make_state();
  const std::vector<std::shared_ptr<Candidate>> locals = {harness_.local_host("10.0.0.1", 5000),
                                                          harness_.local_host("fd00::1", 5000),
                                                          harness_.local_host("10.0.0.1", 5001)};
  for (const auto& local : locals) file(state->local_candidates, local);
  ASSERT_TRUE(harness_.finish(locals[2]->close()));
  file(state->remote_candidates, harness_.remote_host("10.0.0.2", 6000));
  file(state->remote_candidates, harness_.remote_host("fd00::2", 6000));
  // Two keys for three candidates: confirms that the close really has more than one list to walk
  // through.
  ASSERT_EQ(state->local_candidates.value.size(), 2u);
  const DiagnosticCapture capture(LogLevel::Trace);

  harness_.finish(close_all_candidates(*state));
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{
                "[controlled]: Failed to close candidate udp4 host 10.0.0.1:5001: the agent is "
                "closed"})
      << "the peer's candidates, never started, close without a word";
  EXPECT_TRUE(state->local_candidates.value.empty());
  EXPECT_TRUE(state->remote_candidates.value.empty());
  for (const auto& local : locals) {
    EXPECT_FALSE(harness_.finish(local->close())) << local->display() << " was closed";
  }
}

// Checks the locking order of the close by blocking it halfway. The holder must start before the
// close does, or the close would take the remote lock first and finish without stopping.
TEST_F(AgentStateTest, TheLocalMapIsEmptiedBeforeTheRemoteMapIsLocked) {
  const auto state = harness_.make_state();
  file(state->local_candidates, harness_.local_host("10.0.0.1", 5000));
  file(state->remote_candidates, harness_.remote_host("10.0.0.2", 6000));

  // A task holds the remote map until the test lets it go, and looks at the local map then.
  Channel<Signal> release(1);
  // The starting values are ones the test does not expect, 99 against 0 and 0 against 1, so the
  // checks below also show that the holder got as far as writing them.
  std::size_t local_left = 99;
  std::size_t remote_left = 0;
  const auto holder =
      harness_.start([](IceAgentState& agent, ChannelReceiver<Signal>& go, std::size_t& local_count,
                        std::size_t& remote_count) -> boost::asio::awaitable<void> {
        const auto remote_guard = co_await agent.remote_candidates.lock.acquire();
        (void)co_await go.receive();
        // Takes the local lock while still holding the remote one. If the close kept the local
        // lock while waiting for the remote, the two would block each other and the holder would
        // never be done.
        const auto local_guard = co_await agent.local_candidates.lock.acquire();
        local_count = agent.local_candidates.value.size();
        remote_count = agent.remote_candidates.value.size();
      }(*state, release.receiver, local_left, remote_left));
  const auto closing = harness_.start(close_all_candidates(*state));
  EXPECT_FALSE(closing.done()) << "the close waits for the remote lock";

  // Dropping the sender closes the channel, which ends the holder's receive without a signal being
  // sent. The holder ignores the result and goes on.
  release.sender.reset();
  harness_.run().settle();
  EXPECT_TRUE(holder.done());
  EXPECT_EQ(local_left, 0u) << "the local map was empty while the close waited";
  EXPECT_EQ(remote_left, 1u);
  EXPECT_TRUE(closing.done());
  EXPECT_TRUE(state->remote_candidates.value.empty());
}

// A null connection is a valid argument and means there is nothing to close. An open one closes
// without a warning; closing it again fails, and that error is logged, not passed to the caller.
TEST_F(AgentStateTest, ClosingTheMdnsConnectionWarnsOnlyWhenItFails) {
  const DiagnosticCapture capture(LogLevel::Trace);
  harness_.finish(close_mdns_conn(nullptr));
  EXPECT_TRUE(capture.lines().empty()) << "no connection, nothing to say";

  auto opened = harness_.finish(
      mdns::open_mdns_conn(*harness_.host(), {boost::asio::ip::make_address("0.0.0.0"), 5353}, {}));
  ASSERT_TRUE(opened) << opened.error().to_string();
  const auto conn = *opened;
  harness_.finish(close_mdns_conn(conn));
  EXPECT_TRUE(capture.lines_at(LogLevel::Warn).empty());
  harness_.finish(close_mdns_conn(conn));
  EXPECT_EQ(capture.lines_at(LogLevel::Warn),
            std::vector<std::string>{"failed to close mDNS Conn: mDNS: connection is closed"});
}

// Passes false to make_state so that the event channels are left for the test to read. Each state
// change and pair signal can then be counted directly, without a handler in between.
class SelectionTest : public AgentStateTest {
 protected:
  SelectionTest() : state_(harness_.make_state({}, false)) {}

  // Both ends come from remote_host because selection only stores and reports the pair; neither
  // end has to carry traffic here.
  std::shared_ptr<CandidatePair> pair_to(const std::string& remote_ip) {
    return std::make_shared<CandidatePair>(harness_.remote_host("10.0.0.1", 5000),
                                           harness_.remote_host(remote_ip, 6000), false);
  }
  EventReceivers& receivers() { return *harness_.receivers(); }

  std::shared_ptr<IceAgentState> state_;
};

// Clearing the slot is not a disconnect: the connection state stays as it was and no event goes
// out. The connected sender must survive, because dropping it is how the first real selection
// announces the connection.
TEST_F(SelectionTest, SelectingNoneOnlyClearsTheSlot) {
  state_->agent_conn->selected_pair.store(pair_to("10.0.0.2"));
  const DiagnosticCapture capture(LogLevel::Trace);
  harness_.finish(set_selected_pair(*state_, nullptr));
  EXPECT_EQ(state_->agent_conn->selected_pair.load(), nullptr);
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"[controlled]: Set selected candidate pair: None"});
  EXPECT_EQ(state_->connection_state.load(), State::New);
  EXPECT_EQ(receivers().state.try_receive().error(), TryReceiveError::Empty);
  EXPECT_EQ(receivers().pair_change.try_receive().error(), TryReceiveError::Empty);
  EXPECT_TRUE(state_->connected_sender.value.has_value());
}

// The first selection marks the pair, moves the agent to Connected and drops the connected sender,
// so whoever waits on that channel sees it closed and receives no value. A later one finds the
// sender gone and the state unchanged, and so sends just the pair signal.
TEST_F(SelectionTest, TheFirstSelectionConnectsAndLaterOnesOnlyReplaceAndSignal) {
  auto& connected = *state_->connected_receiver.value;
  const auto first = pair_to("10.0.0.2");
  harness_.finish(set_selected_pair(*state_, first));
  EXPECT_TRUE(first->nominated.load());
  EXPECT_EQ(state_->agent_conn->selected_pair.load(), first);
  EXPECT_EQ(receivers().state.try_receive(), State::Connected);
  EXPECT_TRUE(receivers().pair_change.try_receive());
  EXPECT_EQ(receivers().pair_change.try_receive().error(), TryReceiveError::Empty);
  EXPECT_EQ(connected.try_receive().error(), TryReceiveError::Closed)
      << "the connected channel is closed";

  const auto second = pair_to("10.0.0.3");
  harness_.finish(set_selected_pair(*state_, second));
  EXPECT_EQ(state_->agent_conn->selected_pair.load(), second);
  EXPECT_TRUE(receivers().pair_change.try_receive());
  EXPECT_EQ(receivers().state.try_receive().error(), TryReceiveError::Empty)
      << "already Connected: no second state";
}

TEST_F(AgentStateTest, TwoQuickSelectionsCanReportTheLaterPairTwice) {
  const auto state = harness_.make_state();
  auto seen = std::make_shared<std::vector<std::string>>();
  // Here captures are fine although the coroutine sleeps: the lambda is stored in the state's
  // handler and lives as long as that stays installed.
  test::install(
      state->on_selected_pair_change_handler,
      SelectedPairHandler([seen, &clock = harness_.clock()](
                              std::shared_ptr<Candidate> local,
                              std::shared_ptr<Candidate> remote) -> boost::asio::awaitable<void> {
        co_await clock.sleep_for(1s);
        seen->push_back(local->address() + " " + remote->address());
      }));
  const auto pair = [&](const char* remote_ip) {
    return std::make_shared<CandidatePair>(harness_.remote_host("10.0.0.1", 5000),
                                           harness_.remote_host(remote_ip, 6000), false);
  };
  harness_.finish(set_selected_pair(*state, pair("10.0.0.2")));  // being handled
  harness_.finish(set_selected_pair(*state, pair("10.0.0.3")));  // its signal waits
  const auto third = harness_.start(set_selected_pair(*state, pair("10.0.0.4")));
  EXPECT_FALSE(third.done());
  for (int step = 0; step < 3; ++step) harness_.run().advance(1s);
  EXPECT_TRUE(third.done());
  EXPECT_EQ(*seen, (std::vector<std::string>{"10.0.0.1 10.0.0.2", "10.0.0.1 10.0.0.4",
                                             "10.0.0.1 10.0.0.4"}));
}

// Sends the signal by hand with the slot empty. The routine has to check for a missing pair before
// it passes the two candidates on to the handler.
TEST_F(AgentStateTest, ASignalWhileNoPairIsSelectedCallsNothing) {
  const auto state = harness_.make_state();
  auto calls = std::make_shared<int>(0);
  test::install(
      state->on_selected_pair_change_handler,
      SelectedPairHandler([calls](std::shared_ptr<Candidate>,
                                  std::shared_ptr<Candidate>) -> boost::asio::awaitable<void> {
        ++*calls;
        co_return;
      }));
  const auto sent = harness_.start(state->pair_change_sender.value->send(Signal{}));
  EXPECT_TRUE(sent.done());
  EXPECT_EQ(*calls, 0);
}

// request_check is a plain call that cannot wait: the first one fills the single slot and the
// other nine are dropped. Nothing is lost, since the one pending request already leads to a pass.
TEST_F(AgentStateTest, RequestsForAPassCollapseIntoOne) {
  const auto state = harness_.make_state();
  for (int call = 0; call < 10; ++call) request_check(*state);
  auto& requests = state->check_loop_receivers.value->check_request;
  EXPECT_EQ(requests.try_receive(), true);
  EXPECT_EQ(requests.try_receive().error(), TryReceiveError::Empty);
}

// The role can change during a session, so the name is derived on each call; a stored copy would
// leave the old role in later log lines.
TEST_F(AgentStateTest, RoleNameFollowsTheRoleAtEachCall) {
  IceAgentConfig config;
  config.is_controlling = true;
  const auto state = harness_.make_state(config);
  EXPECT_EQ(role_name(*state), "controlling");
  state->is_controlling.store(false);
  EXPECT_EQ(role_name(*state), "controlled");
}

// Calls new_agent_state directly instead of going through the harness, to see the state before
// anything has started or filled it in. The timings are still zero at this point, so code must not
// use them before they have been set.
TEST_F(AgentStateTest, ANewStateStartsNewWithItsChannelsOpenAndItsTimesAtZero) {
  IceAgentConfig config;
  config.lite = true;
  auto made = new_agent_state(config, harness_.context());
  const IceAgentState& state = *made.state;
  EXPECT_EQ(state.connection_state.load(), State::New);
  EXPECT_TRUE(state.lite.load());
  EXPECT_FALSE(state.is_controlling.load());
  EXPECT_EQ(state.timings.failed_timeout, 0s);
  EXPECT_EQ(state.timings.max_binding_requests, 0);
  EXPECT_EQ(state.start_time, harness_.clock().now());
  EXPECT_FALSE(state.started_signal.value->subscribe().is_closed());
  // Both agents draw from the same random source, yet the values must differ: ICE compares the
  // tie-breakers to settle which side keeps its role when both claim the same one.
  EXPECT_NE(new_agent_state(config, harness_.context()).state->tie_breaker, state.tie_breaker)
      << "each agent draws its own tie-breaker";
}

}  // namespace
}  // namespace zb::ice
