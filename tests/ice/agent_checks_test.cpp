/*
 * Exercises an ICE agent's connectivity checks: rounds of binding requests over the checklist, the
 * records kept for unanswered requests, keepalives on the selected pair, the verdict drawn from
 * the remote's silence, and the answer to a request. The fixture builds one agent state with a
 * local and a remote candidate, and the local one sends through a recording connection. Tests run
 * an agent function to its end with the harness, move its clock by hand, then read the recorded
 * packets, the captured log or the state. Time passes only where a test advances the clock, so
 * limits can be checked to the nanosecond.
 */
#include "agent/agent_checks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_state.hpp"
#include "agent_test_support.hpp"
#include "stun/stun_attributes.hpp"
#include "stun/stun_integrity.hpp"

namespace zb::ice {
namespace {

using namespace std::chrono_literals;
using test::AgentHarness;
using test::DiagnosticCapture;
using State = IceConnectionState;

class AgentChecksTest : public ::testing::Test {
 protected:
  void SetUp() override { prepare({}); }

  // Replaces the state and both candidates, so pairs made before a second call belong to the old
  // state and must be made again. The connection is kept, together with whatever it has recorded.
  void prepare(const IceAgentConfig& config) {
    state_ = harness_.make_state(config);
    // The success-response test derives its integrity key from the same local password, so the two
    // literals must stay equal.
    state_->ufrag_pwd.value = {"LU", "local-password-0123", "RU", "remote-password-0123"};
    local_ = harness_.local_on(conn_, "10.0.0.1", 5000);
    remote_ = harness_.remote_host("10.0.0.2", 6000);
  }

  // Relies on add_pair appending: the new pair is read from the back of the checklist. State and
  // count are stored afterwards, so they override whatever add_pair set.
  std::shared_ptr<CandidatePair> add_checked_pair(CandidatePairState pair_state,
                                                  std::uint16_t count) {
    harness_.finish(add_pair(*state_, local_, remote_));
    auto pair = state_->agent_conn->checklist.value.back();
    pair->state.store(pair_state);
    pair->binding_request_count.store(count);
    return pair;
  }

  // Selects a pair without going through the selection's events.
  std::shared_ptr<CandidatePair> select_pair() {
    // The pair is not put on the checklist, so only code that reads the selected pair sees it.
    auto pair = std::make_shared<CandidatePair>(local_, remote_, false);
    state_->agent_conn->selected_pair.store(pair);
    state_->connection_state.store(State::Connected);
    return pair;
  }

  AgentHarness harness_;
  std::shared_ptr<test::RecordingConn> conn_ = std::make_shared<test::RecordingConn>();
  std::shared_ptr<IceAgentState> state_;
  std::shared_ptr<Candidate> local_;
  std::shared_ptr<Candidate> remote_;
};

// The count is compared with the maximum before sending, and only a larger count fails the pair.
// With a maximum of 7, a pair at 7 is sent once more and reaches 8; the next round finds 8 and
// fails it without sending. A maximum of 0 therefore still allows one check.
TEST_F(AgentChecksTest, ACheckRoundCountsChecksUpToTheLimitAndThenFailsThePair) {
  const struct {
    const char* name;
    std::uint16_t max_requests;
    CandidatePairState start;
    std::uint16_t count;
    std::size_t sent;
    CandidatePairState after;
  } cases[] = {
      {"count 7 of 7 is still checked", 7, CandidatePairState::InProgress, 7, 1,
       CandidatePairState::InProgress},
      {"count 8 of 7 fails", 7, CandidatePairState::InProgress, 8, 0, CandidatePairState::Failed},
      {"maximum 0 allows one check", 0, CandidatePairState::Waiting, 0, 1,
       CandidatePairState::InProgress},
      {"maximum 0 fails the second", 0, CandidatePairState::InProgress, 1, 0,
       CandidatePairState::Failed},
      {"a succeeded pair is skipped", 7, CandidatePairState::Succeeded, 0, 0,
       CandidatePairState::Succeeded},
      {"a failed pair is skipped", 7, CandidatePairState::Failed, 0, 0, CandidatePairState::Failed},
  };
  for (const auto& row : cases) {
    // Leaves one pair and no recorded packets per row, so the number sent belongs to that row's
    // pair alone.
    state_->agent_conn->checklist.value.clear();
    conn_->sent.clear();
    state_->timings.max_binding_requests = row.max_requests;
    const auto pair = add_checked_pair(row.start, row.count);
    harness_.finish(ping_all_candidates(*state_));
    EXPECT_EQ(conn_->sent.size(), row.sent) << row.name;
    EXPECT_EQ(pair->state.load(), row.after) << row.name;
    // The counter grows only by what was sent: 7 becomes 8 in the first row, while the failed pair
    // of the second stays at 8.
    EXPECT_EQ(pair->binding_request_count.load(), row.count + row.sent) << row.name;
  }
}

TEST_F(AgentChecksTest, AWaitingPairIsInProgressAfterARoundWhoseSendFailed) {
  const auto pair = add_checked_pair(CandidatePairState::Waiting, 0);
  conn_->failing = true;
  const DiagnosticCapture capture(LogLevel::Trace);
  harness_.finish(ping_all_candidates(*state_));
  EXPECT_EQ(pair->state.load(), CandidatePairState::InProgress);
  // Trace level may also capture other lines of the round, so only the last one is compared.
  const auto lines = capture.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[controlled]: failed to send STUN message: no route");
  EXPECT_EQ(state_->pending_binding_requests.value.size(), 1u)
      << "the record is made before the send and stays";
}

TEST_F(AgentChecksTest, AnEmptyCheckListWarnsAtEveryRound) {
  const DiagnosticCapture capture(LogLevel::Warn);
  harness_.finish(ping_all_candidates(*state_));
  harness_.finish(ping_all_candidates(*state_));
  const std::string warning =
      "[controlled]: pingAllCandidates called with no candidate pairs. Connection is not "
      "possible yet.";
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{warning, warning}));
  EXPECT_TRUE(conn_->sent.empty());
}

// A record is kept at 3999 ms and gone at 4000 ms, so reaching the limit is enough to expire. The
// second half shows that taking a record discards expired ones first, without a separate
// invalidation call.
TEST_F(AgentChecksTest, PendingRequestsExpireAtFourSecondsAndMatchOnce) {
  stun::Message request{stun::kBindingRequest, {}, {}};
  request.transaction_id[0] = 1;
  harness_.finish(send_binding_request(*state_, request, local_, remote_));
  harness_.run().advance(3999ms);
  harness_.finish(invalidate_pending_binding_requests(*state_, harness_.clock().now()));
  EXPECT_EQ(state_->pending_binding_requests.value.size(), 1u) << "3.999 s old is kept";

  harness_.run().advance(1ms);
  const DiagnosticCapture capture(LogLevel::Trace);
  EXPECT_FALSE(harness_.finish(take_pending_binding_request(*state_, request.transaction_id)));
  EXPECT_EQ(
      capture.lines(),
      std::vector<std::string>{"[controlled]: Discarded 1 binding requests because they expired"});

  request.transaction_id[0] = 2;
  harness_.finish(send_binding_request(*state_, request, local_, remote_));
  EXPECT_TRUE(harness_.finish(take_pending_binding_request(*state_, request.transaction_id)));
  EXPECT_FALSE(harness_.finish(take_pending_binding_request(*state_, request.transaction_id)))
      << "a record matches once";
}

// Both requests keep the same untouched transaction id. They are 1 s apart, well within the 4 s
// expiry, so both records are still there and only their order decides which is taken.
TEST_F(AgentChecksTest, TheOlderOfTwoRecordsWithOneIdIsTakenFirst) {
  stun::Message request{stun::kBindingRequest, {}, {}};
  harness_.finish(send_binding_request(*state_, request, local_, remote_));
  harness_.run().advance(1s);
  harness_.finish(send_binding_request(*state_, request, local_, remote_));
  const auto first = harness_.finish(take_pending_binding_request(*state_, request.transaction_id));
  const auto second =
      harness_.finish(take_pending_binding_request(*state_, request.transaction_id));
  ASSERT_TRUE(first && second);
  EXPECT_LT(first->timestamp, second->timestamp);
  EXPECT_EQ(first->destination, remote_->socket_address());
  EXPECT_FALSE(first->is_use_candidate);
}

// Call n runs at n × 200 ms. Call 0 sends at once, call 9 at 1.8 s is too early, and call 10 at
// 2.0 s sends again; the next would be call 20, just past the loop.
TEST_F(AgentChecksTest, KeepalivesLeaveOncePerIntervalStartingAtOnce) {
  select_pair();
  std::vector<std::size_t> sending_calls;
  for (std::size_t call = 0; call < 20; ++call) {
    const std::size_t before = conn_->sent.size();
    harness_.finish(check_keepalive(*state_));
    if (conn_->sent.size() > before) sending_calls.push_back(call);
    harness_.run().advance(200ms);
  }
  EXPECT_EQ(sending_calls, (std::vector<std::size_t>{0, 10}));
}

TEST_F(AgentChecksTest, AKeepaliveIntervalOfZeroNeverSends) {
  IceAgentConfig config;
  config.keepalive_interval = 0s;
  prepare(config);
  select_pair();
  for (int call = 0; call < 5; ++call) {
    harness_.finish(check_keepalive(*state_));
    harness_.run().advance(3s);
  }
  EXPECT_TRUE(conn_->sent.empty());
  // The result of validation says whether a pair is selected, not whether it is healthy: the
  // verdict test gets true even for rows that end in Failed.
  state_->agent_conn->selected_pair.store(nullptr);
  EXPECT_FALSE(harness_.finish(validate_selected_pair(*state_)));
}

// Both limits are exclusive: silence of exactly the limit keeps the earlier verdict and one
// nanosecond more changes it. An empty optional leaves the default in force, while zero switches
// that verdict off, so with the disconnected timeout at 0 the state goes straight from Connected
// to Failed.
TEST_F(AgentChecksTest, TheVerdictFollowsTheSilenceOfTheSelectedRemote) {
  const struct {
    const char* name;
    std::optional<Duration> disconnected;
    std::optional<Duration> failed;
    Duration silence;
    State verdict;
  } cases[] = {
      {"exactly 5 s", {}, {}, 5s, State::Connected},
      {"above 5 s", {}, {}, 5s + 1ns, State::Disconnected},
      {"exactly 30 s", {}, {}, 30s, State::Disconnected},
      {"above 30 s", {}, {}, 30s + 1ns, State::Failed},
      {"failed timeout 0", {}, 0s, 1000s, State::Disconnected},
      {"disconnected 0, failed 25 s, 25 s", 0s, 25s, 25s, State::Connected},
      {"disconnected 0, failed 25 s, above", 0s, 25s, 25s + 1ns, State::Failed},
  };
  for (const auto& row : cases) {
    IceAgentConfig config;
    config.disconnected_timeout = row.disconnected;
    config.failed_timeout = row.failed;
    prepare(config);
    const auto pair = select_pair();
    // Marks the remote as heard now, which is where the measured silence starts.
    pair->remote->mark_seen(false);
    harness_.run().advance(row.silence);
    EXPECT_TRUE(harness_.finish(validate_selected_pair(*state_))) << row.name;
    EXPECT_EQ(state_->connection_state.load(), row.verdict) << row.name;
  }
}

// Disconnected can be undone: 6 s of silence passes the 5 s limit, and a newly heard remote brings
// Connected back. After 31 s, a single validation goes from Connected to Failed.
TEST_F(AgentChecksTest, FailedClosesTheCandidatesAndHearingTheRemoteReconnects) {
  const auto pair = select_pair();
  // Registers the remote by hand, so that the final check for an empty map shows a real removal.
  state_->remote_candidates.value[remote_->network_type()].push_back(remote_);
  pair->remote->mark_seen(false);
  harness_.run().advance(6s);
  harness_.finish(validate_selected_pair(*state_));
  EXPECT_EQ(state_->connection_state.load(), State::Disconnected);
  pair->remote->mark_seen(false);
  harness_.finish(validate_selected_pair(*state_));
  EXPECT_EQ(state_->connection_state.load(), State::Connected) << "the remote was heard";

  harness_.run().advance(31s);
  harness_.finish(validate_selected_pair(*state_));
  EXPECT_EQ(state_->connection_state.load(), State::Failed);
  EXPECT_TRUE(state_->remote_candidates.value.empty()) << "Failed closes every candidate";
}

TEST_F(AgentChecksTest, ASuccessResponseCarriesTheRemoteAddressAndTheLocalPasswordsIntegrity) {
  // Both address families are needed because STUN masks an IPv6 address with the transaction id as
  // well as the magic cookie. The non-zero id byte set below makes that masking count.
  for (const char* ip : {"10.0.0.2", "fd00::2"}) {
    conn_->sent.clear();
    const auto remote = harness_.remote_host(ip, 6000);
    stun::Message request{stun::kBindingRequest, {}, {}};
    request.transaction_id[5] = 9;
    harness_.finish(send_binding_success(*state_, request, local_, remote));
    ASSERT_EQ(conn_->sent.size(), 1u);
    EXPECT_EQ(conn_->sent[0].destination, remote->socket_address());
    const auto response = conn_->messages()[0];
    EXPECT_EQ(response.type, stun::kBindingSuccess);
    EXPECT_EQ(response.transaction_id, request.transaction_id);
    EXPECT_EQ(stun::get_xor_address(response, stun::kAttrXorMappedAddress),
              remote->socket_address());
    // The answering side signs with its own password, so the key comes from the local one, not the
    // remote one.
    EXPECT_TRUE(
        stun::verify_message_integrity(response, stun::short_term_key("local-password-0123")));
    EXPECT_TRUE(stun::check_fingerprint(response));
    EXPECT_TRUE(state_->pending_binding_requests.value.empty()) << "a response is not pending";
  }
}

}  // namespace
}  // namespace zb::ice
