/*
 * Checks how an agent's events travel from its channels to the handlers the user installed. Tests
 * send candidates or state changes and move a virtual clock, while a recorder with a delay keeps a
 * handler busy so that later events have to queue. Dropping a sender closes its channel, and the
 * share count of the state shows whether the routines that read the channels have ended.
 */
#include "agent/event_routines.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "agent/agent_internal.hpp"
#include "agent/agent_state.hpp"
#include "agent_test_support.hpp"

namespace zb::ice {
namespace {

using namespace std::chrono_literals;
using test::AgentHarness;
using test::Recorder;
using State = IceConnectionState;

class EventRoutinesTest : public ::testing::Test {
 protected:
  test::Started<bool> send_candidate(IceAgentState& state, CandidateItem item) {
    // The lambda captures nothing and takes its values as parameters, which live in the
    // coroutine's frame; captures would be gone with the temporary lambda while the send still
    // waits. The state is held by reference and must outlive the send.
    return harness_.start(
        [](IceAgentState& agent, CandidateItem candidate) -> boost::asio::awaitable<void> {
          (void)co_await agent.candidate_sender->value->send(std::move(candidate));
        }(state, std::move(item)));
  }

  AgentHarness harness_;
};

TEST_F(EventRoutinesTest, ASwappedHandlerTakesOverFromTheNextEvent) {
  const auto state = harness_.make_state();
  Recorder<State> before;
  // Keeps the first call running for a second of virtual time, so that the swap below happens in
  // the middle of it.
  before.delay = 1s;
  const Recorder<State> after;
  test::install(state->on_connection_state_change_handler,
                test::recording_state_handler(before, harness_.clock()));
  harness_.finish(update_connection_state(*state, State::Checking));
  ASSERT_EQ(*before.running, 1);

  test::install(state->on_connection_state_change_handler,
                test::recording_state_handler(after, harness_.clock()));
  harness_.finish(update_connection_state(*state, State::Connected));
  harness_.run().advance(1s);
  EXPECT_EQ(*before.seen, std::vector<State>{State::Checking}) << "the running call finished";
  EXPECT_EQ(*after.seen, std::vector<State>{State::Connected});
}

TEST_F(EventRoutinesTest, AnEventWithoutAHandlerIsLostAndNotReplayed) {
  const auto state = harness_.make_state();
  const auto first = harness_.local_host("10.0.0.1", 5000);
  // The send finishes although no handler is installed: the routine takes the item off the channel
  // and drops it, so a sender is not held up.
  EXPECT_TRUE(send_candidate(*state, first).done());
  const Recorder<CandidateItem> recorder;
  test::install(state->on_candidate_handler,
                test::recording_candidate_handler(recorder, harness_.clock()));
  harness_.run().settle();
  EXPECT_TRUE(recorder.seen->empty());

  const auto second = harness_.local_host("10.0.0.1", 5001);
  EXPECT_TRUE(send_candidate(*state, second).done());
  EXPECT_TRUE(send_candidate(*state, nullptr).done());
  EXPECT_EQ(*recorder.seen, (std::vector<CandidateItem>{second, nullptr}))
      << "the end of candidates reaches the handler like a candidate";
}

// Closing one channel while the other still holds items: the routine drains the other before
// it ends (and lets its share of the state go).
TEST_F(EventRoutinesTest, WhenTheStateChannelClosesQueuedCandidatesAreStillDelivered) {
  const auto state = harness_.make_state();
  Recorder<CandidateItem> recorder;
  recorder.delay = 1s;
  test::install(state->on_candidate_handler,
                test::recording_candidate_handler(recorder, harness_.clock()));
  const auto a = harness_.local_host("10.0.0.1", 5000);
  const auto b = harness_.local_host("10.0.0.1", 5001);
  send_candidate(*state, a);  // being handled
  send_candidate(*state, b);  // in the channel
  const auto last = send_candidate(*state, nullptr);
  // The first candidate is with the handler and the second fills the channel, so the end marker's
  // send has to wait for room.
  EXPECT_FALSE(last.done());

  state->state_sender.value.reset();
  // Each of the three items holds the handler for 1s. Single steps let the next call begin, and
  // set its own timer, before the clock moves again.
  for (int step = 0; step < 3; ++step) harness_.run().advance(1s);
  EXPECT_TRUE(last.done());
  EXPECT_EQ(*recorder.seen, (std::vector<CandidateItem>{a, b, nullptr}));

  state->candidate_sender->value.reset();
  state->pair_change_sender.value.reset();
  harness_.run().settle();
  // Only the test's own pointer is left. Both remaining senders have to go first, since a routine
  // keeps its share while it can still receive.
  EXPECT_EQ(state.use_count(), 1) << "both routines have ended";
}

TEST_F(EventRoutinesTest, WhenTheCandidateChannelClosesQueuedStatesAreStillDelivered) {
  const auto state = harness_.make_state();
  Recorder<State> recorder;
  recorder.delay = 1s;
  test::install(state->on_connection_state_change_handler,
                test::recording_state_handler(recorder, harness_.clock()));
  harness_.start(update_connection_state(*state, State::Checking));
  harness_.start(update_connection_state(*state, State::Connected));
  const auto last = harness_.start(update_connection_state(*state, State::Closed));
  // As with the candidates, one state is being handled, one is queued and the third waits to be
  // sent.
  EXPECT_FALSE(last.done());

  state->candidate_sender->value.reset();
  for (int step = 0; step < 3; ++step) harness_.run().advance(1s);
  EXPECT_TRUE(last.done());
  EXPECT_EQ(*recorder.seen, (std::vector<State>{State::Checking, State::Connected, State::Closed}));

  state->state_sender.value.reset();
  state->pair_change_sender.value.reset();
  harness_.run().settle();
  EXPECT_EQ(state.use_count(), 1) << "both routines have ended";
}

}  // namespace
}  // namespace zb::ice
