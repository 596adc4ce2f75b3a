/*
 * Drives a TurnClient against a TURN server double on a virtual network, where time passes only
 * when a test moves the clock. A test configures the double, creates a listening client and starts
 * an allocation, whose outcome lands in a fixture member once the coroutine ends; it then sends
 * through the relayed connection, advances the time and inspects the requests the double recorded,
 * with their times and bytes. The double, the connection and the allocation outcome are shared by
 * the cases of a looping test, so each loop resets what an earlier case left behind.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/vnet.hpp"
#include "net_test_support.hpp"
#include "turn/relay_conn.hpp"
#include "turn/turn_client.hpp"
#include "turn_server_double.hpp"
#include "turn_tcp/turn_tcp_conn.hpp"

namespace zb::ice {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using stun::StunMethod;
using Bytes = std::vector<std::uint8_t>;

net::Interface interface_of(const char* ip) {
  return {"eth0", {{asio::ip::make_address(ip), 24}}};
}

// A client host and a server host on one virtual network, on the virtual clock.
class TurnClientTest : public ::testing::Test {
 protected:
  TurnClientTest() {
    network_ = net::VirtualNetwork::create(runtime_.clock(), random_);
    client_host_ = network_->add_host({interface_of("10.0.0.2")});
    server_host_ = network_->add_host({interface_of("10.0.0.1")});
    auto server_conn = runtime_.run(server_host_->bind_udp({asio::ip::make_address("10.0.0.1"), 3478}));
    server_.emplace(*server_conn, runtime_.clock());
    // Spawned, so that the double keeps answering in the background while the tests run coroutines
    // of their own. Client port 0 in the next line leaves the choice of port to the network.
    runtime_.spawn(server_->serve());
    conn_ = *runtime_.run(client_host_->bind_udp({asio::ip::make_address("10.0.0.2"), 0}));
  }

  // Reads conn_ at the time of the call, so use_tcp() has to come first for a client on a stream.
  // The clock and the random source are passed as pointers into the fixture, which must outlive
  // the client's tasks.
  TurnClientSettings settings(std::string password = "secret-password") {
    TurnClientSettings s;
    s.turn_server = "10.0.0.1:3478";
    s.username = "alice";
    s.password = std::move(password);
    s.conn = conn_;
    s.network = client_host_;
    s.clock = &runtime_.clock();
    s.random = &random_;
    return s;
  }

  std::shared_ptr<TurnClient> listening_client(std::string password = "secret-password") {
    auto client = runtime_.run(TurnClient::create(settings(std::move(password))));
    EXPECT_TRUE(client) << client.error().cause();
    EXPECT_TRUE(runtime_.run((*client)->listen()));
    return *client;
  }

  // Starts an allocation; it ends as the clock is moved on.
  void start_allocate(const std::shared_ptr<TurnClient>& client) {
    // The client is captured by value, so the spawned task keeps it alive even if the test lets go
    // of its own pointer.
    runtime_.spawn([this, client]() -> asio::awaitable<void> {
      allocation_.emplace(co_await client->allocate());
    });
    // Runs what can finish without time passing. With an answering server the outcome is there on
    // return; with a silent one allocation_ stays empty until the clock has passed the retries.
    runtime_.settle();
  }

  // Moves in small steps so that a timer set by an earlier timer still fires near its due time.
  // The total is rounded up to whole steps: 250 ms in steps of 100 ms moves the clock by 300 ms.
  void advance_by(std::chrono::milliseconds total, std::chrono::milliseconds step = 100ms) {
    for (auto passed = 0ms; passed < total; passed += step) runtime_.advance(step);
  }

  // Puts a second server double behind a TCP listener and the client's connection on a stream
  // to it.
  void use_tcp() {
    auto listener = server_host_->listen_tcp({asio::ip::make_address("10.0.0.1"), 3478});
    ASSERT_TRUE(listener);
    std::optional<net::NetResult<std::shared_ptr<TurnTcpConn>>> opened;
    // Opening and accepting wait for each other, so one is spawned while the other is run. The
    // task writes to a local variable by reference and must therefore have ended when this
    // function returns, which settle() and the assertion below see to.
    runtime_.spawn([&]() -> asio::awaitable<void> {
      opened.emplace(co_await TurnTcpConn::open(*client_host_, "10.0.0.1:3478", runtime_.clock(),
                                                random_));
    });
    auto accepted = runtime_.run((*listener)->accept());
    runtime_.settle();
    ASSERT_TRUE(accepted && opened && *opened);
    tcp_server_.emplace(*TurnTcpConn::prepare(*accepted, runtime_.clock(), random_),
                        runtime_.clock());
    runtime_.spawn(tcp_server_->serve());
    // Replaces the datagram connection from the constructor. Only clients created after this use
    // the stream.
    conn_ = **opened;
  }

  // Members are destroyed in reverse order, so the runtime with its clock goes last and the random
  // source outlives the network, the hosts and the servers built on it.
  test::DrivenRunTime runtime_;
  SeededRandom random_{5};
  std::shared_ptr<net::VirtualNetwork> network_;
  std::shared_ptr<net::VirtualHost> client_host_;
  std::shared_ptr<net::VirtualHost> server_host_;
  std::optional<test::TurnServerDouble> server_;
  std::optional<test::TurnServerDouble> tcp_server_;
  std::shared_ptr<net::PacketConn> conn_;
  // Two layers: the optional is empty while allocate() still runs, and the result inside says
  // whether it succeeded. That is why the tests check both before they take the relayed
  // connection.
  std::optional<Result<std::shared_ptr<net::PacketConn>>> allocation_;
};

TEST_F(TurnClientTest, AllocatesAfterTheChallengeAndKeepsEverythingRefreshed) {
  server_->lifetime = 120;
  auto client = listening_client();
  start_allocate(client);
  ASSERT_TRUE(allocation_ && *allocation_) << allocation_->error().cause();
  const auto relay = **allocation_;
  EXPECT_EQ(relay->local_addr().value(), server_->relayed);
  // The first request goes out unsigned because the client does not know the realm and nonce yet;
  // the server's challenge supplies them, and the second request is signed.
  const auto allocates = server_->requests(StunMethod::Allocate);
  ASSERT_EQ(allocates.size(), 2u);
  EXPECT_FALSE(allocates[0].signed_);
  EXPECT_TRUE(allocates[1].signed_);

  // The first datagram to a peer installs the permission and goes as a Send indication; the
  // channel bound meanwhile carries the next one.
  const SocketAddr peer{asio::ip::make_address("10.0.0.9"), 7000};
  const std::int64_t start = runtime_.clock().now();
  ASSERT_EQ(runtime_.run(relay->send_to(Bytes{1, 2, 3}, peer)).value(), 3u);
  runtime_.settle();
  EXPECT_EQ(server_->requests(StunMethod::CreatePermission).size(), 1u);
  ASSERT_EQ(server_->requests(StunMethod::ChannelBind).size(), 1u);
  ASSERT_EQ(runtime_.run(relay->send_to(Bytes{4, 5, 6}, peer)).value(), 3u);
  runtime_.settle();
  const stun::MessageType send_indication{StunMethod::Send, stun::StunClass::Indication};
  EXPECT_EQ(std::ranges::count(server_->seen, send_indication, &test::TurnServerDouble::Seen::type),
            1);
  ASSERT_EQ(server_->channel_data.size(), 1u);
  // Channel data is framed by four bytes, here channel 0x4000 and length 3, followed by the
  // payload.
  EXPECT_EQ(server_->channel_data[0], (Bytes{0x40, 0x00, 0x00, 0x03, 4, 5, 6}));

  // Lifetime 120 s: refreshed half-way; the permission of a peer in use before 5 minutes, its
  // channel before 10.
  advance_by(59s, 1s);
  // At 59 s nothing may be sent yet, and at 61 s exactly one refresh must have been. The moment is
  // not a fixed fraction of the lifetime: the test with 600 s expects its first refresh at 540 s.
  EXPECT_TRUE(server_->requests(StunMethod::Refresh).empty());
  advance_by(2s, 1s);
  EXPECT_EQ(server_->requests(StunMethod::Refresh).size(), 1u);
  // The send in each minute keeps the peer in use; without it the permission and the channel would
  // be left to run out.
  for (int minute = 0; minute < 10; ++minute) {
    ASSERT_TRUE(runtime_.run(relay->send_to(Bytes{7}, peer)));
    advance_by(1min, 10s);
  }
  const auto permissions = server_->requests(StunMethod::CreatePermission);
  const auto binds = server_->requests(StunMethod::ChannelBind);
  ASSERT_GE(permissions.size(), 2u);
  ASSERT_GE(binds.size(), 2u);
  // Times are in nanoseconds and the division cuts to whole seconds. A permission lasts 300 s, so
  // a limit of 250 s leaves room for lost tries before it runs out.
  EXPECT_LE((permissions[1].at - start) / 1'000'000'000, 4 * 60 + 10);
  EXPECT_LT((binds[1].at - start) / 1'000'000'000, 10 * 60);
  EXPECT_GE(server_->requests(StunMethod::Refresh).size(), 10u);

  // Close releases the allocation with LIFETIME 0.
  std::optional<Status> closed;
  runtime_.spawn([&]() -> asio::awaitable<void> { closed = co_await client->close(); });
  runtime_.settle();
  ASSERT_TRUE(closed && *closed) << closed->error().cause();
  const auto refreshes = server_->requests(StunMethod::Refresh);
  // The release is an ordinary Refresh, so it is recognised as the last one recorded, by its
  // lifetime.
  auto message = stun::decode(refreshes.back().bytes);
  EXPECT_EQ(stun::get_u32(*message, stun::kAttrLifetime).value(), 0u);
  const std::size_t seen = server_->seen.size();
  advance_by(20min, 1min);
  EXPECT_EQ(server_->seen.size(), seen);  // no timer runs after close
}

TEST_F(TurnClientTest, CloseAgainstASilentServerEndsInTimeAndReleasesInTheBackground) {
  struct Case {
    bool tcp;
    std::size_t release_tries;
    std::chrono::milliseconds schedule;  // from the first try to the end of the last wait
  };
  // Over UDP the waits are 200, 400, 800, 1600, 3200 and 6400 ms, then a last one of 3200 ms,
  // together 15800 ms for seven tries. A stream delivers reliably, so there the request is sent
  // once and gets a single long wait.
  const Case cases[] = {{false, 7, 15800ms}, {true, 1, 39500ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tcp ? "tcp" : "udp");
    if (c.tcp) use_tcp();
    test::TurnServerDouble& server = c.tcp ? *tcp_server_ : *server_;
    auto client = listening_client();
    allocation_.reset();
    start_allocate(client);
    ASSERT_TRUE(allocation_ && *allocation_) << allocation_->error().cause();
    const auto relay = **allocation_;
    // Set only after the allocation stands, so that the release is the request left without an
    // answer.
    server.silent = true;

    // The clock is moved in steps of 10 ms to measure how long close() takes. The loop gives up
    // after 3 s, so a close() that waits out the full schedule fails the test instead of passing
    // late.
    const std::int64_t start = runtime_.clock().now();
    std::optional<Status> closed;
    runtime_.spawn([&]() -> asio::awaitable<void> { closed = co_await client->close(); });
    while (!closed && runtime_.clock().now() - start < 3'000'000'000) runtime_.advance(10ms);
    ASSERT_TRUE(closed) << "close waits for the whole release";
    EXPECT_TRUE(*closed);
    EXPECT_LE(runtime_.clock().now() - start,
              std::chrono::nanoseconds(TurnClient::kReleaseWait).count());
    // The relayed connection is unusable as soon as close() has returned, although the release is
    // still under way.
    EXPECT_FALSE(runtime_.run(relay->send_to(Bytes{1}, {asio::ip::make_address("10.0.0.9"), 7})));
    if (c.tcp) {
      // Closing the stream now would cut off the pending release, so it must stay open until the
      // release has ended; the check after the schedule expects it closed.
      EXPECT_FALSE(conn_->as<TurnTcpConn>()->is_closed()) << "the release still waits";
    }

    advance_by(c.schedule + 1s);
    const auto releases = server.requests(StunMethod::Refresh);
    ASSERT_EQ(releases.size(), c.release_tries);
    for (const auto& release : releases) {
      EXPECT_EQ(stun::get_u32(*stun::decode(release.bytes), stun::kAttrLifetime), 0u);
    }
    if (c.tcp) {
      EXPECT_TRUE(conn_->as<TurnTcpConn>()->is_closed());
    }
    // The relayed connection is still held here, by relay and by allocation_, so this also shows
    // that it does not own the client.
    EXPECT_EQ(client.use_count(), 1) << "no task holds the client once the release gave up";
  }
}

// A success to a signed request counts only when its integrity holds; a false one is
// discarded and the transaction waits on, so the genuine answer behind it is taken, and without
// one the request times out instead of taking the forged relayed address.
TEST_F(TurnClientTest, OnlyAnAuthenticSuccessIsTaken) {
  using Forgery = test::TurnServerDouble::Forgery;
  struct Case {
    const char* name;
    Forgery forgery;
    bool withhold_genuine;
  };
  const Case cases[] = {
      {"without integrity, then genuine", Forgery::Unsigned, false},
      {"wrong integrity, then genuine", Forgery::WrongKey, false},
      {"without integrity alone", Forgery::Unsigned, true},
      {"wrong integrity alone", Forgery::WrongKey, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->forgery = c.forgery;
    server_->withhold_genuine = c.withhold_genuine;
    auto client = listening_client();
    // Without this the outcome of the previous case could be taken for the one of this case.
    allocation_.reset();
    start_allocate(client);
    // Longer than the 15.8 s that all tries of one request take, so in the withheld cases the
    // request has timed out by now.
    advance_by(16s);
    ASSERT_TRUE(allocation_);
    EXPECT_GE(client->dropped_datagrams(), 1u);
    if (c.withhold_genuine) {
      ASSERT_FALSE(*allocation_);
      EXPECT_EQ(allocation_->error().cause(), "TURN Allocate request timed out");
      // The unsigned try is answered with the challenge at once and counts as one; the signed
      // request then uses up all its tries because the forgeries do not end it.
      EXPECT_EQ(server_->requests(StunMethod::Allocate).size(), 1u + TurnClient::kUdpTries)
          << "the challenged try, then every signed one";
    } else {
      ASSERT_TRUE(*allocation_) << allocation_->error().cause();
      EXPECT_EQ((**allocation_)->local_addr().value(), server_->relayed);
    }
    runtime_.run(client->close());
    // The double keeps its record across cases, and the count of Allocate requests above must
    // start from zero.
    server_->seen.clear();
  }
}

// The server is silent from just before the first refresh (at 540 s of 600) for a while: a
// short outage is bridged by a retry inside the lifetime; a long one ends the allocation only
// after its lifetime has passed.
TEST_F(TurnClientTest, AFailedRefreshIsTriedAgainWithinTheLifetime) {
  struct Case {
    const char* name;
    std::chrono::seconds silent_until;  // since the allocation
    bool lapses;
  };
  // The first refresh starts at 540 s and its seven tries end 15.8 s later, at 555.8 s. A silence
  // until 556 s therefore makes that whole request fail and leaves the server answering for the
  // next one.
  const Case cases[] = {{"short outage", 556s, false}, {"long outage", 30min, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->silent = false;
    server_->seen.clear();
    auto client = listening_client();
    allocation_.reset();
    const std::int64_t start = runtime_.clock().now();
    // Takes a time since the allocation, not a duration, and returns at once if that time has
    // passed. It also ends the silence when the case's time comes, so setting the flag by hand
    // holds only until then.
    const auto advance_to = [&](std::chrono::milliseconds at) {
      while (runtime_.clock().now() - start < std::chrono::nanoseconds(at).count()) {
        runtime_.advance(100ms);
        if (runtime_.clock().now() - start >= std::chrono::nanoseconds(c.silent_until).count()) {
          server_->silent = false;
        }
      }
    };
    start_allocate(client);
    ASSERT_TRUE(allocation_ && *allocation_);
    const auto relay = **allocation_;
    std::optional<net::NetResult<net::Received>> received;
    // A receive left pending is how the test notices the end of the allocation: no data is ever
    // sent, so it can finish only when the relayed connection ends.
    runtime_.spawn([&]() -> asio::awaitable<void> {
      Bytes buffer(100);
      received.emplace(co_await relay->recv_from(buffer));
    });

    advance_to(539s);
    EXPECT_TRUE(server_->requests(StunMethod::Refresh).empty());
    server_->silent = true;
    advance_to(599s);
    EXPECT_FALSE(received) << "nothing lapses within the lifetime";
    const auto refreshes = server_->requests(StunMethod::Refresh);
    ASSERT_GE(refreshes.size(), 8u) << "seven tries, then the retry";
    // Entries 0 to 6 are the tries of the failed request, so entry 7 is the first try of the
    // retry. It must fall well before the lifetime ends at 600 s, or its own tries would have no
    // time left.
    const auto retried_after = std::chrono::nanoseconds(refreshes[7].at - start);
    EXPECT_GT(retried_after, 560s);
    EXPECT_LT(retried_after, 590s);

    advance_to(660s);
    EXPECT_EQ(received.has_value(), c.lapses);
    if (received) {
      EXPECT_FALSE(*received) << "the relayed connection ends";
    }
    if (!c.lapses) {
      // The retry went out between 560 and 590 s and renewed the 600 s, so the next refresh, 540 s
      // later, falls between 1100 and 1130 s.
      advance_to(1200s);
      EXPECT_GT(server_->requests(StunMethod::Refresh).size(), 8u) << "refreshed as before";
    }
    std::optional<Status> closed;
    runtime_.spawn([&]() -> asio::awaitable<void> { closed = co_await client->close(); });
    advance_by(1s);
    // In the short outage it is close() that ends the pending receive. Both tasks write to locals
    // of this loop and must be done before the case ends.
    ASSERT_TRUE(closed && received);
  }
}

// Fifty peers sent to once and one peer sent to every half minute: after five minutes only the
// busy peer's permission and channel are refreshed; a later send to an idle peer installs both
// again, on the channel number it had.
TEST_F(TurnClientTest, OnlyPeersUsedInTheLastFiveMinutesAreRefreshed) {
  auto client = listening_client();
  start_allocate(client);
  ASSERT_TRUE(allocation_ && *allocation_);
  const auto relay = **allocation_;
  const auto peer = [](int k) {
    return SocketAddr{asio::ip::make_address(fmt::format("10.0.1.{}", k)), 7000};
  };
  const SocketAddr busy{asio::ip::make_address("10.0.2.1"), 7000};
  const std::int64_t start = runtime_.clock().now();
  // Channel numbers are given out in order of first use, so peer(1) gets the first one, which the
  // end of the test relies on.
  for (int k = 1; k <= 50; ++k) ASSERT_TRUE(runtime_.run(relay->send_to(Bytes{1}, peer(k))));
  // Sixty steps of 30 s make 30 minutes, long enough for the idle peers' permissions and channels
  // to run out and for the busy one's to be refreshed several times.
  for (int step = 0; step < 60; ++step) {
    ASSERT_TRUE(runtime_.run(relay->send_to(Bytes{2}, busy)));
    advance_by(30s, 1s);
  }
  // Lists the peers named in requests made more than five minutes after the start, which leaves
  // out the first installations and keeps the refreshes.
  const auto after_five_minutes = [&](StunMethod method) {
    std::vector<SocketAddr> peers;
    for (const auto& request : server_->requests(method)) {
      if (request.at - start <= std::chrono::nanoseconds(5min).count()) continue;
      peers.push_back(*stun::get_xor_address(*stun::decode(request.bytes),
                                             stun::kAttrXorPeerAddress));
    }
    return peers;
  };
  const auto permissions = after_five_minutes(StunMethod::CreatePermission);
  const auto binds = after_five_minutes(StunMethod::ChannelBind);
  // The loops below would pass on empty lists, so the lists must first be shown to hold something.
  EXPECT_FALSE(permissions.empty());
  EXPECT_FALSE(binds.empty());
  // A permission covers an IP address whatever the port, so only the IP is compared; a channel is
  // bound to address and port, so there the whole address must match.
  for (const auto& refreshed : permissions) EXPECT_EQ(refreshed.ip, busy.ip);
  for (const auto& refreshed : binds) EXPECT_EQ(refreshed, busy);

  server_->seen.clear();
  ASSERT_TRUE(runtime_.run(relay->send_to(Bytes{3}, peer(1))));
  runtime_.settle();
  ASSERT_EQ(server_->requests(StunMethod::CreatePermission).size(), 1u);
  const auto rebinds = server_->requests(StunMethod::ChannelBind);
  ASSERT_EQ(rebinds.size(), 1u);
  // The number from the first binding is used again; a server may refuse a peer that is still
  // bound to another channel.
  EXPECT_EQ(stun::get_channel_number(*stun::decode(rebinds[0].bytes)), 0x4000u);
  runtime_.run(client->close());
}

TEST_F(TurnClientTest, RetriesAStaleNonceOnce) {
  server_->stale_nonces = 1;
  auto client = listening_client();
  start_allocate(client);
  ASSERT_TRUE(allocation_ && *allocation_) << allocation_->error().cause();
  const auto allocates = server_->requests(StunMethod::Allocate);
  ASSERT_EQ(allocates.size(), 3u);
  // Entry 0 is the unsigned request. The signed one carries the nonce of the challenge, and the
  // repeat carries the new nonce that came with the 438.
  EXPECT_EQ(allocates[1].nonce, "nonce-1");
  EXPECT_EQ(allocates[2].nonce, "nonce-1x");
}

TEST_F(TurnClientTest, GivesUpOnASecondStaleNonce) {
  // One retry is allowed per request, so the second 438 becomes the outcome. This keeps a server
  // that calls every nonce stale from holding the client in a loop.
  server_->stale_nonces = 2;
  auto client = listening_client();
  start_allocate(client);
  ASSERT_TRUE(allocation_);
  ASSERT_FALSE(*allocation_);
  EXPECT_EQ(allocation_->error().cause(), "TURN Allocate failed: 438 Stale Nonce");
}

TEST_F(TurnClientTest, RefusalsCarryTheServersCodeAndReasonAndNoSecret) {
  struct Case {
    const char* password;
    std::optional<stun::ErrorCodeValue> refusal;
    const char* error;
  };
  // The first row is refused by the double's setting although its password is right. The second
  // has no such setting, so the refusal comes from the wrong password alone.
  const Case cases[] = {
      {"secret-password", stun::ErrorCodeValue{486, "Allocation Quota Reached"},
       "TURN Allocate failed: 486 Allocation Quota Reached"},
      {"wrong-password", std::nullopt, "TURN Allocate failed: 401 Unauthorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    server_->refuse_allocate = c.refusal;
    allocation_.reset();
    // Installed before the client exists and at the most detailed level, so that lines from its
    // creation are searched for the password too.
    test::DiagnosticCapture capture(LogLevel::Trace);
    auto client = listening_client(c.password);
    start_allocate(client);
    ASSERT_TRUE(allocation_);
    ASSERT_FALSE(*allocation_);
    EXPECT_EQ(allocation_->error().cause(), c.error);
    for (const std::string& line : capture.lines()) {
      EXPECT_EQ(line.find(c.password), std::string::npos) << line;
    }
    runtime_.run(client->close());
  }
}

TEST_F(TurnClientTest, ASilentServerFailsTheAllocationAfterSevenTries) {
  server_->silent = true;
  auto client = listening_client();
  const std::int64_t start = runtime_.clock().now();
  start_allocate(client);
  // 200 ms doubling for six waits, then 16 times 200 ms: 15.8 s.
  advance_by(15700ms);
  EXPECT_FALSE(allocation_);
  advance_by(200ms);
  ASSERT_TRUE(allocation_);
  ASSERT_FALSE(*allocation_);
  EXPECT_EQ(allocation_->error().cause(), "TURN Allocate request timed out");
  const auto tries = server_->requests(StunMethod::Allocate);
  ASSERT_EQ(tries.size(), 7u);
  // Each entry is the sum of the waits before it, for example 200 + 400 + 800 = 1400 ms for the
  // fourth try. The tolerance of 100 ms equals one step of the clock.
  const std::int64_t expected_ms[] = {0, 200, 600, 1400, 3000, 6200, 12600};
  for (std::size_t k = 0; k < tries.size(); ++k) {
    EXPECT_NEAR((tries[k].at - start) / 1e6, expected_ms[k], 100) << "try " << k;
  }
  EXPECT_EQ(tries[0].bytes, tries[6].bytes);  // one transaction, sent again
}

TEST_F(TurnClientTest, APeerWhoseChannelIsRefusedStaysOnSendIndications) {
  server_->refuse_channel_bind = stun::ErrorCodeValue{403, "Forbidden"};
  auto client = listening_client();
  start_allocate(client);
  ASSERT_TRUE(allocation_ && *allocation_);
  const auto relay = **allocation_;
  const SocketAddr peer{asio::ip::make_address("10.0.0.9"), 7000};
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(runtime_.run(relay->send_to(Bytes{9}, peer)).value(), 1u);
    // Lets the refusal of the channel arrive before the next send, so the later sends meet a peer
    // already known to have no channel.
    runtime_.settle();
  }
  // Longer than the ten minutes a channel binding lasts, so a refresh timer wrongly kept for this
  // peer would show up as a second request.
  advance_by(11min, 30s);
  EXPECT_EQ(server_->requests(StunMethod::ChannelBind).size(), 1u);  // asked once, never again
  EXPECT_TRUE(server_->channel_data.empty());
  const stun::MessageType send_indication{StunMethod::Send, stun::StunClass::Indication};
  EXPECT_EQ(std::ranges::count(server_->seen, send_indication, &test::TurnServerDouble::Seen::type),
            3);
  runtime_.run(client->close());
}

TEST_F(TurnClientTest, DropsAPayloadLongerThanTheReadersBuffer) {
  auto client = listening_client();
  start_allocate(client);
  ASSERT_TRUE(allocation_ && *allocation_);
  const auto relay = **allocation_;
  const SocketAddr peer{asio::ip::make_address("10.0.0.9"), 7000};
  // Both payloads go out before the read. The first does not fit the 50-byte buffer and is dropped
  // whole rather than cut short, so the same receive goes on and returns the second.
  runtime_.run(server_->send_data(peer, Bytes(100, 0xAA)));
  runtime_.run(server_->send_data(peer, Bytes(10, 0xBB)));
  Bytes buffer(50);
  const auto got = runtime_.run(relay->recv_from(buffer));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size, 10u);
  EXPECT_EQ(got->from, peer);
  EXPECT_EQ(buffer[0], 0xBB);
  // The counter belongs to the concrete type, so the connection is viewed as a RelayConn to read
  // it.
  auto* relayed = relay->as<RelayConn>();
  ASSERT_NE(relayed, nullptr);
  EXPECT_EQ(relayed->oversized_dropped(), 1u);
}

TEST_F(TurnClientTest, ResolvesTheServerForTheConnectionsFamily) {
  auto wrong_family = settings();
  // The client's connection is bound to an IPv4 address, so a server given as an IPv6 address
  // leaves nothing to send to, and creation fails before any request.
  wrong_family.turn_server = "[fd00::1]:3478";
  const auto refused = runtime_.run(TurnClient::create(std::move(wrong_family)));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().cause().find("No available ipv4 IP address found!"), std::string::npos);
  auto bare = settings();
  // Without brackets the colons of the address cannot be told from the one before the port, so
  // this form is refused.
  bare.turn_server = "fd00::1:3478";
  EXPECT_FALSE(runtime_.run(TurnClient::create(std::move(bare))));
}

}  // namespace
}  // namespace zb::ice
