// The start of the checks and the loop that paces them, on the virtual clock: each pass of a
// controlled agent with one waiting pair sends exactly one check, so the sent checks count the
// passes.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "agent/agent_internal.hpp"
#include "agent_test_support.hpp"

namespace zb::ice {
namespace {

using namespace std::chrono_literals;
using test::AgentHarness;
using test::RecordingConn;

// Holds one agent with a single pair on a recording connection. SetUp makes a default agent; a
// test that needs other settings calls TearDown and then make_agent before it starts anything. The
// connection outlives that exchange, but the first agent has sent nothing by then, so passes()
// still begins at 0.
class CheckLoopTest : public ::testing::Test {
 protected:
  void make_agent(IceAgentConfig config = {}) {
    // The same pair is checked hundreds of times without an answer. The limit is raised so that
    // the pair does not run out of requests and stop sending, which would break the count of
    // passes.
    config.max_binding_requests = 10'000;
    state_ = harness_.make_state(std::move(config));
    const auto local = harness_.local_on(conn_, "10.0.0.1", 5000);
    const auto remote = harness_.remote_host("10.0.0.2", 6000);
    // The pair is in place before the start, so the first pass already has something to check.
    harness_.finish(add_pair(*state_, local, remote));
  }
  void SetUp() override { make_agent(); }
  void TearDown() override {
    // Ends the loop as the agent's close does.
    state_->done_sender.value.reset();
    // Gives the loop a chance to notice the closed channel and finish while the state still
    // exists.
    harness_.run().settle();
  }

  // The agent is controlled unless a test asks otherwise, since the count of passes relies on that
  // role.
  IceResult<void> start(bool controlling = false, std::string ufrag = "peer",
                        std::string pwd = "peer-password") {
    return harness_.finish(
        start_connectivity_checks(state_, controlling, std::move(ufrag), std::move(pwd)));
  }
  // Counts passes that sent something; a pass in Failed sends nothing and leaves the number as it
  // was.
  std::size_t passes() const { return conn_->sent.size(); }

  AgentHarness harness_;
  std::shared_ptr<RecordingConn> conn_ = std::make_shared<RecordingConn>();
  std::shared_ptr<IceAgentState> state_;
};

TEST_F(CheckLoopTest, TheStartRefusesMissingCredentialsAndASecondStart) {
  // With both values empty the missing ufrag is reported, so it is looked at before the password.
  struct Case {
    const char* ufrag;
    const char* pwd;
    IceErrorCode error;
  } refused[] = {{"", "", IceErrorCode::ErrRemoteUfragEmpty},
                 {"", "pwd", IceErrorCode::ErrRemoteUfragEmpty},
                 {"peer", "", IceErrorCode::ErrRemotePwdEmpty}};
  for (const auto& row : refused) {
    const auto result = start(false, row.ufrag, row.pwd);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), IceError(row.error)) << row.ufrag << "/" << row.pwd;
  }
  EXPECT_EQ(state_->connection_state.load(), IceConnectionState::New);
  // started_signal still holds its value, and so the valid start below can go ahead.
  EXPECT_TRUE(state_->started_signal.value) << "a refused start leaves the agent unstarted";
  EXPECT_EQ(passes(), 0u);

  ASSERT_TRUE(start(false, "peer", "p")) << "a one-character password is enough";
  EXPECT_EQ(state_->connection_state.load(), IceConnectionState::Checking);
  EXPECT_EQ(state_->ufrag_pwd.value.remote_pwd, "p");
  // The clock has not moved since the start, so this check did not wait for a period.
  EXPECT_EQ(passes(), 1u) << "the first pass runs at once";

  // Role and credentials differ from the first start, so the checks below would show if a refused
  // call had changed them.
  const auto second = start(true, "other", "other-password");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "attempted to start agent twice");
  EXPECT_FALSE(state_->is_controlling.load());
  EXPECT_EQ(state_->ufrag_pwd.value.remote_ufrag, "peer");
  // One default period brings one more pass; a second loop would have added its own.
  harness_.run().advance(200ms);
  EXPECT_EQ(passes(), 2u) << "one loop only";
}

TEST_F(CheckLoopTest, TheControllingStartClearsTheNominationAndRestartsTheClock) {
  // Puts a nomination in place so that there is something for the start to clear.
  state_->nominated_pair.value = state_->agent_conn->checklist.value.front();
  // Moves the clock away from the time of construction; otherwise a start_time that was never
  // renewed could not be told from a fresh one.
  harness_.run().advance(3s);
  ASSERT_TRUE(start(true));
  EXPECT_TRUE(state_->is_controlling.load());
  EXPECT_EQ(state_->nominated_pair.value, nullptr);
  EXPECT_EQ(state_->start_time, harness_.clock().now());
}

TEST(CheckLoopPeriod, OnlyNonZeroValuesUnder200msLowerIt) {
  using S = IceConnectionState;
  // The defaults filled in here leave the period at 200 ms in the states tested, so a shorter
  // period in a row comes from the one field it changes.
  const AgentTimings defaults = timings_with_defaults({});
  // Takes a pointer to a member and returns a copy of the defaults with only that field replaced.
  auto with = [&defaults](auto field, Duration value) {
    AgentTimings timings = defaults;
    timings.*field = value;
    return timings;
  };
  // The period starts at 200 ms and can only be lowered. The check interval counts in New and
  // Checking, the keepalive in Connected and Disconnected, while the two timeouts also count in
  // states such as Failed and Unspecified. Zero means "not set": a keepalive of 0 leaves 200 ms
  // instead of a loop without a pause.
  const struct {
    const char* name;
    AgentTimings timings;
    S state;
    Duration period;
  } cases[] = {
      {"defaults, New", defaults, S::New, 200ms},
      {"defaults, Connected", defaults, S::Connected, 200ms},
      {"defaults, Failed", defaults, S::Failed, 200ms},
      {"check 500 ms, Checking", with(&AgentTimings::check_interval, 500ms), S::Checking, 200ms},
      {"check 50 ms, New", with(&AgentTimings::check_interval, 50ms), S::New, 50ms},
      {"check 50 ms, Checking", with(&AgentTimings::check_interval, 50ms), S::Checking, 50ms},
      {"check 50 ms, Connected", with(&AgentTimings::check_interval, 50ms), S::Connected, 200ms},
      {"keepalive 100 ms, Connected", with(&AgentTimings::keepalive_interval, 100ms), S::Connected,
       100ms},
      {"keepalive 100 ms, Disconnected", with(&AgentTimings::keepalive_interval, 100ms),
       S::Disconnected, 100ms},
      {"keepalive 100 ms, Checking", with(&AgentTimings::keepalive_interval, 100ms), S::Checking,
       200ms},
      {"keepalive 0, Connected", with(&AgentTimings::keepalive_interval, 0ms), S::Connected, 200ms},
      {"disconnected 150 ms, Checking", with(&AgentTimings::disconnected_timeout, 150ms),
       S::Checking, 150ms},
      {"disconnected 150 ms, Failed", with(&AgentTimings::disconnected_timeout, 150ms), S::Failed,
       150ms},
      {"failed 120 ms, Unspecified", with(&AgentTimings::failed_timeout, 120ms), S::Unspecified,
       120ms},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(check_loop_period(row.timings, row.state), row.period) << row.name;
  }
}

TEST_F(CheckLoopTest, TheLoopRunsAtThePeriodOfTheStateThePassLeft) {
  // Ends the agent from SetUp, which has the default interval, so that one with 50 ms can take its
  // place.
  TearDown();
  IceAgentConfig config;
  config.check_interval = 50ms;
  make_agent(config);
  ASSERT_TRUE(start());
  harness_.run().advance(49ms);
  EXPECT_EQ(passes(), 1u);
  harness_.run().advance(1ms);
  EXPECT_EQ(passes(), 2u);

  // Connected from the next pass on: the period it leaves is the keepalive's bound, 200 ms.
  state_->connection_state.store(IceConnectionState::Connected);
  harness_.run().advance(50ms);
  const std::size_t after_connected = passes();
  harness_.run().advance(199ms);
  EXPECT_EQ(passes(), after_connected);
  harness_.run().advance(1ms);
  EXPECT_EQ(passes(), after_connected + 1);
}

TEST_F(CheckLoopTest, ACheckingAgentFailsAtTheFirstPassBeyondThirtySeconds) {
  ASSERT_TRUE(start());
  // 150 steps of 200 ms make exactly 30 s and, with the pass at the start, 151 passes. The pass at
  // 30.2 s is the first beyond the limit; it changes the state and sends nothing, so the count
  // stays at 151.
  for (int step = 0; step < 150; ++step) harness_.run().advance(200ms);
  EXPECT_EQ(state_->connection_state.load(), IceConnectionState::Checking)
      << "exactly 30 s is not beyond the limit";
  harness_.run().advance(200ms);
  EXPECT_EQ(state_->connection_state.load(), IceConnectionState::Failed);
  EXPECT_EQ(passes(), 151u) << "the failing pass contacts nobody";
}

TEST_F(CheckLoopTest, WithBothTimeoutsZeroCheckingNeverFails) {
  TearDown();
  IceAgentConfig config;
  config.disconnected_timeout = 0ms;
  config.failed_timeout = 0ms;
  make_agent(config);
  ASSERT_TRUE(start());
  // 300 steps make 60 s, twice the time after which the default agent fails, and each step must
  // still send: 1 + 300 = 301.
  for (int step = 0; step < 300; ++step) harness_.run().advance(200ms);
  EXPECT_EQ(state_->connection_state.load(), IceConnectionState::Checking);
  EXPECT_EQ(passes(), 301u);
}

TEST_F(CheckLoopTest, RequestsDuringAPassGiveExactlyOneMorePass) {
  ASSERT_TRUE(start());
  // Holds the check list so that the next pass waits in the middle.
  auto holder = harness_.start(
      [](IceAgentState& state, const MonotonicClock& clock) -> boost::asio::awaitable<void> {
        const auto guard = co_await state.agent_conn->checklist.lock.acquire();
        co_await clock.sleep_for(10ms);
      }(*state_, harness_.clock()));
  request_check(*state_);
  // Lets the requested pass start and stop at the lock. Without this the five requests below would
  // arrive before the pass and not during it.
  harness_.run().settle();
  // The five requests merge into one that is still pending when the held pass ends: 1 pass at the
  // start, 1 held and 1 more make 3.
  for (int k = 0; k < 5; ++k) request_check(*state_);
  harness_.run().advance(10ms);
  EXPECT_TRUE(holder.done());
  EXPECT_EQ(passes(), 3u) << "the held pass and one more";
  harness_.run().advance(189ms);
  EXPECT_EQ(passes(), 3u) << "the next wait counts from the end of the last pass";
}

TEST_F(CheckLoopTest, AFailedAgentKeepsItsLoopAndSendsNothing) {
  ASSERT_TRUE(start());
  state_->connection_state.store(IceConnectionState::Failed);
  // Five default periods go by without a check, as Failed passes send nothing.
  harness_.run().advance(1s);
  EXPECT_EQ(passes(), 1u);
  // Put back by hand: had the loop ended in Failed, no further check would follow.
  state_->connection_state.store(IceConnectionState::Checking);
  harness_.run().advance(200ms);
  EXPECT_EQ(passes(), 2u) << "the loop went on through Failed";
}

TEST_F(CheckLoopTest, ClosingTheDoneChannelEndsTheLoop) {
  ASSERT_TRUE(start());
  state_->done_sender.value.reset();
  harness_.run().advance(1s);
  EXPECT_EQ(passes(), 1u);
  // The loop's wait must be taken off the clock as well; a timer left behind would mean that the
  // coroutine is still suspended.
  EXPECT_EQ(harness_.clock().pending_timers(), 0u);
}

}  // namespace
}  // namespace zb::ice
