/*
 * Drives the connection object that an agent hands to its user, without running a whole agent. The
 * fixture files candidate pairs in the checklist by hand and sets their states, so a test decides
 * which pair a send may use. Outgoing bytes are read back from a recording socket, and incoming
 * ones are written straight into the packet buffer that recv drains. Closing is split in the same
 * way: the tests close the buffer and set the done flag themselves.
 */
#include "agent/agent_conn.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <numeric>
#include <vector>

#include "agent/agent_state.hpp"
#include "agent_test_support.hpp"

namespace zb::ice {
namespace {

using test::AgentHarness;

// Consecutive values from first let a test tell from the content which packet, and which part of
// it, was read.
std::vector<std::uint8_t> counting_bytes(std::size_t size, std::uint8_t first = 0) {
  std::vector<std::uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

// Twenty bytes with the STUN magic cookie at bytes 4 to 7 and nothing else of a header.
std::vector<std::uint8_t> cookie_bytes() {
  // Byte 0 becomes 0x40, whose top two bits are 01 where a STUN header has 00. A refusal of these
  // bytes therefore rests on their length and the cookie, not on a valid header.
  auto bytes = counting_bytes(20, 0x40);
  bytes[4] = 0x21;
  bytes[5] = 0x12;
  bytes[6] = 0xA4;
  bytes[7] = 0x42;
  return bytes;
}

class AgentConnTest : public ::testing::Test {
 protected:
  std::shared_ptr<CandidatePair> add(const std::shared_ptr<Candidate>& remote,
                                     CandidatePairState pair_state) {
    harness_.finish(add_pair(*state_, local_, remote));
    // The pair just added is taken from the end of the checklist, so the checklist must keep the
    // order in which pairs were added.
    auto pair = conn().checklist.value.back();
    pair->state.store(pair_state);
    return pair;
  }
  std::shared_ptr<CandidatePair> select(const std::shared_ptr<Candidate>& remote) {
    // Adds a further pair even when one for this remote is already in the checklist, then makes it
    // the selected one.
    auto pair = add(remote, CandidatePairState::Succeeded);
    conn().selected_pair.store(pair);
    return pair;
  }

  net::NetResult<std::size_t> send(const std::vector<std::uint8_t>& bytes) {
    return harness_.finish(conn().send(bytes));
  }
  void queue(const std::vector<std::uint8_t>& packet) {
    // ASSERT_TRUE returns only from this helper, so after a failed write the calling test still
    // runs on, marked as failed.
    ASSERT_TRUE(conn().packet_buffer.write(packet));
  }

  IceAgentConn& conn() { return *state_->agent_conn; }

  AgentHarness harness_;
  std::shared_ptr<IceAgentState> state_ = harness_.make_state();
  std::shared_ptr<test::RecordingConn> socket_ = std::make_shared<test::RecordingConn>();
  std::shared_ptr<Candidate> local_ = harness_.local_on(socket_, "10.0.0.1", 5000, 100);
  // Both remotes have priority 50 and share one local candidate, so their pairs tie and only the
  // checklist order can separate them.
  std::shared_ptr<Candidate> remote_a_ = harness_.remote_host("10.0.0.2", 6000, 50);
  std::shared_ptr<Candidate> remote_b_ = harness_.remote_host("10.0.0.3", 6000, 50);
};

TEST_F(AgentConnTest, BytesThatLookLikeStunAreRefusedAndOneByteLessIsSent) {
  select(remote_a_);
  const auto stun_like = cookie_bytes();
  const auto refused = send(stun_like);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().cause(), "ErrIceWriteStunMessage");
  EXPECT_FALSE(refused.error().is_io());

  // One byte less leaves 19 bytes with the cookie still in place, too short for a STUN header, so
  // they count as application data.
  const std::vector<std::uint8_t> cut(stun_like.begin(), stun_like.end() - 1);
  EXPECT_EQ(send(cut), 19u);
  ASSERT_EQ(socket_->sent.size(), 1u);
  EXPECT_EQ(socket_->sent[0].bytes, cut);
  EXPECT_EQ(socket_->sent[0].destination, remote_a_->socket_address());
}

TEST_F(AgentConnTest, SendPrefersTheSelectedPairThenTheFirstBestPairThatHasNotFailed) {
  const std::vector<std::uint8_t> packet{1, 2, 3};
  add(remote_a_, CandidatePairState::Failed);
  add(remote_b_, CandidatePairState::Failed);
  // With only failed pairs the send is not an error: it reports 0 bytes and the socket sees
  // nothing.
  EXPECT_EQ(send(packet), 0u);
  EXPECT_TRUE(socket_->sent.empty());

  // Two pairs of equal priority that have not failed: the earlier one carries the packet.
  add(remote_b_, CandidatePairState::Waiting);
  // The checklist now holds a failed, b failed, b waiting and a in progress. The third entry is
  // the first that has not failed, so the packet goes to b although a's pair is further along.
  add(remote_a_, CandidatePairState::InProgress);
  EXPECT_EQ(send(packet), 3u);
  ASSERT_EQ(socket_->sent.size(), 1u);
  EXPECT_EQ(socket_->sent[0].destination, remote_b_->socket_address());

  // This pair comes last in the checklist and ties with the others, so without being selected it
  // would lose to b's waiting pair.
  select(remote_a_);
  EXPECT_EQ(send(packet), 3u);
  EXPECT_EQ(socket_->sent.back().destination, remote_a_->socket_address());
}

TEST_F(AgentConnTest, AFailedWriteIsAnOtherIoErrorWithTheAgentsMessage) {
  select(remote_a_);
  socket_->failing = true;
  const auto failed = send({1, 2, 3});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is_io());
  EXPECT_EQ(failed.error().io_kind(), net::IoKind::Other);
  EXPECT_NE(failed.error().cause().find("no route"), std::string::npos) << failed.error().cause();
}

TEST_F(AgentConnTest, AnOverLongPacketFillsTheBufferFailsShortAndIsConsumed) {
  queue(counting_bytes(100));
  queue(counting_bytes(10, 200));
  std::vector<std::uint8_t> buffer(60);
  const auto short_read = harness_.finish(conn().recv(buffer));
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().cause(), "buffer: short");
  // The error does not leave the buffer untouched: the first 60 of the 100 bytes have been copied.
  EXPECT_EQ(buffer, counting_bytes(60));

  const auto next = harness_.finish(conn().recv(buffer));
  // The remaining 40 bytes are gone; the next read starts at the second packet, whose values begin
  // at 200.
  ASSERT_EQ(next, 10u);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 10), counting_bytes(10, 200));
}

TEST_F(AgentConnTest, TheAgentsCloseEndsAWaitingRecvThenEveryCallFailsClosed) {
  std::vector<std::uint8_t> buffer(64);
  // The suspended read keeps a view of buffer, so the vector has to outlive it.
  auto waiting = harness_.start(conn().recv(buffer));
  EXPECT_FALSE(waiting.done());
  // Closing the buffer wakes the reader with the buffer's own error. The done flag is still unset
  // here; once set, it makes later calls fail with the connection's error.
  conn().packet_buffer.close();
  harness_.run().settle();
  ASSERT_TRUE(waiting.done());
  ASSERT_FALSE(waiting.value());
  EXPECT_EQ(waiting.value().error().cause(), "buffer: closed");

  conn().done.store(true);
  // A usable selected pair shows that the send fails because of the flag and not for want of a
  // path.
  select(remote_a_);
  const auto recv = harness_.finish(conn().recv(buffer));
  const auto sent = send({1});
  ASSERT_FALSE(recv);
  ASSERT_FALSE(sent);
  EXPECT_EQ(recv.error().cause(), "Conn is closed");
  EXPECT_EQ(sent.error().cause(), "Conn is closed");
  EXPECT_TRUE(socket_->sent.empty());
}

// Closing the connection object reports success but leaves the agent's path in place: the send
// that follows still reaches the socket.
TEST_F(AgentConnTest, ItsOwnCloseChangesNothing) {
  select(remote_a_);
  EXPECT_TRUE(harness_.finish(conn().close()));
  EXPECT_EQ(send({1, 2}), 2u);
  EXPECT_EQ(socket_->sent.size(), 1u);
}

TEST_F(AgentConnTest, WithoutASelectedPairTheAddressesAreMissingAndRecvFromReadsNothing) {
  queue({9, 9, 9});
  std::vector<std::uint8_t> buffer(16);
  const auto from = harness_.finish(conn().recv_from(buffer));
  ASSERT_FALSE(from);
  EXPECT_EQ(from.error().cause(), "Not applicable");
  // The three-byte packet still takes up five bytes, two of them overhead for each packet. The
  // refused recv_from left it queued, and the call after the selection reads it.
  EXPECT_EQ(conn().packet_buffer.queued_bytes(), 5u);

  const auto local = conn().local_addr();
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().io_kind(), net::IoKind::AddrNotAvailable);
  EXPECT_EQ(local.error().cause(), "Addr Not Available");
  EXPECT_EQ(conn().remote_addr(), std::nullopt);
  EXPECT_EQ(conn().load_selected_pair(), nullptr);

  const auto pair = select(remote_a_);
  EXPECT_EQ(conn().load_selected_pair(), pair);
  EXPECT_EQ(conn().local_addr(), local_->socket_address());
  EXPECT_EQ(conn().remote_addr(), remote_a_->socket_address());
  const auto received = harness_.finish(conn().recv_from(buffer));
  ASSERT_TRUE(received);
  EXPECT_EQ(received->size, 3u);
  // The reported sender is the remote address of the selected pair; the queued packet was written
  // without any address.
  EXPECT_EQ(received->from, remote_a_->socket_address());
}

// The peer is settled by the selected pair, so a caller cannot name another one, even with a pair
// selected and the connection open.
TEST_F(AgentConnTest, ConnectAndSendToAreNotApplicable) {
  select(remote_a_);
  const auto connected = harness_.finish(conn().connect(remote_b_->socket_address()));
  const auto sent = harness_.finish(conn().send_to(std::vector<std::uint8_t>{1},
                                                   remote_b_->socket_address()));
  ASSERT_FALSE(connected);
  ASSERT_FALSE(sent);
  EXPECT_EQ(connected.error().cause(), "Not applicable");
  EXPECT_EQ(sent.error().cause(), "Not applicable");
  EXPECT_TRUE(socket_->sent.empty());
}

}  // namespace
}  // namespace zb::ice
