// The multicast DNS connection and its making, on the virtual network only: no test here joins
// a group or sends to 224.0.0.251 on the machine's interfaces.

#include "mdns/mdns_conn.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mdns/dns_message.hpp"
#include "mdns/mdns.hpp"
#include "net/vnet.hpp"
#include "net_test_support.hpp"
#include "zb/base/random.hpp"

namespace zb::ice {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::make_address;

// The wildcard address with the multicast DNS port: a connection opened here is not tied to one
// address of its host.
const SocketAddr kAnyPort5353{make_address("0.0.0.0"), 5353};

// Three hosts on one virtual network: a (10.0.0.1), b (10.0.0.2) and c (10.0.0.3).
class MdnsConnTest : public ::testing::Test {
 protected:
  // Starts the task and lets it run as far as it can without the clock moving. The returned slot
  // is empty while the task still waits. It is shared with the spawned wrapper, so a test can
  // advance the clock and look again, and the wrapper can still write its result after the test
  // has dropped the slot.
  template <class T>
  std::shared_ptr<std::optional<T>> start(asio::awaitable<T> task) {
    auto result = std::make_shared<std::optional<T>>();
    // An awaitable can only be moved, so it is moved into the capture and out again when awaited;
    // without `mutable` the capture would be const and the second move would not compile.
    run_.spawn([result, task = std::move(task)]() mutable -> asio::awaitable<void> {
      result->emplace(co_await std::move(task));
    });
    run_.settle();
    return result;
  }
  // For tasks that must end without time passing. One that still waits becomes an exception, which
  // fails the test, instead of a read from an empty optional.
  template <class T>
  T finish(asio::awaitable<T> task) {
    auto result = start(std::move(task));
    if (!*result) throw std::runtime_error("the task waits instead of ending");
    return std::move(**result);
  }

  // Each opened connection is also kept in opened_, so it stays alive and gets closed in TearDown
  // even when the test ignores the returned pointer.
  std::shared_ptr<MdnsConn> open(net::VirtualHost& host, std::vector<std::string> names,
                                 SocketAddr address = kAnyPort5353) {
    mdns::MdnsConnSettings settings;
    settings.local_names = std::move(names);
    // Questions are repeated by this clock, so run_.advance decides when the next one is sent.
    settings.clock = &run_.clock();
    auto conn = finish(mdns::open_mdns_conn(host, address, std::move(settings)));
    if (!conn) throw std::runtime_error(conn.error().to_string());
    opened_.push_back(*conn);
    return *conn;
  }

  // A query with its caller's close signal, which the test may drop.
  struct Query {
    // Dropping this sender cancels the query, so it has to be kept for as long as the query should
    // go on.
    CloseBroadcast::Sender caller;
    std::shared_ptr<std::optional<IceResult<MdnsAnswer>>> result;
  };
  Query query(MdnsConn& conn, std::string name) {
    CloseBroadcast signal;
    auto result = start(conn.query(std::move(name), signal.subscriber));
    // The sender moves out to the caller. Left in the local `signal`, it would die on return and
    // cancel the query at once.
    return {std::move(signal.sender), result};
  }

  // A plain socket of host c in the group that counts the questions it sees.
  std::shared_ptr<int> count_questions() {
    auto socket = finish(c_->bind_multicast_udp(kAnyPort5353, mdns::kGroupV4));
    if (!socket) throw std::runtime_error(socket.error().to_string());
    auto count = std::make_shared<int>(0);
    run_.spawn([conn = *socket, count]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> buffer(9000);
      // The loop ends when receiving fails, which closing the socket in TearDown brings about.
      // Only the first `size` bytes are decoded, since the rest of the buffer may hold an earlier
      // packet.
      while (auto received = co_await conn->recv_from(buffer)) {
        auto message = mdns::decode_dns_message(std::span(buffer).first(received->size));
        // Responses are skipped, so an answer sent to the group does not raise the count.
        if (message && !message->header.is_response()) *count += 1;
      }
    });
    listeners_.push_back(*socket);
    return count;
  }

  // Results are dropped because a connection that the test has already closed fails its second
  // close. `start` is used and not `finish`, so a close that still waits does not throw here.
  void TearDown() override {
    for (const auto& conn : opened_) (void)start(conn->close());
    for (const auto& socket : listeners_) (void)start(socket->close());
  }

  static net::Interface interface_of(const char* ip) { return {"eth0", {{make_address(ip), 24}}}; }

  // The initializers below read the members above them, so the order must stay. The run time is
  // declared first and destroyed last, after the connections and sockets that use its clock.
  test::DrivenRunTime run_;
  SeededRandom random_{7};
  std::shared_ptr<net::VirtualNetwork> network_ =
      net::VirtualNetwork::create(run_.clock(), random_);
  std::shared_ptr<net::VirtualHost> a_ = network_->add_host({interface_of("10.0.0.1")});
  std::shared_ptr<net::VirtualHost> b_ = network_->add_host({interface_of("10.0.0.2")});
  std::shared_ptr<net::VirtualHost> c_ = network_->add_host({interface_of("10.0.0.3")});
  std::vector<std::shared_ptr<MdnsConn>> opened_;
  std::vector<std::shared_ptr<net::PacketConn>> listeners_;
};

TEST_F(MdnsConnTest, AnswersForItsNameWithTheAddressItWasAskedOn) {
  open(*a_, {"alpha.local"});
  const auto b = open(*b_, {});
  // Names match without regard to case: host a holds "alpha.local".
  const auto found = query(*b, "Alpha.LOCAL");
  ASSERT_TRUE(*found.result) << "answered at once";
  ASSERT_TRUE(**found.result) << (**found.result).error().message();
  EXPECT_EQ((**found.result)->ip, make_address("10.0.0.1"));
  EXPECT_EQ((**found.result)->from, (SocketAddr{make_address("10.0.0.1"), 5353}));
}

TEST_F(MdnsConnTest, RepeatsTheQuestionEverySecondUntilTheCallerGivesUp) {
  const auto questions = count_questions();
  open(*a_, {"alpha.local"});
  const auto b = open(*b_, {});
  auto pending = query(*b, "nobody.local");
  // The first question leaves at once and the next exactly 1000 ms later, so 999 ms add none and
  // one more millisecond does. Host a stays silent, as the name is not its own.
  EXPECT_EQ(*questions, 1);
  run_.advance(999ms);
  EXPECT_EQ(*questions, 1);
  run_.advance(1ms);
  EXPECT_EQ(*questions, 2);
  run_.advance(1s);
  EXPECT_EQ(*questions, 3);
  EXPECT_FALSE(*pending.result);

  pending.caller.reset();
  // Cancelling needs no clock movement; the waiting task only has to run again to notice the
  // dropped sender.
  run_.settle();
  ASSERT_TRUE(*pending.result);
  ASSERT_FALSE(**pending.result);
  EXPECT_EQ((**pending.result).error().variant(), IceErrorCode::Mdns);
  EXPECT_EQ((**pending.result).error().message(), "mDNS: the query was cancelled");
  run_.advance(5s);
  EXPECT_EQ(*questions, 3) << "a finished query asks no more";
}

TEST_F(MdnsConnTest, ClosingEndsPendingQueriesAndASecondCloseFails) {
  const auto b = open(*b_, {});
  auto first = query(*b, "one.local");
  auto second = query(*b, "two.local");
  // Both queries are waiting at this point. `finish` settles the run time, so they have ended as
  // well when it returns.
  ASSERT_TRUE(finish(b->close()));
  for (const auto* pending : {&first, &second}) {
    ASSERT_TRUE(*pending->result);
    ASSERT_FALSE(**pending->result);
    EXPECT_EQ((**pending->result).error().message(), "mDNS: connection is closed");
  }
  const auto again = finish(b->close());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "mDNS: connection is closed");
  const auto late = query(*b, "three.local");
  ASSERT_TRUE(*late.result);
  EXPECT_FALSE(**late.result);
  // The connection is already closed; TearDown would only get one more failure from it.
  opened_.clear();
}

TEST_F(MdnsConnTest, ABadPacketIsLoggedAndTheConnectionGoesOn) {
  const test::DiagnosticCapture capture(LogLevel::Debug);
  open(*a_, {"alpha.local"});
  const auto b = open(*b_, {});
  // Port 0 lets the virtual network choose, and the expected log line relies on its first choice
  // for this host being 49152.
  auto socket = finish(c_->bind_udp({make_address("10.0.0.3"), 0}));
  ASSERT_TRUE(socket);
  // Three bytes are fewer than the twelve of a DNS header, so decoding stops there.
  const std::vector<std::uint8_t> junk{1, 2, 3};
  ASSERT_TRUE(finish((*socket)->send_to(junk, {mdns::kGroupV4, 5353})));
  run_.settle();
  const auto lines = capture.lines_at(LogLevel::Debug);
  ASSERT_FALSE(lines.empty());
  // Hosts a and b both listen to the group, so the test checks the first line and not how many
  // there are.
  EXPECT_EQ(lines.front(),
            "mDNS: dropped a packet from 10.0.0.3:49152: read DNS message: the header runs past "
            "the packet");
  const auto found = query(*b, "alpha.local");
  ASSERT_TRUE(*found.result && **found.result);
}

// create_mdns_conn: the modes, the destination text and opening failures.
class CreateMdnsConnTest : public MdnsConnTest {
 protected:
  IceResult<std::shared_ptr<MdnsConn>> create(MdnsMode mode, const std::string& dest,
                                              net::VirtualHost& host) {
    auto made = finish(create_mdns_conn(mode, "alpha.local", dest, host, run_.clock()));
    // Success can hold a null pointer, as in Disabled mode, and TearDown calls close on each entry
    // of opened_.
    if (made && *made) opened_.push_back(*made);
    return made;
  }
  // Whether a query from host c on `port` for `name` is answered within three seconds.
  bool answered(const std::string& name, std::uint16_t port = 5353) {
    // The asker is reused by later calls for the same port, so a test can ask several names
    // without opening the port twice.
    if (!askers_.contains(port)) askers_[port] = open(*c_, {}, {make_address("0.0.0.0"), port});
    auto pending = query(*askers_[port], name);
    // The full three seconds pass even after a quick answer. `pending` keeps the sender alive
    // meanwhile, so a query without a result met silence and was not cancelled.
    run_.advance(3s);
    return *pending.result && **pending.result;
  }

  std::map<std::uint16_t, std::shared_ptr<MdnsConn>> askers_;
};

TEST_F(CreateMdnsConnTest, DisabledMakesNothingAndChecksNothing) {
  const test::DiagnosticCapture capture(LogLevel::Trace);
  // The destination is not parsed in this mode, so even unusable text gives success with a null
  // connection.
  const auto made = create(MdnsMode::Disabled, "not an address", *a_);
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, nullptr);
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(CreateMdnsConnTest, QueryOnlyOnTheDefaultAddressAnswersForNoName) {
  const test::DiagnosticCapture capture(LogLevel::Info);
  const auto made = create(MdnsMode::QueryOnly, "", *a_);
  ASSERT_TRUE(made && *made);
  EXPECT_EQ(capture.lines_at(LogLevel::Info),
            std::vector<std::string>{"mDNS is using 0.0.0.0:5353 as dest_addr"});
  // The connection was given this name but does not answer for it: in this mode it only asks.
  EXPECT_FALSE(answered("alpha.local"));
}

TEST_F(CreateMdnsConnTest, QueryAndGatherAnswersForExactlyTheHostName) {
  ASSERT_TRUE(create(MdnsMode::QueryAndGather, "", *a_));
  EXPECT_TRUE(answered("alpha.local"));
  EXPECT_FALSE(answered("beta.local"));
}

TEST_F(CreateMdnsConnTest, AnotherPortIsUsedAsGiven) {
  const test::DiagnosticCapture capture(LogLevel::Info);
  ASSERT_TRUE(create(MdnsMode::QueryAndGather, "0.0.0.0:5354", *a_));
  EXPECT_EQ(capture.lines_at(LogLevel::Info),
            std::vector<std::string>{"mDNS is using 0.0.0.0:5354 as dest_addr"});
  // The asker is opened on 5354 too, because a connection bound there receives nothing that is
  // sent to 5353.
  EXPECT_TRUE(answered("alpha.local", 5354));
}

TEST_F(CreateMdnsConnTest, ABracketedIpv6DestinationAsksAndAnswersWithIpv6Addresses) {
  const test::DiagnosticCapture capture(LogLevel::Info);
  // New hosts are needed here, since a, b and c have only IPv4 addresses.
  const auto v6_a = network_->add_host({{"eth0", {{make_address("fd00::10"), 64}}}});
  const auto v6_b = network_->add_host({{"eth0", {{make_address("fd00::20"), 64}}}});
  ASSERT_TRUE(create(MdnsMode::QueryAndGather, "[::]:5353", *v6_a));
  EXPECT_EQ(capture.lines_at(LogLevel::Info),
            std::vector<std::string>{"mDNS is using [::]:5353 as dest_addr"});
  const auto asker = open(*v6_b, {}, {make_address("::"), 5353});
  const auto found = query(*asker, "alpha.local");
  ASSERT_TRUE(*found.result && **found.result);
  EXPECT_EQ((**found.result)->ip, make_address("fd00::10"));
}

TEST_F(CreateMdnsConnTest, ANameAsDestinationFailsBeforeAnythingIsOpened) {
  const test::DiagnosticCapture capture(LogLevel::Trace);
  const auto made = create(MdnsMode::QueryOnly, "mdns.local:5353", *a_);
  ASSERT_FALSE(made);
  // The variant is ParseIp and not Mdns: a host name is not resolved, and parsing comes before
  // opening.
  EXPECT_EQ(made.error().variant(), IceErrorCode::ParseIp);
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_TRUE(finish(a_->bind_udp(kAnyPort5353))) << "port 5353 is still free";
}

TEST_F(CreateMdnsConnTest, AFailedOpeningIsAnMdnsError) {
  // This plain bind holds the port until `taken` goes out of scope, so the multicast bind on the
  // same host is refused.
  auto taken = finish(a_->bind_udp(kAnyPort5353));
  ASSERT_TRUE(taken);
  const auto made = create(MdnsMode::QueryOnly, "", *a_);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().variant(), IceErrorCode::Mdns);
  EXPECT_EQ(made.error().message(), "mDNS: open 0.0.0.0:5353: Address already in use");
}

TEST(MdnsHostName, GeneratedNamesAreRandomVersion4UuidsUnderLocal) {
  SeededRandom random(5);
  // The 4 that opens the third group is the UUID version; 8, 9, a or b opens the fourth because
  // the variant bits there are 10.
  const auto form = ::testing::MatchesRegex(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.local");
  const std::string first = generate_mdns_host_name(random);
  const std::string second = generate_mdns_host_name(random);
  EXPECT_NE(first, second);
  for (const auto& name : {first, second}) {
    // 36 characters of UUID and 6 of ".local".
    EXPECT_EQ(name.size(), 42u);
    EXPECT_THAT(name, form);
  }
}

}  // namespace
}  // namespace zb::ice
