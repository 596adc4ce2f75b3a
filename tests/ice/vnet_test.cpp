/*
 * Drives a simulated network of three hosts, and an in-memory TCP stream pair, through binding,
 * delivery, traffic rules, multicast, loopback, dialing and closing. One driven run time executes
 * the coroutines, and its clock is the one the network is built on, so a test decides when a delay
 * has passed. Binding and sending run to their end inside the helper, while a read is only started
 * and leaves its result in a shared record that the test inspects later. A probe joins these
 * steps: start the read, send, then look whether the read has finished. A probe that does not
 * arrive closes the receiving socket, so the order of probes within a test matters.
 */
#include "net/vnet.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/memory_stream.hpp"
#include "net_test_support.hpp"
#include "zb/base/random.hpp"

namespace zb::ice::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::address;
using asio::ip::make_address;

// Gives every address the same 24 as its second value, the IPv6 one included. make_address throws
// on malformed text, so a typo in a test's address surfaces as an exception.
Interface interface_of(std::string name, std::vector<const char*> ips) {
  Interface interface {
    std::move(name), {}
  };
  for (const char* ip : ips) interface.addresses.push_back({make_address(ip), 24});
  return interface;
}

SocketAddr at(const char* ip, std::uint16_t port) {
  return {make_address(ip), port};
}

// One read on a socket, started by the test and looked at after the run time settles.
struct PendingRead {
  // Two layers: an empty optional means the read is still waiting, while a filled one holds either
  // the received datagram or the error that ended the read.
  std::optional<NetResult<Received>> outcome;
  // The coroutine receives straight into this buffer, so it has to live as long as the read;
  // sharing the whole record by shared_ptr takes care of that.
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(2048);

  // Gives an empty string for a read that is pending, one that failed and one that got an empty
  // datagram alike, so a test that must tell these apart looks at outcome as well.
  std::string text() const {
    if (!outcome || !*outcome) return "";
    return std::string(bytes.begin(),
                       bytes.begin() + static_cast<std::ptrdiff_t>((*outcome)->size));
  }
};

// Three hosts on one network: a (10.0.0.1 and its own loopback), b (10.0.0.2, fd00::2) and
// c (10.0.0.3).
class VirtualNetworkTest : public ::testing::Test {
 protected:
  // Throws where a test body would use ASSERT_TRUE, because the fatal googletest macros need a
  // function that returns void.
  std::shared_ptr<PacketConn> bind(VirtualHost& host, SocketAddr local) {
    auto conn = run_.run(host.bind_udp(local));
    if (!conn) throw std::runtime_error(conn.error().to_string());
    return std::move(*conn);
  }
  // Starts a read without waiting for its result. The task holds the socket and the record by
  // value, so neither depends on the handles the test keeps.
  std::shared_ptr<PendingRead> read(const std::shared_ptr<PacketConn>& conn) {
    auto pending = std::make_shared<PendingRead>();
    run_.spawn([conn, pending]() -> asio::awaitable<void> {
      pending->outcome.emplace(co_await conn->recv_from(pending->bytes));
    });
    // Lets the new task run as far as it can, so that it is already waiting when the test sends.
    run_.settle();
    return pending;
  }
  // A failed ASSERT here returns from this helper only; the calling test goes on.
  void send(const std::shared_ptr<PacketConn>& from, std::string text, SocketAddr to) {
    // The span points into text, a by-value parameter, which stays alive because run returns only
    // once the send is over.
    const auto sent = run_.run(from->send_to(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), to));
    ASSERT_TRUE(sent) << sent.error().to_string();
    EXPECT_EQ(*sent, text.size());
    // Lets the delivery and a waiting read finish, so callers can look at the outcome right after
    // this call.
    run_.settle();
  }
  // Whether a datagram sent from `from` to `to_conn` arrives.
  bool reaches(const std::shared_ptr<PacketConn>& from, const std::shared_ptr<PacketConn>& to_conn,
               const SocketAddr& to) {
    const auto pending = read(to_conn);
    send(from, "probe", to);
    const bool arrived = pending->outcome.has_value();
    if (!arrived) {
      // After this the receiver is of no more use to the test. A test therefore puts its failing
      // probe last, or spends a throwaway socket on it, when it still needs the receiver.
      run_.run(to_conn->close());  // ends the read before the next probe
      run_.settle();
    }
    return arrived;
  }

  // Declaration order matters from here on: the network is built from the clock and the random
  // source, and the hosts from the network. Destruction runs the other way round, so the run time
  // goes last.
  test::DrivenRunTime run_;
  // The fixed seed makes the loss rule draw from the same sequence on each run.
  SeededRandom random_{42};
  std::shared_ptr<VirtualNetwork> lan_ = VirtualNetwork::create(run_.clock(), random_);
  // Only this host has a loopback interface; the loopback test relies on the other two having
  // none.
  std::shared_ptr<VirtualHost> a_ =
      lan_->add_host({interface_of("lo", {"127.0.0.1"}), interface_of("eth0", {"10.0.0.1"})});
  std::shared_ptr<VirtualHost> b_ = lan_->add_host({interface_of("eth0", {"10.0.0.2", "fd00::2"})});
  std::shared_ptr<VirtualHost> c_ = lan_->add_host({interface_of("eth0", {"10.0.0.3"})});
};

TEST_F(VirtualNetworkTest, EachHostListsItsOwnInterfacesAndReportsItselfVirtual) {
  EXPECT_TRUE(a_->is_virtual());
  const auto interfaces = run_.run(b_->interfaces());
  ASSERT_EQ(interfaces.size(), 1u);
  EXPECT_EQ(interfaces[0].name, "eth0");
  ASSERT_EQ(interfaces[0].addresses.size(), 2u);
  // Index 1 is the second address given to interface_of, so this also checks that the listing
  // keeps their order.
  EXPECT_EQ(interfaces[0].addresses[1].ip, make_address("fd00::2"));
}

TEST_F(VirtualNetworkTest, TwoSocketsExchangeDatagrams) {
  const auto alice = bind(*a_, at("10.0.0.1", 0));
  const auto bob = bind(*b_, at("0.0.0.0", 5000));
  const SocketAddr alice_addr = *alice->local_addr();
  EXPECT_GE(alice_addr.port, 49152) << "port 0 takes a free port of the ephemeral range";

  auto at_bob = read(bob);
  send(alice, "hello", at("10.0.0.2", 5000));
  ASSERT_TRUE(at_bob->outcome && *at_bob->outcome);
  EXPECT_EQ(at_bob->text(), "hello");
  EXPECT_EQ((*at_bob->outcome)->from, alice_addr);

  auto at_alice = read(alice);
  // Replies to the source address that the read reported, which shows that it carries the real
  // port chosen for the port 0 bind and can be sent to.
  send(bob, "hi", (*at_bob->outcome)->from);
  ASSERT_TRUE(at_alice->outcome && *at_alice->outcome);
  EXPECT_EQ(at_alice->text(), "hi");
  EXPECT_EQ((*at_alice->outcome)->from, at("10.0.0.2", 5000))
      << "a socket on 0.0.0.0 sends from its host's address";
}

TEST_F(VirtualNetworkTest, BindingABusyPortOrAForeignAddressFails) {
  // Has to stay open through the whole table, as the two busy-port cases collide with this socket.
  const auto held = bind(*b_, at("10.0.0.2", 5000));
  const struct {
    const char* name;
    VirtualHost* host;
    SocketAddr local;
    std::optional<IoKind> kind;  // none: the bind succeeds
  } cases[] = {
      {"same address and port", b_.get(), at("10.0.0.2", 5000), IoKind::Other},
      {"the unspecified address on a taken port", b_.get(), at("0.0.0.0", 5000), IoKind::Other},
      {"the same port of the other family", b_.get(), at("fd00::2", 5000), std::nullopt},
      {"the same port on another host", c_.get(), at("10.0.0.3", 5000), std::nullopt},
      {"an address of another host", c_.get(), at("10.0.0.2", 5001), IoKind::AddrNotAvailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bound = run_.run(c.host->bind_udp(c.local));
    if (!c.kind) {
      EXPECT_TRUE(bound);
      continue;
    }
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().io_kind(), *c.kind);
    // Other is a general kind, so the cause text is what identifies a busy port. AddrNotAvailable
    // is specific enough by itself.
    if (*c.kind == IoKind::Other) {
      EXPECT_EQ(bound.error().cause(), "Address already in use");
    }
  }
  // The handle is still in scope here, so it is close, not the end of the object, that frees the
  // port.
  run_.run(held->close());
  EXPECT_TRUE(run_.run(b_->bind_udp(at("10.0.0.2", 5000)))) << "a closed socket frees its port";
}

TEST_F(VirtualNetworkTest, DropAllStopsTrafficBothWaysUntilItIsLifted) {
  const auto alice = bind(*a_, at("10.0.0.1", 4000));
  const auto bob = bind(*b_, at("10.0.0.2", 5000));
  const auto rule = lan_->add_rule(VnetRule::drop_all());
  // The two blocked probes use throwaway receivers on ports 5001 and 4001, because a failed probe
  // closes its receiver. alice and bob stay open for the probes after the rule is lifted.
  EXPECT_FALSE(reaches(alice, bind(*b_, at("10.0.0.2", 5001)), at("10.0.0.2", 5001)));
  EXPECT_FALSE(reaches(bob, bind(*a_, at("10.0.0.1", 4001)), at("10.0.0.1", 4001)));
  lan_->remove_rule(rule);
  EXPECT_TRUE(reaches(alice, bob, at("10.0.0.2", 5000)));
  EXPECT_TRUE(reaches(bob, alice, at("10.0.0.1", 4000)));
}

TEST_F(VirtualNetworkTest, AOneDirectionRuleStopsOnlyThatDirection) {
  const auto alice = bind(*a_, at("10.0.0.1", 4000));
  const auto bob = bind(*b_, at("10.0.0.2", 5000));
  lan_->add_rule(VnetRule::drop(make_address("10.0.0.1"), make_address("10.0.0.2")));
  // The open direction is probed first: the blocked probe that follows closes bob, who could then
  // no longer send.
  EXPECT_TRUE(reaches(bob, alice, at("10.0.0.1", 4000)));
  EXPECT_FALSE(reaches(alice, bob, at("10.0.0.2", 5000)));
}

// Each probe opens sockets on port numbers not used before in this test, so neither a closed nor a
// still open socket of an earlier probe can get in the way. Only the relay is shared.
TEST_F(VirtualNetworkTest, ABlockedPairCannotReachEachOtherWhileAThirdAddressReachesBoth) {
  lan_->add_rule(VnetRule::block_pair(make_address("10.0.0.1"), make_address("10.0.0.2")));
  const auto socket_on = [&](VirtualHost& host, const char* ip, std::uint16_t port) {
    return bind(host, at(ip, port));
  };
  EXPECT_FALSE(
      reaches(socket_on(*a_, "10.0.0.1", 1), socket_on(*b_, "10.0.0.2", 2), at("10.0.0.2", 2)));
  EXPECT_FALSE(
      reaches(socket_on(*b_, "10.0.0.2", 3), socket_on(*a_, "10.0.0.1", 4), at("10.0.0.1", 4)));
  const auto relay = socket_on(*c_, "10.0.0.3", 3478);
  EXPECT_TRUE(reaches(relay, socket_on(*a_, "10.0.0.1", 5), at("10.0.0.1", 5)));
  EXPECT_TRUE(reaches(relay, socket_on(*b_, "10.0.0.2", 6), at("10.0.0.2", 6)));
  EXPECT_TRUE(reaches(socket_on(*a_, "10.0.0.1", 7), relay, at("10.0.0.3", 3478)));
}

TEST_F(VirtualNetworkTest, ADelayRuleDeliversWhenTheVirtualClockPassesTheDelay) {
  lan_->add_rule(VnetRule::delay_all(200ms));
  const auto alice = bind(*a_, at("10.0.0.1", 4000));
  const auto bob = bind(*b_, at("10.0.0.2", 5000));
  const auto pending = read(bob);
  send(alice, "late", at("10.0.0.2", 5000));
  // 199 ms and then 1 ms more make exactly 200 ms, so the test pins the boundary: the datagram is
  // due when the delay is reached, not a step later.
  run_.advance(199ms);
  EXPECT_FALSE(pending->outcome) << "not before 200 ms";
  run_.advance(1ms);
  ASSERT_TRUE(pending->outcome);
  EXPECT_EQ(pending->text(), "late");
}

TEST_F(VirtualNetworkTest, LossDropsTheGivenShareOfDatagrams) {
  const auto alice = bind(*a_, at("10.0.0.1", 4000));
  const auto bob = bind(*b_, at("10.0.0.2", 5000));
  // A share of 1.0 drops with certainty, so one probe is enough. That probe closes bob, which is
  // why the second half binds a fresh socket on port 6000.
  const auto all = lan_->add_rule(VnetRule::loss_all(1.0));
  EXPECT_FALSE(reaches(alice, bob, at("10.0.0.2", 5000)));
  lan_->remove_rule(all);
  lan_->add_rule(VnetRule::loss_all(0.5));
  const auto target = bind(*b_, at("10.0.0.2", 6000));
  int arrived = 0;
  // One long-running reader counts the arrivals. The probe helper would not do here, since it
  // closes the receiver at the first lost datagram.
  run_.spawn([&arrived, target]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> into(16);
    while (co_await target->recv(into)) ++arrived;
  });
  for (int i = 0; i < 400; ++i) send(alice, "x", at("10.0.0.2", 6000));
  // With 400 sends at 0.5 the mean is 200 and the standard deviation is the root of 400 * 0.5 *
  // 0.5, which is 10. The bounds lie eight deviations away on either side, so they hold for
  // practically any seed.
  EXPECT_GT(arrived, 120);
  EXPECT_LT(arrived, 280);
}

TEST_F(VirtualNetworkTest, AMulticastDatagramReachesEveryMemberOfTheGroupAndNoOneElse) {
  const address group = make_address("224.0.0.251");
  const auto member_a = bind(*a_, at("0.0.0.0", 5353));
  const auto member_b = bind(*b_, at("0.0.0.0", 5353));
  const auto outsider = bind(*c_, at("0.0.0.0", 5353));
  const auto other_port = bind(*c_, at("0.0.0.0", 5354));
  // outsider is left out on purpose. It shares host c with other_port, which does join, so the
  // test also shows that membership belongs to the socket and not to its host.
  for (const auto& conn : {member_a, member_b, other_port}) {
    conn->as<VirtualUdpConn>()->join_group(group);
  }
  const auto sender = bind(*c_, at("10.0.0.3", 0));
  std::vector<std::shared_ptr<PendingRead>> reads;
  // The checks below go by index, so this order has to stay: 0 and 1 are the members, 2 the
  // outsider, 3 the member on another port.
  for (const auto& conn : {member_a, member_b, outsider, other_port}) reads.push_back(read(conn));
  send(sender, "query", {group, 5353});
  EXPECT_EQ(reads[0]->text(), "query");
  EXPECT_EQ(reads[1]->text(), "query");
  EXPECT_FALSE(reads[2]->outcome) << "not a member";
  EXPECT_FALSE(reads[3]->outcome) << "a member on another port";

  // The first read of member_a ended with the query, so a new one is needed to notice an echo of
  // its own datagram.
  const auto own = read(member_a);
  send(member_a, "answer", {group, 5353});
  EXPECT_FALSE(own->outcome) << "the sender does not hear itself";
}

TEST_F(VirtualNetworkTest, LoopbackStaysOnItsHost) {
  const auto local = bind(*a_, at("127.0.0.1", 7000));
  const auto same_host = bind(*a_, at("127.0.0.1", 0));
  EXPECT_TRUE(reaches(same_host, local, at("127.0.0.1", 7000)));
  const auto elsewhere = bind(*b_, at("0.0.0.0", 0));
  // Calls send_to directly because the send helper asserts success, and here the send itself must
  // report an error instead of losing the datagram silently.
  const auto sent =
      run_.run(elsewhere->send_to(std::vector<std::uint8_t>{1}, at("127.0.0.1", 7000)));
  EXPECT_FALSE(sent) << "host b has no loopback address of its own to send from";
}

TEST_F(VirtualNetworkTest, ADatagramLongerThanTheBufferIsDroppedAndCounted) {
  const auto alice = bind(*a_, at("10.0.0.1", 4000));
  const auto bob = bind(*b_, at("10.0.0.2", 5000));
  // Both datagrams are sent before the read begins. The 9000 bytes exceed the 8192-byte buffer, so
  // recv passes over them and returns the 100 bytes that follow. The lambda's captures live in a
  // temporary that lasts until run returns.
  const auto outcome = run_.run([&]() -> asio::awaitable<NetResult<std::size_t>> {
    co_await alice->send_to(std::vector<std::uint8_t>(9000, 1), at("10.0.0.2", 5000));
    co_await alice->send_to(std::vector<std::uint8_t>(100, 2), at("10.0.0.2", 5000));
    std::vector<std::uint8_t> into(8192);
    co_return co_await bob->recv(into);
  }());
  EXPECT_EQ(outcome, 100u);
  EXPECT_EQ(bob->as<VirtualUdpConn>()->oversized_dropped(), 1u);
}

TEST_F(VirtualNetworkTest, ClosingASocketEndsItsPendingReadWithNotConnected) {
  const auto conn = bind(*a_, at("10.0.0.1", 4000));
  const auto pending = read(conn);
  run_.run(conn->close());
  // The closed read still has to resume and store its error before the outcome can be checked.
  run_.settle();
  ASSERT_TRUE(pending->outcome);
  ASSERT_FALSE(*pending->outcome);
  EXPECT_EQ(pending->outcome->error().io_kind(), IoKind::NotConnected);
}

// Reads until the stream ends, or `limit` bytes, `chunk` bytes at a time at most (small, so
// that the bytes come in several reads).
asio::awaitable<std::string> read_all(TcpStream& stream, std::size_t limit,
                                      std::size_t chunk_size = 3) {
  std::string text;
  std::vector<std::uint8_t> chunk(chunk_size);
  // The limit is tested between reads, so the result can exceed it: with limit 7 and chunks of 3,
  // a third read may bring the text to 9 bytes. If the stream stays open and holds fewer bytes
  // than the limit, the call keeps waiting.
  while (text.size() < limit) {
    const auto read = co_await stream.read_some(chunk);
    // An error and a regular end both stop the loop, and the caller gets what came before without
    // learning which it was.
    if (!read || *read == 0) break;
    text.append(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*read));
  }
  co_return text;
}

// Repeats write_some because one call may take only part of the bytes. The text is viewed, not
// copied, so it must outlive the coroutine. On false, some leading bytes may already have been
// written.
asio::awaitable<bool> write_all(TcpStream& stream, std::string_view text) {
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  while (!bytes.empty()) {
    const auto written = co_await stream.write_some(bytes);
    if (!written) co_return false;
    bytes = bytes.subspan(*written);
  }
  co_return true;
}

TEST_F(VirtualNetworkTest, TheTcpStreamPairCarriesBytesInOrderBothWaysAndEndsAfterClose) {
  // The pair takes its addresses as given and uses neither the network nor its hosts, so traffic
  // rules play no part here.
  auto [client, server] = memory_stream_pair(at("10.0.0.1", 40000), at("10.0.0.3", 3478));
  EXPECT_EQ(client->peer_addr(), at("10.0.0.3", 3478));
  EXPECT_EQ(server->peer_addr(), at("10.0.0.1", 40000));

  EXPECT_TRUE(run_.run(write_all(*client, "allocate please")));
  EXPECT_EQ(run_.run(read_all(*server, 15)), "allocate please");
  EXPECT_TRUE(run_.run(write_all(*server, "granted")));
  EXPECT_EQ(run_.run(read_all(*client, 7)), "granted");

  EXPECT_TRUE(run_.run(write_all(*client, "bye")));
  ASSERT_TRUE(client->shutdown_send());
  // Only 3 bytes come and the limit is 100, so this returns only because shutdown_send ended the
  // stream.
  EXPECT_EQ(run_.run(read_all(*server, 100)), "bye") << "what came before the end, then the end";
  const auto after = run_.run(client->write_some(std::vector<std::uint8_t>{1}));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().io_kind(), IoKind::NotConnected);

  // The client closed just its sending direction; the server can still write and the client can
  // still read.
  EXPECT_TRUE(run_.run(write_all(*server, "still open")));
  server.reset();
  EXPECT_EQ(run_.run(read_all(*client, 100)), "still open") << "a dropped side ends the stream";
}

TEST_F(VirtualNetworkTest, ALargeWriteWaitsForTheReaderToMakeRoom) {
  auto [client, server] = memory_stream_pair(at("10.0.0.1", 40000), at("10.0.0.3", 3478));
  const std::string big(600 * 1024, 'z');
  bool written = false;
  // The task keeps its own handle on the client, while written and big are captured by reference
  // and so must outlive it.
  run_.spawn([&, c = client]() -> asio::awaitable<void> { written = co_await write_all(*c, big); });
  run_.settle();
  EXPECT_FALSE(written) << "more than the stream holds";
  // Running the reader also drives the suspended writer, as both share one run time. 600 KiB in
  // chunks of at most 64 KiB take at least ten reads, and each frees room for more.
  EXPECT_EQ(run_.run(read_all(*server, big.size(), 64 * 1024)), big);
  run_.settle();
  EXPECT_TRUE(written);
}

TEST_F(VirtualNetworkTest, ADialReachesAListenerOfAnotherHostAndIsRefusedWhereNoneListens) {
  auto listener = c_->listen_tcp(at("10.0.0.3", 3478));
  ASSERT_TRUE(listener);
  EXPECT_FALSE(c_->listen_tcp(at("0.0.0.0", 3478))) << "the port is taken";

  // The dial completes before accept is called, so the listener holds the connection until someone
  // takes it.
  const auto dialed = run_.run(a_->dial_tcp(at("10.0.0.3", 3478)));
  ASSERT_TRUE(dialed);
  const auto accepted = run_.run((*listener)->accept());
  ASSERT_TRUE(accepted && *accepted);
  EXPECT_EQ((*dialed)->local_addr()->ip, make_address("10.0.0.1"));
  EXPECT_EQ((*accepted)->peer_addr(), (*dialed)->local_addr());
  EXPECT_TRUE(run_.run(write_all(**dialed, "turn")));
  EXPECT_EQ(run_.run(read_all(**accepted, 4)), "turn");

  // The host exists and listens on 3478, so the refusal is about the port alone.
  const auto refused = run_.run(a_->dial_tcp(at("10.0.0.3", 3479)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().cause(), "Connection refused");
}

}  // namespace
}  // namespace zb::ice::net
