/*
 * Tests the connectivity-check logic of an ICE agent in both roles: which STUN requests it sends,
 * when it nominates a pair, and when a response makes a pair the selected one. A test puts pairs
 * with chosen states on the checklist, calls a handler or a tick directly, then inspects what the
 * recording connection captured and what the agent state now holds. Time moves forward through the
 * harness, so waiting limits can be probed to the nanosecond. A success response is built from the
 * transaction id of the last message sent, so a request must have gone out before one can be
 * answered.
 */
#include "agent/agent_selector.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_checks.hpp"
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

// Keeps the order in which the attributes stand in the message, so a test can compare the whole
// sequence and also catch an extra or missing attribute.
std::vector<std::uint16_t> types_of(const stun::Message& message) {
  std::vector<std::uint16_t> types;
  for (const auto& attribute : message.attributes) types.push_back(attribute.type);
  return types;
}

class SelectorTest : public ::testing::Test {
 protected:
  void SetUp() override { prepare(false); }

  // Builds a fresh state and starts its selector, which is the moment the nomination waits are
  // counted from. A test may call it again to change role or mode; the checklist is then new, but
  // conn_ stays the same and keeps what was sent before.
  void prepare(bool controlling, bool lite = false) {
    IceAgentConfig config;
    config.is_controlling = controlling;
    config.lite = lite;
    state_ = harness_.make_state(config);
    // The order is local ufrag, local password, remote ufrag, remote password. The distinct values
    // let the tests tell which side's credential went into a request.
    state_->ufrag_pwd.value = {"LU", "local-password-0123", "RU", "remote-password-0123"};
    harness_.finish(start_selector(*state_));
  }

  // Relies on add_pair appending to the checklist, so back() is the new pair. The state is written
  // over whatever add_pair left there, which lets a test begin from Succeeded or Failed without
  // running any checks.
  std::shared_ptr<CandidatePair> pair_with(const std::shared_ptr<Candidate>& remote,
                                           CandidatePairState pair_state) {
    harness_.finish(add_pair(*state_, local_, remote));
    auto pair = state_->agent_conn->checklist.value.back();
    pair->state.store(pair_state);
    return pair;
  }

  // The transaction id is fixed, zero except for its last byte, so two calls give the same id and
  // a test can compare the answer's id with that of a second copy.
  static stun::Message inbound_request(bool use_candidate) {
    stun::Message request{stun::kBindingRequest, {}, {}};
    request.transaction_id[11] = 77;
    if (use_candidate) request.add(stun::kAttrUseCandidate, {});
    return request;
  }

  // The success response to the last request sent, from `source`.
  void answer_last_request(const std::shared_ptr<Candidate>& remote, const SocketAddr& source) {
    // Takes the id from the last message on conn_, so that message has to be the request being
    // answered and not an answer the agent sent itself. With nothing sent, back() would have no
    // element to return.
    const stun::Message response{
        stun::kBindingSuccess, conn_->messages().back().transaction_id, {}};
    harness_.finish(handle_success_response(*state_, response, local_, remote, source));
  }
  // The usual case: the response comes from the very address the request was sent to, which the
  // handler demands before it accepts it.
  void answer_last_request(const std::shared_ptr<Candidate>& remote) {
    answer_last_request(remote, remote->socket_address());
  }

  std::shared_ptr<CandidatePair> selected() const {
    return state_->agent_conn->selected_pair.load();
  }
  std::shared_ptr<CandidatePair> nominated() const { return state_->nominated_pair.value; }

  // The order of these members matters: the initializers of local_ and remote_ call harness_, and
  // local_ also takes conn_, so both must be constructed earlier. state_ stays null until prepare
  // runs from SetUp.
  AgentHarness harness_;
  std::shared_ptr<test::RecordingConn> conn_ = std::make_shared<test::RecordingConn>();
  std::shared_ptr<Candidate> local_ = harness_.local_on(conn_, "10.0.0.1", 5000, 2130706431);
  std::shared_ptr<Candidate> remote_ = harness_.remote_host("10.0.0.2", 6000, 1694498815);
  std::shared_ptr<IceAgentState> state_;
};

TEST_F(SelectorTest, ThePlainCheckOfTheControlledSideHasItsFiveAttributesInOrder) {
  harness_.finish(ping_candidate(*state_, local_, remote_));
  ASSERT_EQ(conn_->sent.size(), 1u);
  EXPECT_EQ(conn_->sent[0].destination, remote_->socket_address());
  const auto request = conn_->messages()[0];
  EXPECT_EQ(request.type, stun::kBindingRequest);
  // In order: USERNAME, ICE-CONTROLLED, PRIORITY, MESSAGE-INTEGRITY, FINGERPRINT. The order is
  // part of the protocol, because the integrity value covers what precedes it and the fingerprint
  // has to come last.
  EXPECT_EQ(types_of(request),
            (std::vector<std::uint16_t>{0x0006, 0x8029, 0x0024, 0x0008, 0x8028}));
  // The receiver's ufrag comes first and the sender's second. In the same way the request is keyed
  // with the receiver's password, so the local password must fail to verify it.
  EXPECT_EQ(stun::get_text(request, stun::kAttrUsername), "RU:LU");
  EXPECT_EQ(stun::get_u64(request, stun::kAttrIceControlled), state_->tie_breaker);
  EXPECT_EQ(stun::get_u32(request, stun::kAttrPriority), local_->priority());
  EXPECT_TRUE(
      stun::verify_message_integrity(request, stun::short_term_key("remote-password-0123")));
  EXPECT_FALSE(
      stun::verify_message_integrity(request, stun::short_term_key("local-password-0123")));
  EXPECT_TRUE(stun::check_fingerprint(request));
}

// One state sends two checks with the role flipped in between. The second carries the other role
// attribute, so the role cannot be cached when the selector starts; it can change while the agent
// runs.
TEST_F(SelectorTest, TheDispatchReadsTheRoleAtEachCall) {
  state_->is_controlling.store(true);
  harness_.finish(ping_candidate(*state_, local_, remote_));
  state_->is_controlling.store(false);
  harness_.finish(ping_candidate(*state_, local_, remote_));
  const auto sent = conn_->messages();
  EXPECT_TRUE(sent[0].contains(stun::kAttrIceControlling));
  EXPECT_TRUE(sent[1].contains(stun::kAttrIceControlled));
  EXPECT_NE(sent[0].transaction_id, sent[1].transaction_id);
}

// Replaces the base SetUp instead of extending it, so the state is built once, already in the
// controlling role.
class ControllingTest : public SelectorTest {
 protected:
  void SetUp() override { prepare(true); }
};

// Sets nominated_pair by hand, so nominate_pair is tested apart from the rules that choose a pair.
TEST_F(ControllingTest, TheNominatingRequestCarriesUseCandidateSecondAndControllingThird) {
  state_->nominated_pair.value = pair_with(remote_, CandidatePairState::Succeeded);
  harness_.finish(nominate_pair(*state_));
  const auto request = conn_->messages().at(0);
  EXPECT_EQ(types_of(request),
            (std::vector<std::uint16_t>{0x0006, 0x0025, 0x802A, 0x0024, 0x0008, 0x8028}));
  EXPECT_TRUE(
      stun::verify_message_integrity(request, stun::short_term_key("remote-password-0123")));
  // The pending entry remembers that the request was a nominating one. The response does not carry
  // this, so the success handler needs the entry to tell a nomination from a plain check.
  EXPECT_TRUE(state_->pending_binding_requests.value.at(0).is_use_candidate);
}

// The wait for a host pair is zero but the comparison is strict: with 0 ns elapsed the tick does
// nothing, and with 1 ns it nominates and sends the nominating request in the same call.
TEST_F(ControllingTest, AHostPairIsNominatedAtTheFirstTickAfterAnyTimeHasPassed) {
  const auto pair = pair_with(remote_, CandidatePairState::Succeeded);
  harness_.finish(contact_candidates(*state_));
  EXPECT_EQ(nominated(), nullptr) << "no time has passed since the selector started";
  EXPECT_TRUE(conn_->sent.empty()) << "a succeeded pair is not pinged";

  harness_.run().advance(1ns);
  const DiagnosticCapture capture(LogLevel::Trace);
  harness_.finish(contact_candidates(*state_));
  EXPECT_EQ(nominated(), pair);
  EXPECT_TRUE(pair->nominated.load());
  ASSERT_EQ(conn_->sent.size(), 1u);
  EXPECT_TRUE(conn_->messages()[0].contains(stun::kAttrUseCandidate));
  const auto lines = capture.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(
      lines[0],
      "Nominatable pair found, nominating (udp4 host 10.0.0.1:5000, udp4 host 10.0.0.2:6000)");
  EXPECT_EQ(lines[1],
            "ping STUN (nominate candidate pair from udp4 host 10.0.0.1:5000 to udp4 host "
            "10.0.0.2:6000");
}

// The relay wait is also strict: at exactly 2 s the pair is not yet nominated, at 2 s and 1 ns it
// is. The second pair's check is never answered, so it does not reach Succeeded and cannot be
// nominated ahead of the relay pair.
TEST_F(ControllingTest, ARelayPairWaitsTwoSecondsWhileTheTicksKeepPinging) {
  RelayCandidateParams relay_params{test::CandidateFixture::params("udp", "198.51.100.7", 7000),
                                    "10.0.0.9", 1, nullptr};
  const auto relay = test::value_of(new_relay_candidate(relay_params, harness_.context()));
  const auto relay_pair = pair_with(relay, CandidatePairState::Succeeded);
  pair_with(remote_, CandidatePairState::Waiting);

  harness_.run().advance(2s);
  harness_.finish(contact_candidates(*state_));
  EXPECT_EQ(nominated(), nullptr);
  ASSERT_EQ(conn_->sent.size(), 1u) << "the waiting pair is pinged";
  EXPECT_FALSE(conn_->messages()[0].contains(stun::kAttrUseCandidate));

  harness_.run().advance(1ns);
  harness_.finish(contact_candidates(*state_));
  EXPECT_EQ(nominated(), relay_pair);
}

TEST_F(ControllingTest, WhileNominatingEachTickResendsWithANewIdAndPingsNothingElse) {
  state_->nominated_pair.value = pair_with(remote_, CandidatePairState::Succeeded);
  pair_with(harness_.remote_host("10.0.0.3", 6000), CandidatePairState::Waiting);
  harness_.finish(contact_candidates(*state_));
  harness_.finish(contact_candidates(*state_));
  const auto sent = conn_->messages();
  ASSERT_EQ(sent.size(), 2u);
  for (std::size_t k = 0; k < sent.size(); ++k) {
    EXPECT_TRUE(sent[k].contains(stun::kAttrUseCandidate));
    EXPECT_EQ(conn_->sent[k].destination, remote_->socket_address());
  }
  EXPECT_NE(sent[0].transaction_id, sent[1].transaction_id);
}

TEST_F(ControllingTest, ASuccessToANominatingRequestSelectsOnlyWhileNothingIsSelected) {
  const auto first = pair_with(remote_, CandidatePairState::Succeeded);
  state_->nominated_pair.value = first;
  harness_.finish(nominate_pair(*state_));
  answer_last_request(remote_);
  EXPECT_EQ(selected(), first);
  EXPECT_EQ(state_->connection_state.load(), State::Connected);

  const auto other_remote = harness_.remote_host("10.0.0.3", 6000);
  // Starts as InProgress so that the change to Succeeded is visible: the late nomination still
  // validates its pair, yet leaves the earlier selection in place.
  const auto second = pair_with(other_remote, CandidatePairState::InProgress);
  state_->nominated_pair.value = second;
  harness_.finish(nominate_pair(*state_));
  answer_last_request(other_remote);
  EXPECT_EQ(second->state.load(), CandidatePairState::Succeeded);
  EXPECT_EQ(selected(), first);
}

TEST_F(ControllingTest, ASuccessFromAnotherAddressIsDroppedAndCannotMatchAgain) {
  const auto pair = pair_with(remote_, CandidatePairState::InProgress);
  harness_.finish(ping_candidate(*state_, local_, remote_));
  const DiagnosticCapture capture(LogLevel::Trace);
  // Same address, but port 6001 where the request went to 6000. The pending entry is used up
  // before the source is compared, so this response spends the transaction.
  answer_last_request(remote_, {boost::asio::ip::make_address("10.0.0.2"), 6001});
  EXPECT_EQ(capture.lines(), std::vector<std::string>{
                                 "discard message: transaction source and destination does not "
                                 "match expected(10.0.0.2:6000), actual(udp4 host 10.0.0.2:6000)"});
  // The dropped response sent nothing, so the last message is still the same request. Its id is no
  // longer pending, and even a response from the right address is now reported as unknown.
  answer_last_request(remote_);
  const auto id = stun::transaction_id_debug(conn_->messages().back().transaction_id);
  EXPECT_EQ(capture.lines_at(LogLevel::Warn),
            std::vector<std::string>{"discard message from (udp4 host 10.0.0.2:6000), unknown "
                                     "TransactionID 0x" +
                                     id});
  EXPECT_EQ(pair->state.load(), CandidatePairState::InProgress);
}

// After four seconds the pending request has expired, so a response that matches in id and address
// is treated as unknown: one warning, and the pair keeps its state.
TEST_F(ControllingTest, ASuccessFourSecondsLateIsDropped) {
  const auto pair = pair_with(remote_, CandidatePairState::InProgress);
  harness_.finish(ping_candidate(*state_, local_, remote_));
  harness_.run().advance(4s);
  const DiagnosticCapture capture(LogLevel::Warn);
  answer_last_request(remote_);
  EXPECT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(pair->state.load(), CandidatePairState::InProgress);
}

// Failed is not final for a pair: a matching success response revives it. The request was sent
// with ping_candidate and so carried no nomination, which is why nothing gets selected.
TEST_F(ControllingTest, ASuccessOnAFailedPairMakesItSucceeded) {
  const auto pair = pair_with(remote_, CandidatePairState::Failed);
  harness_.finish(ping_candidate(*state_, local_, remote_));
  const DiagnosticCapture capture(LogLevel::Trace);
  answer_last_request(remote_);
  EXPECT_EQ(pair->state.load(), CandidatePairState::Succeeded);
  EXPECT_EQ(selected(), nullptr) << "a plain check selects nothing";
  EXPECT_EQ(capture.lines().back(), "Found valid candidate pair: " + pair_text(*pair) +
                                        ", p.state: 4, isUseCandidate: false, true");
}

TEST_F(ControllingTest, AnInboundRequestOnAnUnknownPairCreatesAndAnswersItOnly) {
  // Lets the host wait pass first, so the missing nomination comes from the new pair being only
  // Waiting and not from the clock.
  harness_.run().advance(1s);
  harness_.finish(handle_binding_request(*state_, inbound_request(false), local_, remote_));
  const auto sent = conn_->messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, stun::kBindingSuccess);
  ASSERT_EQ(state_->agent_conn->checklist.value.size(), 1u);
  EXPECT_EQ(state_->agent_conn->checklist.value[0]->state.load(), CandidatePairState::Waiting);
  EXPECT_EQ(nominated(), nullptr);
}

// An inbound request leads to a nomination only if its pair is Succeeded and is also the best pair
// still available. A Waiting pair of higher priority counts as available and blocks it; once
// Failed it no longer does.
TEST_F(ControllingTest, AnAvailablePairOfHigherPriorityKeepsAnInboundRequestFromNominating) {
  const auto low =
      pair_with(harness_.remote_host("10.0.0.3", 6000, 100), CandidatePairState::Succeeded);
  const auto high = pair_with(remote_, CandidatePairState::Waiting);
  ASSERT_GT(high->priority(), low->priority());
  harness_.run().advance(1s);
  harness_.finish(handle_binding_request(*state_, inbound_request(false), local_, low->remote));
  EXPECT_EQ(nominated(), nullptr);
  EXPECT_EQ(conn_->sent.size(), 1u) << "only the answer";

  high->state.store(CandidatePairState::Failed);
  harness_.finish(handle_binding_request(*state_, inbound_request(false), local_, low->remote));
  EXPECT_EQ(nominated(), low) << "now the best available pair";
  // This differs from nomination by a tick, where pair->nominated is already set when the tick
  // returns.
  EXPECT_FALSE(low->nominated.load()) << "the flag waits for the selection";
  const auto sent = conn_->messages();
  // One answer from the first request, then an answer and a nominating request from the second,
  // which makes three.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[2].contains(stun::kAttrUseCandidate));
}

// With a selected pair the tick takes another path: it looks after that pair instead of pinging
// the checklist or nominating. The keepalive is a plain request without USE-CANDIDATE.
TEST_F(ControllingTest, WithAPairSelectedATickValidatesAndSendsAKeepalive) {
  const auto pair = pair_with(remote_, CandidatePairState::Succeeded);
  harness_.finish(set_selected_pair(*state_, pair));
  remote_->mark_seen(false);
  const DiagnosticCapture capture(LogLevel::Trace);
  harness_.finish(contact_candidates(*state_));
  EXPECT_EQ(capture.lines().at(0), "[controlling]: checking keepalive");
  ASSERT_EQ(conn_->sent.size(), 1u);
  EXPECT_FALSE(conn_->messages()[0].contains(stun::kAttrUseCandidate));
}

class ControlledTest : public SelectorTest {};

TEST_F(ControlledTest, UseCandidateOnANewPairMarksItAndTheOwnCheckSelectsIt) {
  std::vector<bool> marked_at_send;
  // Runs at each send, so it records what the state was at that moment; looking afterwards could
  // not show the order.
  conn_->on_send = [&] {
    const auto& checklist = state_->agent_conn->checklist.value;
    marked_at_send.push_back(!checklist.empty() &&
                             checklist[0]->nominate_on_binding_success.load());
  };
  harness_.finish(handle_binding_request(*state_, inbound_request(true), local_, remote_));
  const auto sent = conn_->messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].type, stun::kBindingSuccess) << "the answer first";
  EXPECT_EQ(sent[0].transaction_id, inbound_request(true).transaction_id);
  EXPECT_EQ(sent[1].type, stun::kBindingRequest) << "then the triggered check";
  EXPECT_EQ(marked_at_send, (std::vector<bool>{true, true}))
      << "the nomination is recorded before the answer";
  EXPECT_EQ(selected(), nullptr);

  // The last message is the triggered check. Its success moves the pair to Succeeded, and the mark
  // left by the inbound request then turns that into a selection.
  answer_last_request(remote_);
  ASSERT_NE(selected(), nullptr);
  EXPECT_TRUE(selected()->local->equals(*local_));
  EXPECT_EQ(state_->connection_state.load(), State::Connected);
}

// The pair is already validated, so the selection need not wait for a check of its own. Both
// messages sent in reply, the answer included, go out with the pair selected.
TEST_F(ControlledTest, UseCandidateOnASucceededPairSelectsItBeforeTheAnswer) {
  const auto pair = pair_with(remote_, CandidatePairState::Succeeded);
  std::vector<bool> selected_at_send;
  conn_->on_send = [&] { selected_at_send.push_back(selected() != nullptr); };
  harness_.finish(handle_binding_request(*state_, inbound_request(true), local_, remote_));
  EXPECT_EQ(selected(), pair);
  EXPECT_EQ(selected_at_send, (std::vector<bool>{true, true}));
}

// A Failed pair cannot be selected at once, but the wish is kept on the pair for a later success.
// Only a request with USE-CANDIDATE sets the flag, and one without it does not clear it.
TEST_F(ControlledTest, UseCandidateOnAFailedPairOnlySetsTheFlag) {
  const auto pair = pair_with(remote_, CandidatePairState::Failed);
  harness_.finish(handle_binding_request(*state_, inbound_request(true), local_, remote_));
  EXPECT_TRUE(pair->nominate_on_binding_success.load());
  EXPECT_EQ(selected(), nullptr);
  harness_.finish(handle_binding_request(*state_, inbound_request(false), local_, remote_));
  EXPECT_TRUE(pair->nominate_on_binding_success.load()) << "a plain request leaves the flag";
}

// Tries both ways to a selection: a pair that is already Succeeded, and one that succeeds through
// its triggered check. The handlers must do the guarding, since set_selected_pair itself replaces
// an earlier pair when called again.
TEST_F(ControlledTest, ASelectedPairIsNeverReplaced) {
  const auto first = pair_with(remote_, CandidatePairState::Succeeded);
  harness_.finish(set_selected_pair(*state_, first));
  const auto other_remote = harness_.remote_host("10.0.0.3", 6000);
  pair_with(other_remote, CandidatePairState::Succeeded);
  harness_.finish(handle_binding_request(*state_, inbound_request(true), local_, other_remote));
  EXPECT_EQ(selected(), first);

  const auto third_remote = harness_.remote_host("10.0.0.4", 6000);
  const auto third = pair_with(third_remote, CandidatePairState::Waiting);
  harness_.finish(handle_binding_request(*state_, inbound_request(true), local_, third_remote));
  answer_last_request(third_remote);
  EXPECT_EQ(third->state.load(), CandidatePairState::Succeeded);
  EXPECT_EQ(selected(), first);
}

TEST_F(ControlledTest, ALiteAgentsTickSendsNothing) {
  prepare(false, true);
  pair_with(remote_, CandidatePairState::Waiting);
  harness_.finish(contact_candidates(*state_));
  EXPECT_TRUE(conn_->sent.empty());

  // conn_ is shared by both halves. The lite half sent nothing, so the count of one belongs to the
  // full agent alone.
  prepare(false, false);
  pair_with(remote_, CandidatePairState::Waiting);
  harness_.finish(contact_candidates(*state_));
  EXPECT_EQ(conn_->sent.size(), 1u) << "a full agent pings";
}

}  // namespace
}  // namespace zb::ice
