/*
 * Feeds raw datagrams to an agent's inbound handler and checks what each one changes. PeerMessage
 * writes Binding messages as a peer would, and the fixture passes them in with a chosen source and
 * local candidate. The effects show in four places: answers on the recording socket, bytes in the
 * packet buffer, the remote candidates in the state, and the captured log lines. Most tests check
 * what must stay unchanged as well as what must happen.
 */
#include "agent/agent_inbound.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_registration.hpp"
#include "agent/agent_selector.hpp"
#include "agent/agent_state.hpp"
#include "agent_test_support.hpp"
#include "stun/stun_attributes.hpp"
#include "stun/stun_integrity.hpp"

namespace zb::ice {
namespace {

using namespace std::chrono_literals;
using test::AgentHarness;
using test::DiagnosticCapture;

// The two passwords differ so that a test can tell which one a message was checked with: requests
// to this agent use the local one, success responses the remote one.
constexpr std::string_view kLocalPwd = "local-password-0123";
constexpr std::string_view kRemotePwd = "remote-password-0123";

using test::socket_address;

// A Binding message as the peer writes it; `password` empty leaves MESSAGE-INTEGRITY out.
struct PeerMessage {
  stun::MessageType type = stun::kBindingRequest;
  // The receiver's ufrag comes first, so this is what a peer RU writes to the agent LU. An empty
  // string leaves the attribute out.
  std::string username = "LU:RU";
  std::string_view password = kLocalPwd;
  // ICE-CONTROLLING, ICE-CONTROLLED (with a tie-breaker) or USE-CANDIDATE, in order.
  std::vector<std::uint16_t> flags{};
  // Goes into the first byte of the transaction id, the rest being zero. Messages that should
  // count as separate transactions need different values.
  std::uint8_t id = 1;
  // Flags put after MESSAGE-INTEGRITY, as anyone on the path could; after FINGERPRINT as well
  // when `after_fingerprint`.
  std::vector<std::uint16_t> appended{};
  bool after_fingerprint = false;

  // The order of the steps decides what is protected. MESSAGE-INTEGRITY covers what was added
  // before it, so flags are covered and appended is not. FINGERPRINT is computed after that and
  // still matches flags appended before it.
  std::vector<std::uint8_t> bytes() const {
    stun::Message message{type, {}, {}};
    message.transaction_id[0] = id;
    if (!username.empty()) stun::add_text(message, stun::kAttrUsername, username);
    add_flags(message, flags);
    if (!password.empty()) {
      EXPECT_TRUE(stun::add_message_integrity(message, stun::short_term_key(password)));
    }
    if (!after_fingerprint) add_flags(message, appended);
    stun::add_fingerprint(message);
    if (after_fingerprint) add_flags(message, appended);
    return message.encode();
  }

  static void add_flags(stun::Message& message, const std::vector<std::uint16_t>& added) {
    for (const auto flag : added) {
      if (flag == stun::kAttrUseCandidate) {
        // USE-CANDIDATE is a bare flag with no value; the two role attributes carry a 64-bit
        // tie-breaker, for which any number will do here.
        message.add(flag, {});
      } else {
        stun::add_u64(message, flag, 42);
      }
    }
  }
};

class InboundTest : public ::testing::Test {
 protected:
  void SetUp() override { prepare(false); }

  // Builds a new state with known credentials, a started selector and one known remote. The tests
  // that need the other role store it in the state directly.
  void prepare(bool controlling) {
    IceAgentConfig config;
    config.is_controlling = controlling;
    state_ = harness_.make_state(config);
    state_->ufrag_pwd.value = {"LU", std::string(kLocalPwd), "RU", std::string(kRemotePwd)};
    harness_.finish(start_selector(*state_));
    harness_.finish(register_remote_candidate(*state_, remote_));
  }

  void receive(const std::vector<std::uint8_t>& bytes, const SocketAddr& source,
               const std::shared_ptr<Candidate>& local) {
    // The local candidate is passed in, so local_ need not be filed in the state. Its own address
    // stands for the address the packet arrived on.
    harness_.finish(
        handle_inbound_packet(*state_, local, local->socket_address(), source, bytes));
  }
  void receive(const std::vector<std::uint8_t>& bytes, const SocketAddr& source) {
    receive(bytes, source, local_);
  }

  std::vector<std::shared_ptr<Candidate>> remotes(NetworkType type) {
    return state_->remote_candidates.value[type];
  }
  // Counts two bytes of overhead for each packet as well as the data, so three bytes of data add
  // five.
  std::size_t queued() const { return state_->agent_conn->packet_buffer.queued_bytes(); }

  AgentHarness harness_;
  std::shared_ptr<test::RecordingConn> socket_ = std::make_shared<test::RecordingConn>();
  std::shared_ptr<Candidate> local_ = harness_.local_on(socket_, "10.0.0.1", 5000, 2130706431);
  std::shared_ptr<Candidate> remote_ = harness_.remote_host("10.0.0.2", 6000, 1694498815);
  const SocketAddr known_ = socket_address("10.0.0.2", 6000);
  // Never registered, so packets from here show what a source without a candidate may do.
  const SocketAddr unknown_ = socket_address("10.0.0.9", 7000);
  std::shared_ptr<IceAgentState> state_;
};

TEST_F(InboundTest, OnlyTwentyBytesWithTheCookieAreStun) {
  const DiagnosticCapture capture(LogLevel::Warn);
  // Apart from the cookie the header is nonsense: its length field claims 0xEEEE, or 61166, bytes
  // of attributes where none follow.
  std::vector<std::uint8_t> cookie(20, 0xEE);
  cookie[4] = 0x21, cookie[5] = 0x12, cookie[6] = 0xA4, cookie[7] = 0x42;

  // Cut to 19 bytes, the same data is too short for STUN and is queued as application data,
  // although the cookie is in it.
  receive({cookie.begin(), cookie.end() - 1}, known_);
  EXPECT_EQ(queued(), 19u + 2u);
  EXPECT_TRUE(capture.lines().empty());

  // The cookie with a header that does not decode: a warning, and never application data.
  receive(cookie, known_);
  EXPECT_EQ(queued(), 21u);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.lines()[0].starts_with(
      "[controlled]: Failed to handle decode ICE from 10.0.0.2:6000 to 10.0.0.1:5000: "))
      << capture.lines()[0];

  // A bare 20-byte Binding indication decodes and only refreshes the remote.
  harness_.run().advance(3s);
  const stun::Message indication{{stun::StunMethod::Binding, stun::StunClass::Indication}, {}, {}};
  receive(indication.encode(), known_);
  EXPECT_EQ(queued(), 21u);
  // The clock moved 3 s before the indication, so this time can only come from that packet.
  EXPECT_EQ(remote_->last_received(), harness_.clock().now());
  EXPECT_EQ(capture.lines().size(), 1u);
}

TEST_F(InboundTest, RequestsFailingTheCredentialChecksAreDroppedUnanswered) {
  struct Case {
    const char* name;
    PeerMessage message;
    std::string_view warning;
  };
  // Each row spoils one part of a message that is otherwise accepted. Only the username mismatch
  // is checked with its reason; the other rows fix the line up to the source address.
  const Case cases[] = {
      {"other username", {.username = "LU:XX"},
       "[controlled]: discard message from (10.0.0.2:6000), ErrMismatchUsername expected(LU:RU) "
       "actual(LU:XX)"},
      {"no username", {.username = ""}, "[controlled]: discard message from (10.0.0.2:6000), "},
      {"no integrity", {.password = ""}, "[controlled]: discard message from (10.0.0.2:6000), "},
      {"other password", {.password = kRemotePwd},
       "[controlled]: discard message from (10.0.0.2:6000), "},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    // A capture made inside the loop holds the lines of one row, so exactly one warning is
    // expected each time.
    const DiagnosticCapture capture(LogLevel::Warn);
    receive(one.message.bytes(), known_);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(capture.lines()[0].starts_with(one.warning)) << capture.lines()[0];
    EXPECT_TRUE(socket_->sent.empty());
    // A message that fails the checks is no sign of life from the remote, even though its source
    // address is known.
    EXPECT_EQ(remote_->last_received(), 0);
  }
}

TEST_F(InboundTest, AValidRequestIsAnsweredAndRefreshesItsRemote) {
  // Moves the clock so that the refreshed time is not the one the test began with.
  harness_.run().advance(2s);
  receive(PeerMessage{}.bytes(), known_);
  ASSERT_FALSE(socket_->sent.empty());
  // The answer has to be the first thing sent; the agent may send messages of its own after it.
  EXPECT_EQ(socket_->messages()[0].type, stun::kBindingSuccess);
  EXPECT_EQ(socket_->sent[0].destination, known_);
  EXPECT_EQ(remote_->last_received(), harness_.clock().now());
  EXPECT_EQ(remotes(NetworkType::Udp4).size(), 1u);
}

TEST_F(InboundTest, AValidRequestFromANewSourceTeachesOnePeerReflexiveCandidate) {
  auto socket6 = std::make_shared<test::RecordingConn>();
  const auto local6 = harness_.local_on(socket6, "fd00::1", 5000);
  // The fixture files no local candidates, so this one is put into the state by hand, under its
  // own family.
  state_->local_candidates.value[NetworkType::Udp6].push_back(local6);
  const auto source = socket_address("fd00::77", 7000);

  const DiagnosticCapture capture(LogLevel::Debug);
  receive(PeerMessage{}.bytes(), source, local6);
  // The second request carries another id and so is a new transaction. Its source is known by now,
  // so it is answered without a second candidate being made.
  receive(PeerMessage{.id = 2}.bytes(), source, local6);

  const auto learned = remotes(NetworkType::Udp6);
  ASSERT_EQ(learned.size(), 1u);
  EXPECT_EQ(learned[0]->candidate_type(), CandidateType::PeerReflexive);
  EXPECT_EQ(learned[0]->address(), "fd00::77");
  EXPECT_EQ(learned[0]->port(), 7000);
  EXPECT_EQ(learned[0]->component(), 1);
  // The usual priority formula with type preference 110, local preference 65535 and component 1:
  // 110 * 2^24 + 65535 * 2^8 + 255 = 1845493760 + 16776960 + 255 = 1862270975.
  EXPECT_EQ(learned[0]->priority(), 1862270975u);
  EXPECT_EQ(capture.lines_at(LogLevel::Debug).at(0),
            "[controlled]: adding a new peer-reflexive candidate: [fd00::77]:7000 ");
  // Both requests are answered, to the learned address.
  std::size_t answers = 0;
  const auto sent = socket6->messages();
  for (std::size_t k = 0; k < sent.size(); ++k) {
    EXPECT_EQ(socket6->sent[k].destination, source);
    // Only success responses are counted, because the agent may also send checks of its own to the
    // new address.
    if (sent[k].type == stun::kBindingSuccess) ++answers;
  }
  EXPECT_EQ(answers, 2u);
}

TEST_F(InboundTest, SuccessResponsesAreCheckedWithTheRemotePasswordAndNeverTeachACandidate) {
  const DiagnosticCapture capture(LogLevel::Warn);
  // Signed with the right password, so it is the unknown source alone that gets this response
  // discarded. A request from there would have taught a candidate.
  const PeerMessage response{.type = stun::kBindingSuccess, .username = "", .password = kRemotePwd};
  receive(response.bytes(), unknown_);
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"[controlled]: discard success message from "
                                                      "(10.0.0.9:7000), no such remote"});
  EXPECT_EQ(remotes(NetworkType::Udp4).size(), 1u);

  // The password that is right for requests is wrong for responses, so this one is dropped even
  // from the known remote and does not refresh it.
  const PeerMessage wrong{.type = stun::kBindingSuccess, .username = "", .password = kLocalPwd};
  receive(wrong.bytes(), known_);
  ASSERT_EQ(capture.lines().size(), 2u);
  EXPECT_TRUE(capture.lines()[1].starts_with("[controlled]: discard message from (10.0.0.2:6000), "));
  EXPECT_EQ(remote_->last_received(), 0);
}

TEST_F(InboundTest, RoleConflictsGetNoAnswerAndKeepTheRole) {
  struct Case {
    bool controlling;
    std::uint16_t attribute;
    std::string line;
  };
  const Case cases[] = {
      {false, stun::kAttrIceControlled, "[controlled]: inbound isControlled && a.isControlling == false"},
      {true, stun::kAttrIceControlling, "[controlling]: inbound isControlling && a.isControlling == true"},
      {true, stun::kAttrUseCandidate, "[controlling]: useCandidate && a.isControlling == true"},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.line);
    // The role is switched in the state itself, so one agent serves all rows.
    state_->is_controlling.store(one.controlling);
    const DiagnosticCapture capture(LogLevel::Debug);
    // The request is valid in every other way, with the right username and password, so only the
    // conflicting attribute can stop it.
    receive(PeerMessage{.flags = {one.attribute}}.bytes(), known_);
    // At this level the capture would also show a line from further handling; the conflict line
    // stands alone.
    EXPECT_EQ(capture.lines(), std::vector<std::string>{one.line});
    EXPECT_EQ(state_->is_controlling.load(), one.controlling);
    EXPECT_TRUE(socket_->sent.empty());
  }
}

// What follows MESSAGE-INTEGRITY is not the peer's word: a genuine check carrying a flag there
// is answered as if the flag were absent. The rows with the flag before it show the flag
// counts where it is covered.
TEST_F(InboundTest, FlagsAfterTheIntegrityNeitherNominateNorChangeTheRole) {
  struct Case {
    const char* name;
    bool controlling;
    PeerMessage message;
    bool answered;
    bool nominates;
  };
  const std::vector<std::uint16_t> use = {stun::kAttrUseCandidate};
  const std::vector<std::uint16_t> controlled = {stun::kAttrIceControlled};
  const std::vector<std::uint16_t> controlling = {stun::kAttrIceControlling};
  // The rows pair each flag with its position. USE-CANDIDATE nominates only when covered, and a
  // role attribute stops the answer only when covered. In the last two rows the agent is
  // controlling, and the flags that would be conflicts there are ignored.
  const Case cases[] = {
      {"use-candidate covered", false, {.flags = use}, true, true},
      {"use-candidate appended", false, {.appended = use}, true, false},
      {"use-candidate after fingerprint", false, {.appended = use, .after_fingerprint = true},
       true, false},
      {"ice-controlled covered", false, {.flags = controlled}, false, false},
      {"ice-controlled appended", false, {.appended = controlled}, true, false},
      {"ice-controlling appended", true, {.appended = controlling}, true, false},
      {"use-candidate appended to the controlling", true, {.appended = use}, true, false},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    state_->is_controlling.store(one.controlling);
    // Without this the answer to an earlier row would still be first in the record and could pass
    // for this row's.
    socket_->sent.clear();
    auto message = one.message;
    // The position in the table gives each request an id of its own: 1 for the first row, 7 for
    // the last.
    message.id = static_cast<std::uint8_t>(&one - cases + 1);
    receive(message.bytes(), known_);
    EXPECT_EQ(state_->is_controlling.load(), one.controlling);
    EXPECT_EQ(!socket_->sent.empty() && socket_->messages()[0].type == stun::kBindingSuccess,
              one.answered);
    const auto pair = harness_.finish(find_pair(*state_, *local_, *remote_));
    // The flag is read and cleared in one step. The pair lives on from row to row, so the
    // nomination of the first row would otherwise show up in the second.
    EXPECT_EQ(pair && pair->nominate_on_binding_success.exchange(false), one.nominates);
  }
}

TEST_F(InboundTest, ErrorResponsesAndOtherMethodsGiveOnlyTheTraceLine) {
  // Both messages are signed with the local password and come from the known remote, so it is
  // their class or method that keeps them from being handled.
  const PeerMessage error{.type = {stun::StunMethod::Binding, stun::StunClass::ErrorResponse}};
  const PeerMessage allocate{.type = {stun::StunMethod::Allocate, stun::StunClass::Request}};
  for (const auto& message : {error, allocate}) {
    const DiagnosticCapture capture(LogLevel::Trace);
    receive(message.bytes(), known_);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(capture.lines()[0].starts_with(
        "[controlled]: unhandled STUN from 10.0.0.2:6000 to udp4 host 10.0.0.1:5000 class("))
        << capture.lines()[0];
    EXPECT_TRUE(socket_->sent.empty());
    EXPECT_EQ(remote_->last_received(), 0);
  }
}

TEST_F(InboundTest, ApplicationDataComesOnlyFromKnownRemotesAndStopsAtAFullBuffer) {
  const DiagnosticCapture capture(LogLevel::Warn);
  harness_.run().advance(1s);
  receive({1, 2, 3}, known_);
  // Three bytes of data and two of overhead.
  EXPECT_EQ(queued(), 5u);
  EXPECT_EQ(remote_->last_received(), harness_.clock().now());

  // The source decides here: data from an address without a remote candidate is dropped with a
  // warning and never reaches the reader.
  receive({4, 5, 6}, unknown_);
  EXPECT_EQ(queued(), 5u);
  EXPECT_EQ(capture.lines(), std::vector<std::string>{
                                 "[controlled]: Discarded message, not a valid remote candidate"});

  // Fill the buffer to one byte below its limit: the next packet does not fit.
  auto& buffer = state_->agent_conn->packet_buffer;
  // Each write takes 60'002 bytes with its overhead. The loop stops when another of that size no
  // longer fits, which keeps every packet at a size the buffer accepts.
  while (buffer.queued_bytes() + 60'002 <= IceAgentConn::kPacketBufferBytes) {
    ASSERT_TRUE(buffer.write(std::vector<std::uint8_t>(60'000)));
  }
  // Of the 3 bytes taken off, 2 are the overhead of this last packet and 1 is the byte left free.
  // The packet of two bytes that follows needs 4 and cannot fit.
  const auto room = IceAgentConn::kPacketBufferBytes - buffer.queued_bytes() - 3;
  ASSERT_TRUE(buffer.write(std::vector<std::uint8_t>(room)));
  receive({7, 8}, known_);
  EXPECT_EQ(capture.lines().back(), "[controlled]: failed to write packet: buffer: full");
}

TEST_F(InboundTest, AnIndicationFromAnUnknownAddressDoesNothing) {
  const DiagnosticCapture capture(LogLevel::Trace);
  const stun::Message indication{{stun::StunMethod::Binding, stun::StunClass::Indication}, {}, {}};
  // Even at the Trace level nothing is logged. Unlike a valid request, an indication teaches no
  // candidate, and being STUN it is not queued as data either.
  receive(indication.encode(), unknown_);
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(remotes(NetworkType::Udp4).size(), 1u);
  EXPECT_EQ(queued(), 0u);
}

}  // namespace
}  // namespace zb::ice
