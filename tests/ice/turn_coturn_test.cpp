// The TURN client against a real coturn server on loopback, over UDP and over TCP.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <algorithm>
#include <chrono>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "net/net.hpp"
#include "net_test_support.hpp"
#include "support/coturn_process.hpp"
#include "turn/turn_client.hpp"
#include "turn_tcp/turn_tcp_conn.hpp"
#include "zb/base/async/with_timeout.hpp"

namespace zb::ice {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The parameter of the suite: how the client reaches the server. The relayed side is UDP in both
// cases, since the peer in the relay test is a plain UDP socket.
enum class Transport { Udp, Tcp };

// Every log line of the library while a test runs, checked for secrets at its end.
class TurnAgainstCoturn : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override { start_server(false); }

  // The secrets gather as a test goes on: the server's own from start_server() and the password of
  // each credential handed to client_on(). The search is for a substring, so a secret inside a
  // longer line is found too.
  void TearDown() override {
    for (const std::string& line : capture_.lines()) {
      for (const std::string& secret : secrets_) {
        EXPECT_EQ(line.find(secret), std::string::npos) << "a secret in the log: " << line;
      }
    }
  }

  // Called by SetUp() and again by a test that needs the other address family. The new server is
  // running before the assignment to server_ destroys the old one, and secrets_ only grows, so the
  // log is searched for the secrets of both.
  void start_server(bool ipv6) {
    auto server = zb::test::CoturnProcess::start(ipv6);
    ASSERT_TRUE(server) << server.error().cause();
    server_ = std::move(*server);
    secrets_.push_back(server_->secret());
  }

  // The connection to the server that the client is handed.
  std::shared_ptr<net::PacketConn> connect_to_server(const SocketAddr& loopback) {
    // TCP takes its address from the server and leaves `loopback` unused, while UDP binds to it as
    // the local address. A failure is recorded without ending the test and gives a null pointer.
    if (GetParam() == Transport::Tcp) {
      auto conn = runtime_.run(TurnTcpConn::open(network_, server_->server_address()));
      EXPECT_TRUE(conn) << conn.error().cause();
      return conn ? *conn : nullptr;
    }
    auto conn = runtime_.run(network_.bind_udp(loopback));
    EXPECT_TRUE(conn) << conn.error().cause();
    return conn ? *conn : nullptr;
  }

  Result<std::shared_ptr<TurnClient>> client_on(std::shared_ptr<net::PacketConn> conn,
                                                const zb::test::TurnCredential& credential) {
    // Recorded first, so that the log is searched for this password even when creating the client
    // fails.
    secrets_.push_back(credential.password);
    TurnClientSettings settings;
    settings.turn_server = server_->server_address();
    settings.username = credential.username;
    settings.password = credential.password;
    settings.conn = std::move(conn);
    // The fixture owns network_, so the deleter does nothing; the default one would try to delete
    // a member.
    settings.network = std::shared_ptr<net::Net>(&network_, [](net::Net*) {});
    auto client = runtime_.run(TurnClient::create(std::move(settings)));
    if (client) {
      EXPECT_TRUE(runtime_.run((*client)->listen()));
    }
    return client;
  }

  Result<std::shared_ptr<net::PacketConn>> allocate(TurnClient& client) {
    return runtime_.run(client.allocate(), 15s);
  }

  // Declared first and so destroyed last: the capture outlasts the runtime, the network and the
  // server below it.
  test::DiagnosticCapture capture_{LogLevel::Trace};
  test::DrivenRunTime runtime_;
  net::SystemNet network_;
  std::unique_ptr<zb::test::CoturnProcess> server_;
  std::vector<std::string> secrets_;
};

TEST_P(TurnAgainstCoturn, RelaysDatagramsBothWays) {
  auto client = client_on(connect_to_server(test::kLoopbackV4), server_->credential("alice"));
  ASSERT_TRUE(client) << client.error().cause();
  auto relay = allocate(**client);
  ASSERT_TRUE(relay) << relay.error().cause() << "\n" << server_->log();
  const SocketAddr relayed = *(*relay)->local_addr();
  EXPECT_EQ(format_ip(relayed.ip), "127.0.0.1");
  EXPECT_GE(relayed.port, server_->min_relay_port());
  EXPECT_LE(relayed.port, server_->max_relay_port());

  // A plain UDP socket on loopback that answers every datagram with its bytes reversed.
  auto peer = *runtime_.run(network_.bind_udp(test::kLoopbackV4));
  // The echo loop ends when recv_from fails, which closing the peer at the end of the test brings
  // about. The captured shared_ptr keeps the socket alive for it.
  runtime_.spawn([peer]() -> asio::awaitable<void> {
    Bytes buffer(1500);
    while (true) {
      auto got = co_await peer->recv_from(buffer);
      if (!got) co_return;
      Bytes reply(buffer.begin(), buffer.begin() + static_cast<long>(got->size));
      std::ranges::reverse(reply);
      co_await peer->send_to(reply, got->from);
    }
  });
  const SocketAddr peer_addr = *peer->local_addr();
  int answered = 0;
  for (int k = 0; k < 100; ++k) {
    // Lengths run from 1 to 40 and start over: k = 39 gives 40 bytes, k = 40 gives 1. The bytes
    // count up from k, so k = 2 sends {2, 3, 4} and expects {4, 3, 2} back; an unreversed copy
    // would not pass.
    Bytes message(1 + k % 40);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(k + i);
    const bool ok = runtime_.run([&]() -> asio::awaitable<bool> {
      if (!co_await (*relay)->send_to(message, peer_addr)) co_return false;
      Bytes buffer(1500);
      // Two layers of result: the outer one is empty when the two seconds run out, the inner one
      // holds a failed read. The sender must be the peer's address, not that of the server which
      // passed the datagram on.
      auto got = co_await with_timeout(SteadyClock::instance(), 2s, (*relay)->recv_from(buffer));
      if (!got || !*got || (*got)->from != peer_addr) co_return false;
      Bytes reply(buffer.begin(), buffer.begin() + static_cast<long>((*got)->size));
      std::ranges::reverse(reply);
      co_return reply == message;
    }());
    answered += ok ? 1 : 0;
  }
  EXPECT_EQ(answered, 100);
  EXPECT_TRUE(runtime_.run((*client)->close()));
  runtime_.run(peer->close());
}

TEST_P(TurnAgainstCoturn, CloseReleasesTheAllocation) {
  // Held by the test and not only by the client, so that the same socket can serve a second
  // client, or be asked whether it is closed.
  auto conn = connect_to_server(test::kLoopbackV4);
  auto first = client_on(conn, server_->credential("bob"));
  ASSERT_TRUE(first) << first.error().cause();
  ASSERT_TRUE(allocate(**first));
  const auto closed = runtime_.run((*first)->close());
  EXPECT_TRUE(closed) << closed.error().cause();
  if (GetParam() == Transport::Udp) {
    // The same local socket allocates again: the server released the first allocation. coturn
    // drops a released session on its next one-second sweep, and answers 437 (allocation
    // mismatch) until then, so the new allocation is tried for up to three seconds.
    Result<std::shared_ptr<net::PacketConn>> again = fail("not tried");
    // `again` starts as a failure so that the loop is entered. Twelve attempts at 250 ms each make
    // up the three seconds.
    for (int attempt = 0; attempt < 12 && !again; ++attempt) {
      std::this_thread::sleep_for(250ms);
      // A fresh client for each attempt, but on the same connection: the mismatch depends on the
      // client's address and port, so a new socket would prove nothing about the release.
      auto second = client_on(conn, server_->credential("bob"));
      ASSERT_TRUE(second);
      again = allocate(**second);
      runtime_.run((*second)->close());
    }
    EXPECT_TRUE(again) << again.error().cause();
  } else {
    // Over TCP the connection goes down with the client, so there is no second allocation to try
    // on it.
    EXPECT_TRUE(conn->as<TurnTcpConn>()->is_closed());
  }
}

TEST_P(TurnAgainstCoturn, AWrongPasswordNamesTheCodeAndNotThePassword) {
  auto credential = server_->credential("carol");
  // The prefix guarantees a password that differs from the right one. The client is still created,
  // as the refusal only arrives with the allocation.
  credential.password = "not-" + credential.password;
  auto client = client_on(connect_to_server(test::kLoopbackV4), credential);
  ASSERT_TRUE(client);
  const auto relay = allocate(**client);
  ASSERT_FALSE(relay);
  EXPECT_NE(relay.error().cause().find("401"), std::string::npos) << relay.error().cause();
  EXPECT_EQ(relay.error().to_string().find(credential.password), std::string::npos);
  runtime_.run((*client)->close());
}

TEST_P(TurnAgainstCoturn, ReachesAnIpv6ServerWrittenInBrackets) {
  // Replaces the IPv4 server that SetUp() started, before any client has been made for it.
  start_server(true);
  EXPECT_EQ(server_->server_address().front(), '[');
  auto client = client_on(connect_to_server(test::kLoopbackV6), server_->credential("dave"));
  ASSERT_TRUE(client) << client.error().cause();
  EXPECT_EQ(format_ip((*client)->server().ip), "::1");
  const auto relay = allocate(**client);
  ASSERT_TRUE(relay) << relay.error().cause() << "\n" << server_->log();
  EXPECT_EQ(format_ip((*relay)->local_addr()->ip), "::1");
  runtime_.run((*client)->close());
}

INSTANTIATE_TEST_SUITE_P(Transports, TurnAgainstCoturn,
                         ::testing::Values(Transport::Udp, Transport::Tcp),
                         [](const auto& info) {
                           return info.param == Transport::Udp ? "Udp" : "Tcp";
                         });

}  // namespace
}  // namespace zb::ice
