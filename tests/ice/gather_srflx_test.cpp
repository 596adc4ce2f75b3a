// Server-reflexive gathering against STUN server doubles: on loopback sockets for what goes
// on the wire, on the virtual network for name resolution, both on the virtual clock.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent_gather.hpp"
#include "agent_test_support.hpp"
#include "stun_binding_double.hpp"

namespace zb::ice {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using test::AgentHarness;
using test::DiagnosticCapture;
using Answer = test::StunBindingDouble::Answer;

// Gathers server-reflexive candidates from a STUN double and checks the requests it received, the
// candidates filed and the warnings logged. Loopback tests hand the gatherer a SystemNet, so
// packets cross real sockets while its time limit follows the harness's clock; the derived fixture
// serves the same double at two virtual addresses. The double has to be serving before a gathering
// starts, and its answer mode is set before that. Results collect in state_, and TearDown closes
// what was filed before it closes the loopback server.
class GatherSrflxTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& candidate : filed()) (void)harness_.run().run(candidate->close());
    // Null unless start_loopback_server ran; the virtual network tests hold their connections in
    // servers_.
    if (server_conn_) (void)harness_.run().run(server_conn_->close());
    // Lets coroutines woken by the closes finish while the members they use still exist.
    harness_.run().settle();
  }

  // The double on a loopback socket of its own; its URL text.
  std::string start_loopback_server(Answer answer, std::string_view scheme = "stun",
                                    std::string_view query = "") {
    // Set before serve() is spawned, so the first request already meets the chosen behaviour.
    server_.answer = answer;
    auto conn = harness_.run().run(system_->bind_udp(test::kLoopbackV4));
    if (!conn) throw std::runtime_error(conn.error().to_string());
    server_conn_ = *conn;
    harness_.run().spawn(server_.serve(server_conn_));
    // The port is read back from the bound socket, so the URL names the one the double really
    // listens on.
    return fmt::format("{}:127.0.0.1:{}{}", scheme, server_conn_->local_addr()->port, query);
  }

  // A plain function that returns the gatherer's awaitable, not a coroutine: the URLs are parsed
  // at the call, and gathering starts when the result is run.
  boost::asio::awaitable<void> gather(std::vector<std::string> urls,
                                      std::vector<NetworkType> types,
                                      std::shared_ptr<net::Net> network) {
    std::vector<IceUrl> parsed;
    for (const auto& url : urls) parsed.push_back(test::value_of(parse_ice_url(url)));
    return gather_candidates_srflx(std::move(parsed), std::move(types), 0, 0, std::move(network),
                                   state_, stop_.subscriber);
  }

  // Gathers over loopback sockets, waiting as long as the answers take.
  void gather_on_loopback(std::string url) {
    harness_.run().run(as_bool(gather({std::move(url)}, {NetworkType::Udp4}, system_)));
  }

  // Reads the lists without taking their lock, so call it only when no gathering is in progress.
  std::vector<std::shared_ptr<Candidate>> filed() {
    std::vector<std::shared_ptr<Candidate>> all;
    for (const auto& [type, list] : state_->local_candidates.value) {
      all.insert(all.end(), list.begin(), list.end());
    }
    return all;
  }

  // Gives a task without a result a value to return, so that it can be passed to run() like the
  // others. The task is taken by value, which keeps it alive in the frame, and moved because an
  // awaitable can be awaited only as an rvalue.
  static boost::asio::awaitable<bool> as_bool(boost::asio::awaitable<void> task) {
    co_await std::move(task);
    co_return true;
  }

  AgentHarness harness_;
  CloseBroadcast stop_;
  std::shared_ptr<IceAgentState> state_ = harness_.make_state();
  std::shared_ptr<net::SystemNet> system_ = std::make_shared<net::SystemNet>();
  test::StunBindingDouble server_;
  std::shared_ptr<net::PacketConn> server_conn_;
};

TEST_F(GatherSrflxTest, TheAnswerBecomesACandidateRelatedToTheUnspecifiedAddress) {
  gather_on_loopback(start_loopback_server(Answer::Mapped));
  const auto candidates = filed();
  ASSERT_EQ(candidates.size(), 1u);
  const Candidate& candidate = *candidates[0];
  EXPECT_EQ(candidate.candidate_type(), CandidateType::ServerReflexive);
  EXPECT_EQ(candidate.network_type(), NetworkType::Udp4);
  EXPECT_EQ(candidate.component(), 1);
  EXPECT_EQ(candidate.address(), "127.0.0.1");
  const SocketAddr socket = *candidate.conn()->local_addr();
  EXPECT_EQ(format_ip(socket.ip), "0.0.0.0");
  EXPECT_EQ(candidate.port(), socket.port) << "the double saw the socket's own port";
  EXPECT_EQ(candidate.related_address(), (RelatedAddress{"0.0.0.0", socket.port}));

  // The one request: a Binding request without attributes and a random transaction ID.
  ASSERT_EQ(server_.requests->size(), 1u);
  const auto& request = server_.requests->front();
  // 20 bytes is a bare STUN header, which leaves no room for attributes.
  ASSERT_EQ(request.size(), 20u);
  // Covers the fixed part: message type 0x0001, length 0 and the magic cookie 0x2112A442. The
  // other 12 bytes are the transaction ID, which differs from run to run and is not compared.
  EXPECT_EQ(std::vector<std::uint8_t>(request.begin(), request.begin() + 8),
            (std::vector<std::uint8_t>{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}));
}

TEST_F(GatherSrflxTest, EachRequestDrawsItsOwnTransactionId) {
  const std::string url = start_loopback_server(Answer::Mapped);
  // The same URL given twice makes two separate requests to one server.
  harness_.run().run(as_bool(gather({url, url}, {NetworkType::Udp4}, system_)));
  ASSERT_EQ(server_.requests->size(), 2u);
  // Both requests are bare headers that share their first 8 bytes, so a difference can only lie in
  // the transaction ID.
  EXPECT_NE((*server_.requests)[0], (*server_.requests)[1]);
}

TEST_F(GatherSrflxTest, AnotherTransactionsAnswerIsSkipped) {
  gather_on_loopback(start_loopback_server(Answer::DecoyFirst));
  const auto candidates = filed();
  ASSERT_EQ(candidates.size(), 1u);
  // The double reports the real source port only in the matching answer, so equality shows that
  // the gatherer read on past the decoy.
  EXPECT_EQ(candidates[0]->port(), candidates[0]->conn()->local_addr()->port)
      << "the decoy's port was not taken";
}

TEST_F(GatherSrflxTest, ATurnUrlOverTcpIsAskedOverUdp) {
  // The double listens on a UDP socket only, so a request that reaches it shows that transport=tcp
  // was not followed.
  gather_on_loopback(start_loopback_server(Answer::Mapped, "turn", "?transport=tcp"));
  EXPECT_EQ(server_.requests->size(), 1u);
  EXPECT_EQ(filed().size(), 1u);
}

TEST_F(GatherSrflxTest, ARefusalIsAStunErrorAndNoCandidate) {
  const DiagnosticCapture capture(LogLevel::Warn);
  const std::string url = start_loopback_server(Answer::Refuse);
  gather_on_loopback(url);
  EXPECT_TRUE(filed().empty());
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix =
      fmt::format("[controlled]: could not get server reflexive address udp4 {}: ", url);
  EXPECT_TRUE(lines[0].starts_with(prefix)) << lines[0];
  // 0x0020 is STUN's XOR-MAPPED-ADDRESS. The gatherer looks for it in the refusal too, so the
  // warning names the missing attribute and not the server's error code.
  EXPECT_TRUE(lines[0].ends_with("stun: attribute 0x0020 not found")) << lines[0];
}

TEST_F(GatherSrflxTest, ASilentServerRunsOutAfterFiveSeconds) {
  const DiagnosticCapture capture(LogLevel::Warn);
  const std::string url = start_loopback_server(Answer::Silent);
  auto run = harness_.start(gather({url}, {NetworkType::Udp4}, system_));
  // The request crosses a real socket, which moving the virtual clock does not hurry. The context
  // is therefore polled in real time, at most 100 times 10 ms, until the double has the request.
  for (int k = 0; k < 100 && server_.requests->empty(); ++k) {
    harness_.run().context().run_one_for(10ms);
  }
  ASSERT_EQ(server_.requests->size(), 1u);
  // 4999 ms must leave the run waiting and 1 ms more must end it, which pins the limit at exactly
  // 5 s.
  harness_.run().advance(4999ms);
  EXPECT_FALSE(run.done());
  harness_.run().advance(1ms);
  ASSERT_TRUE(run.done());
  EXPECT_TRUE(filed().empty());
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{fmt::format(
                "[controlled]: could not get server reflexive address udp4 {}: deadline has "
                "elapsed",
                url)});
}

// On the virtual network: the resolver table, both families, and the network types skipped.
class GatherSrflxOnVnet : public GatherSrflxTest {
 protected:
  void SetUp() override {
    net::Interface eth{"eth0", {{make_address("198.51.100.1"), 24}, {make_address("fd01::1"), 64}}};
    auto host = harness_.network()->add_host({eth});
    // One double serves both sockets, so server_.requests counts IPv4 and IPv6 requests together.
    for (const char* ip : {"198.51.100.1", "fd01::1"}) {
      auto conn = harness_.run().run(host->bind_udp({make_address(ip), 3478}));
      ASSERT_TRUE(conn);
      servers_.push_back(*conn);
      harness_.run().spawn(server_.serve(*conn));
    }
    // The IPv6 address comes first, so an IPv4 lookup passes only if it picks by family and does
    // not take the first entry.
    harness_.network()->add_name("dual.test", {make_address("fd01::1"), make_address("198.51.100.1")});
    harness_.network()->add_name("v6only.test", {make_address("fd01::1")});
  }
  // The servers' sockets close first; the base then closes the candidates and settles whatever is
  // left.
  void TearDown() override {
    for (const auto& conn : servers_) (void)harness_.run().run(conn->close());
    GatherSrflxTest::TearDown();
  }
  void gather_on_vnet(std::vector<std::string> urls, std::vector<NetworkType> types) {
    harness_.start(gather(std::move(urls), std::move(types), harness_.host()));
    // Lookup, request and answer all take place on the virtual network, so 1 ms is enough for
    // servers that answer.
    harness_.run().advance(1ms);
  }

  std::vector<std::shared_ptr<net::PacketConn>> servers_;
};

// Four types and two URLs make eight pairs. The TCP types drop four of them and one lookup fails,
// which leaves three requests and three candidates.
TEST_F(GatherSrflxOnVnet, EveryUdpTypeAsksEveryUrl) {
  gather_on_vnet({"stun:dual.test:3478", "stun:198.51.100.1:3478"},
                 {NetworkType::Udp4, NetworkType::Tcp4, NetworkType::Udp6, NetworkType::Tcp6});
  // udp4 asks 198.51.100.1 twice; udp6 asks fd01::1 for the name and fails on the IPv4 literal.
  EXPECT_EQ(server_.requests->size(), 3u);
  int v4 = 0, v6 = 0;
  for (const auto& candidate : filed()) {
    (candidate->network_type() == NetworkType::Udp4 ? v4 : v6) += 1;
  }
  EXPECT_EQ(v4, 2);
  EXPECT_EQ(v6, 1);
}

TEST_F(GatherSrflxOnVnet, ANameWithoutAnIpv4AddressIsNotAskedOverIpv4) {
  const DiagnosticCapture capture(LogLevel::Warn);
  gather_on_vnet({"stun:v6only.test:3478"}, {NetworkType::Udp4});
  // The lookup fails before anything is sent, so the double sees no request at all.
  EXPECT_TRUE(server_.requests->empty());
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"[controlled]: failed to resolve stun host: "
                                     "v6only.test:3478: No available ipv4 IP address found!"});
}

TEST_F(GatherSrflxOnVnet, AnIpv6ServerIsWrittenInBrackets) {
  const DiagnosticCapture capture(LogLevel::Warn);
  // One URL, two outcomes: udp4 finds no address and logs the warning, while udp6 asks the server
  // and files the one candidate.
  gather_on_vnet({"stun:[fd01::1]:3478"}, {NetworkType::Udp4, NetworkType::Udp6});
  EXPECT_EQ(server_.requests->size(), 1u);
  EXPECT_EQ(filed().size(), 1u);
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"[controlled]: failed to resolve stun host: "
                                     "[fd01::1]:3478: No available ipv4 IP address found!"});
}

TEST_F(GatherSrflxOnVnet, TcpTypesAloneAskNothing) {
  const DiagnosticCapture capture(LogLevel::Warn);
  gather_on_vnet({"stun:198.51.100.1:3478"}, {NetworkType::Tcp4, NetworkType::Tcp6});
  EXPECT_TRUE(server_.requests->empty());
  // TCP types are passed over silently, not reported as failures.
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(GatherSrflxOnVnet, AnUnspecifiedTypeIsAskedOverIpv6AndMakesNoCandidate) {
  const DiagnosticCapture capture(LogLevel::Warn);
  // Unlike the TCP types, this one is not skipped: the request goes out and is answered, and the
  // failure comes only when a candidate is made from the answer.
  gather_on_vnet({"stun:v6only.test:3478"}, {NetworkType::Unspecified});
  EXPECT_EQ(server_.requests->size(), 1u);
  EXPECT_TRUE(filed().empty());
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The name resolves to fd01::1, so the fd00::1 in the warning is not the server's address but
  // the mapped one from its answer.
  EXPECT_TRUE(lines[0].starts_with(
      "[controlled]: Failed to create server reflexive candidate: unspecified fd00::1 "))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with("unable to determine networkType")) << lines[0];
}

}  // namespace
}  // namespace zb::ice
