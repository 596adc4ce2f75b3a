/*
 * Exercises what a candidate does with its connection: sending, recording the time of a send, and
 * closing. Fake connections and a fake relay client write to one shared event list, which makes
 * the order of closing across different objects visible. Coroutines are driven to their end by
 * run_, whose clock also serves the candidates, so recorded times can be compared exactly. Closing
 * depends on a sender in the candidate's close signal slot, so tests that expect a successful
 * close must call start first. The last test sends a real datagram across the virtual network.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "candidate/candidate.hpp"
#include "candidate_test_support.hpp"
#include "net/vnet.hpp"
#include "net_test_support.hpp"

namespace zb::ice {
namespace {

namespace asio = boost::asio;
using test::value_of;

// A packet connection that records what is done to it; sends fail when told to.
class EventRecordingConn final : public net::PacketConn {
 public:
  // The list is shared with the test and, for relays, with the client, so entries from both land
  // in one sequence.
  explicit EventRecordingConn(std::shared_ptr<std::vector<std::string>> events)
      : events_(std::move(events)) {}

  bool fail_sends = false;
  bool fail_close = false;
  std::vector<SocketAddr> destinations;

  asio::awaitable<net::NetResult<void>> connect(SocketAddr) override {
    co_return net::NetResult<void>{};
  }
  // Candidates send with send_to alone in these tests; the receiving calls and the connected send
  // fail so that any use of them shows.
  asio::awaitable<net::NetResult<std::size_t>> recv(std::span<std::uint8_t>) override {
    co_return net::io_failure(net::IoKind::Other, "not used");
  }
  asio::awaitable<net::NetResult<net::Received>> recv_from(std::span<std::uint8_t>) override {
    co_return net::io_failure(net::IoKind::Other, "not used");
  }
  asio::awaitable<net::NetResult<std::size_t>> send(std::span<const std::uint8_t>) override {
    co_return net::io_failure(net::IoKind::Other, "not used");
  }
  asio::awaitable<net::NetResult<std::size_t>> send_to(std::span<const std::uint8_t> bytes,
                                                       SocketAddr destination) override {
    // Returns before the destination is noted, so destinations lists successful sends only.
    if (fail_sends) co_return net::io_failure(net::IoKind::NotConnected, "the socket is closed");
    destinations.push_back(destination);
    co_return bytes.size();
  }
  net::NetResult<SocketAddr> local_addr() const override { return SocketAddr{}; }
  std::optional<SocketAddr> remote_addr() const override { return std::nullopt; }
  asio::awaitable<net::NetResult<void>> close() override {
    // Noted before the failure is decided, so a close that fails still counts as attempted.
    events_->push_back("conn closed");
    if (fail_close) co_return net::io_failure(net::IoKind::Other, "close failed");
    co_return net::NetResult<void>{};
  }

 private:
  std::shared_ptr<std::vector<std::string>> events_;
};

// Stands in for the relay's client; its close always succeeds and leaves one entry in the shared
// list.
class RecordingRelayClient final : public RelayClient {
 public:
  explicit RecordingRelayClient(std::shared_ptr<std::vector<std::string>> events)
      : events_(std::move(events)) {}
  asio::awaitable<Status> close() override {
    events_->push_back("client closed");
    co_return Status{};
  }

 private:
  std::shared_ptr<std::vector<std::string>> events_;
};

class CandidateTransportTest : public ::testing::Test, protected test::CandidateFixture {
 protected:
  // The fixture's context points at its own clock. It is redirected to the clock that run_
  // advances, otherwise last_sent would not match run_.clock().now().
  CandidateTransportTest() { context.clock = &run_.clock(); }

  std::shared_ptr<Candidate> host_with(std::shared_ptr<net::PacketConn> conn) {
    auto base = params("udp", "192.0.2.1", 5000);
    base.conn = std::move(conn);
    return value_of(new_host_candidate({std::move(base)}, context));
  }
  // Has no connection, like a candidate learned from the peer; just its address is used as a
  // destination.
  std::shared_ptr<Candidate> remote() {
    return value_of(new_host_candidate({params("udp", "192.0.2.9", 6000)}, context));
  }
  IceResult<std::size_t> send(Candidate& from, const Candidate& to) {
    // The coroutine sees the bytes through a span, so they must live until run returns, which they
    // do here.
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    return run_.run(from.send_to_candidate(bytes, to));
  }
  // What add_local_candidate does when it starts a candidate: a new close signal whose sender
  // sits in the candidate's slot.
  CloseSubscriber start(Candidate& candidate) {
    CloseBroadcast broadcast;
    // The slot and the sender are passed as parameters because those are stored in the coroutine's
    // frame, while lambda captures are not.
    run_.run([](std::shared_ptr<CloseSignalSlot> slot,
                CloseBroadcast::Sender sender) -> asio::awaitable<bool> {
      // The slot may only be changed with its lock held; the guard releases it when the coroutine
      // ends.
      const auto guard = co_await slot->lock.acquire();
      slot->sender.emplace(std::move(sender));
      co_return true;
    }(candidate.close_signal(), std::move(broadcast.sender)));
    return broadcast.subscriber;
  }

  test::DrivenRunTime run_;
  std::shared_ptr<std::vector<std::string>> events_ = std::make_shared<std::vector<std::string>>();
};

TEST_F(CandidateTransportTest, SendWithoutConnectionWritesNothingButCountsAsSent) {
  const auto local = value_of(new_host_candidate({params("udp", "192.0.2.1", 5000)}, context));
  // No connection is not an error: the send succeeds with 0 bytes and last_sent still moves to the
  // current time.
  EXPECT_EQ(send(*local, *remote()), 0u);
  EXPECT_EQ(local->last_sent(), run_.clock().now());
}

TEST_F(CandidateTransportTest, SendGoesToTheDestinationsResolvedAddress) {
  const auto conn = std::make_shared<EventRecordingConn>(events_);
  const auto local = host_with(conn);
  const auto to = remote();
  const std::vector<std::uint8_t> bytes{1, 2, 3, 4};
  EXPECT_EQ(run_.run(write_over_pair(*local, *to, bytes)), 4u);
  // Exactly one datagram, addressed to what the destination's socket_address() gives at the time
  // of the send.
  EXPECT_EQ(conn->destinations, std::vector{to->socket_address()});
  EXPECT_EQ(local->last_sent(), run_.clock().now());
}

TEST_F(CandidateTransportTest, FailedSendIsUtilAndKeepsLastSent) {
  const auto conn = std::make_shared<EventRecordingConn>(events_);
  const auto local = host_with(conn);
  ASSERT_TRUE(send(*local, *remote()));
  const std::int64_t first = local->last_sent();
  // Time moves on between the two sends, so a failed send that wrongly updated last_sent would be
  // noticed.
  run_.advance(std::chrono::seconds(1));
  conn->fail_sends = true;
  const auto failed = send(*local, *remote());
  ASSERT_FALSE(failed);
  // The connection's error is wrapped as Util with its text unchanged, and write_over_pair passes
  // on the same text.
  EXPECT_EQ(failed.error().variant(), IceErrorCode::Util);
  EXPECT_EQ(failed.error().message(), "the socket is closed");
  EXPECT_EQ(local->last_sent(), first);
  EXPECT_EQ(
      run_.run(write_over_pair(*local, *remote(), std::vector<std::uint8_t>{1})).error().message(),
      "the socket is closed");
}

TEST_F(CandidateTransportTest, CloseEndsTheStartedCandidateOnce) {
  const auto local = host_with(std::make_shared<EventRecordingConn>(events_));
  const CloseSubscriber subscriber = start(*local);
  bool ended = false;
  run_.spawn([&]() -> asio::awaitable<void> {
    co_await subscriber.closed();
    ended = true;
  });
  // Lets the waiting coroutine reach closed() first, so the check below shows that it really waits
  // and does not merely lag behind.
  run_.settle();
  EXPECT_FALSE(ended);

  EXPECT_TRUE(run_.run(local->close()));
  run_.settle();
  EXPECT_TRUE(ended);
  // The first close takes the sender out of the slot. That releases the subscriber and is also why
  // the second close finds nothing and returns ErrClosed.
  EXPECT_FALSE(local->close_signal()->sender.has_value());

  const auto second = run_.run(local->close());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().variant(), IceErrorCode::ErrClosed);
  // The connection is closed both times.
  EXPECT_EQ(*events_, (std::vector<std::string>{"conn closed", "conn closed"}));
}

TEST_F(CandidateTransportTest, RemoteCandidateCloseReportsClosed) {
  // Without start the slot holds no sender, which is the state a second close finds too.
  const auto result = run_.run(remote()->close());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "the agent is closed");
}

TEST_F(CandidateTransportTest, RelayClosesItsConnectionBeforeItsClient) {
  const auto conn = std::make_shared<EventRecordingConn>(events_);
  // A connection that fails to close must neither keep the client from being closed nor turn the
  // relay's result into an error.
  conn->fail_close = true;
  auto base = params("udp", "198.51.100.9", 3478);
  base.conn = conn;
  const auto relay = value_of(new_relay_candidate(
      {std::move(base), "192.0.2.4", 50000, std::make_shared<RecordingRelayClient>(events_)},
      context));
  // Fills the slot so that close can succeed; the subscriber is not needed and is dropped.
  start(*relay);
  EXPECT_TRUE(run_.run(relay->close()));
  EXPECT_EQ(*events_, (std::vector<std::string>{"conn closed", "client closed"}));
}

TEST_F(CandidateTransportTest, SendsOverTheVirtualNetwork) {
  SeededRandom network_random(3);
  const auto network = net::VirtualNetwork::create(run_.clock(), network_random);
  const auto a = network->add_host({{"eth0", {{boost::asio::ip::make_address("10.0.0.1"), 24}}}});
  const auto b = network->add_host({{"eth0", {{boost::asio::ip::make_address("10.0.0.2"), 24}}}});
  auto a_conn = run_.run(a->bind_udp({boost::asio::ip::make_address("10.0.0.1"), 4000})).value();
  // Bound before the send, so that the datagram finds a socket waiting for it.
  auto b_conn = run_.run(b->bind_udp({boost::asio::ip::make_address("10.0.0.2"), 4001})).value();

  auto local_params = params("udp", "10.0.0.1", 4000);
  local_params.conn = a_conn;
  const auto local = value_of(new_host_candidate({std::move(local_params)}, context));
  // The peer has no connection of its own; the datagram is read from b_conn directly.
  const auto peer = value_of(new_host_candidate({params("udp", "10.0.0.2", 4001)}, context));
  const std::vector<std::uint8_t> bytes{'p', 'i', 'n', 'g'};
  EXPECT_EQ(run_.run(local->send_to_candidate(bytes, *peer)), 4u);

  // Larger than the datagram, so the size of 4 comes from what was sent and not from the buffer's
  // end.
  std::vector<std::uint8_t> buffer(16);
  const auto received = run_.run(b_conn->recv_from(buffer));
  ASSERT_TRUE(received);
  EXPECT_EQ(received->size, 4u);
  // The sender's address is the one a_conn is bound to, which matches the local candidate.
  EXPECT_EQ(received->from, (SocketAddr{boost::asio::ip::make_address("10.0.0.1"), 4000}));
}

}  // namespace
}  // namespace zb::ice
