// Host candidate gathering on the virtual network: a socket per address within the port range,
// multicast DNS names, 1:1 NAT addresses, and the shared mux.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent_gather.hpp"
#include "agent_test_support.hpp"

namespace zb::ice {
namespace {

using boost::asio::ip::make_address;
using test::AgentHarness;
using test::DiagnosticCapture;

// Hands out one connection for every username fragment and counts the calls.
class MuxDouble final : public UdpMux {
 public:
  explicit MuxDouble(std::shared_ptr<net::PacketConn> conn) : conn_(std::move(conn)) {}
  boost::asio::awaitable<net::NetResult<std::shared_ptr<net::PacketConn>>> get_conn(
      const std::string& ufrag) override {
    // Copies the fragment, since the parameter is a reference to the caller's string.
    asked.push_back(ufrag);
    // Callers all receive the same pointer, which lets a test compare connections by identity.
    co_return conn_;
  }
  void release_ufrag(const std::string&) override {}

  // Fragments in call order; comparing the whole vector checks the number of calls and their
  // arguments together.
  std::vector<std::string> asked;

 private:
  std::shared_ptr<net::PacketConn> conn_;
};

// Runs gather_candidates_local to its end on a host built for the test, then reads back what was
// filed in state_. Tests start from inputs(), change the fields they are about, and pass the
// result to gather().
class GatherHostTest : public ::testing::Test {
 protected:
  // Closing is a coroutine, so it has to happen while harness_ can still run it. filed() returns a
  // copy of the lists, so the candidates lock is not held during the closes.
  void TearDown() override {
    for (const auto& candidate : filed()) (void)harness_.finish(candidate->close());
  }

  // A host of its own with these addresses on one interface.
  std::shared_ptr<net::VirtualHost> host_with(const std::vector<std::string>& ips) {
    net::Interface eth{"eth1", {}};
    for (const std::string& ip : ips) {
      const auto address = make_address(ip);
      eth.addresses.push_back({address, static_cast<std::uint8_t>(address.is_v4() ? 24 : 64)});
    }
    return harness_.network()->add_host({eth});
  }

  // Defaults to both UDP families, with no mapper and no multicast DNS setting. The state must be
  // the fixture's own, or filed() would look in the wrong place.
  HostGatherInputs inputs(std::shared_ptr<net::VirtualHost> host) {
    HostGatherInputs made;
    made.network_types = {NetworkType::Udp4, NetworkType::Udp6};
    made.network = std::move(host);
    made.state = state_;
    return made;
  }

  static std::shared_ptr<const NatIpMapper> host_mapper(std::vector<std::string> ips) {
    auto made = new_nat_ip_mapper(CandidateType::Host, ips);
    // Two checks, because the call can fail or can succeed without giving a mapper. It throws
    // because gtest's ASSERT macros work only in functions that return void.
    if (!made || !*made) throw std::runtime_error("no mapper");
    return std::make_shared<const NatIpMapper>(std::move(**made));
  }

  // Returns once the gatherer has ended, so filed() can be called straight after.
  void gather(HostGatherInputs with) {
    harness_.finish(gather_candidates_local(std::move(with), stop_.subscriber));
  }

  std::vector<std::shared_ptr<Candidate>> filed() {
    // Flattens the lists of all candidate types while holding their lock. The order is that of the
    // map and its lists, so tests with several candidates compare sets and do not rely on
    // positions.
    return harness_.finish([](std::shared_ptr<IceAgentState> state)
                               -> boost::asio::awaitable<std::vector<std::shared_ptr<Candidate>>> {
      const auto guard = co_await state->local_candidates.lock.acquire();
      std::vector<std::shared_ptr<Candidate>> all;
      for (const auto& [type, list] : state->local_candidates.value) {
        all.insert(all.end(), list.begin(), list.end());
      }
      co_return all;
    }(state_));
  }

  // The address the socket is really bound to; candidate.address() may instead be a multicast DNS
  // name or an external address.
  static std::string bound_ip(const Candidate& candidate) {
    return format_ip(candidate.conn()->local_addr()->ip);
  }

  // Reads the agent's own fragment under its lock, for comparison with what the mux was asked for.
  std::string local_ufrag() {
    return harness_.finish([](std::shared_ptr<IceAgentState> state)
                               -> boost::asio::awaitable<std::string> {
      const auto guard = co_await state->ufrag_pwd.lock.acquire();
      co_return state->ufrag_pwd.value.local_ufrag;
    }(state_));
  }

  AgentHarness harness_;
  CloseBroadcast stop_;
  std::shared_ptr<IceAgentState> state_ = harness_.make_state();
};

TEST_F(GatherHostTest, EveryAddressGetsAUdpCandidateOnItsOwnSocket) {
  const DiagnosticCapture capture(LogLevel::Warn);
  gather(inputs(host_with({"192.168.1.10", "2001:db8::10"})));
  const auto candidates = filed();
  ASSERT_EQ(candidates.size(), 2u);
  std::set<std::string> addresses;
  for (const auto& candidate : candidates) {
    EXPECT_EQ(candidate->candidate_type(), CandidateType::Host);
    EXPECT_EQ(candidate->component(), 1);
    EXPECT_EQ(candidate->tcp_type(), TcpType::Unspecified);
    EXPECT_EQ(bound_ip(*candidate), candidate->address());
    EXPECT_EQ(candidate->conn()->local_addr()->port, candidate->port());
    // A candidate must carry the port the socket was given, not the 0 that asks for any port.
    EXPECT_NE(candidate->port(), 0);
    addresses.insert(candidate->address());
  }
  EXPECT_EQ(addresses, (std::set<std::string>{"192.168.1.10", "2001:db8::10"}));
  // Compares pointers: two addresses must mean two connections, not one shared between them.
  EXPECT_NE(candidates[0]->conn(), candidates[1]->conn());
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(GatherHostTest, QueryAndGatherAnnouncesTheNameAndSkipsTheMapper) {
  const DiagnosticCapture capture(LogLevel::Warn);
  auto with = inputs(host_with({"192.168.1.10", "192.168.1.11"}));
  with.mdns_mode = MdnsMode::QueryAndGather;
  with.mdns_name = "4f1c7a.local";
  with.ext_ip_mapper = host_mapper({"203.0.113.7"});
  gather(std::move(with));
  const auto candidates = filed();
  ASSERT_EQ(candidates.size(), 2u);
  std::set<std::string> resolved;
  for (const auto& candidate : candidates) {
    EXPECT_EQ(candidate->address(), "4f1c7a.local");
    EXPECT_EQ(candidate->network_type(), NetworkType::Udp4);
    // The name replaces only the announced address; the socket address still holds the real IP and
    // port.
    EXPECT_EQ(candidate->socket_address(), *candidate->conn()->local_addr());
    resolved.insert(format_ip(candidate->socket_address().ip));
  }
  EXPECT_EQ(resolved, (std::set<std::string>{"192.168.1.10", "192.168.1.11"}));
  // Both candidates carry the same name, so the port is what tells the announced endpoints apart.
  EXPECT_NE(candidates[0]->port(), candidates[1]->port());
  EXPECT_TRUE(capture.lines().empty()) << "no 1:1 NAT lookup is made";
}

TEST_F(GatherHostTest, AHostMapperAnnouncesTheExternalAddressOverTheLocalSocket) {
  const DiagnosticCapture capture(LogLevel::Warn);
  auto with = inputs(host_with({"192.168.1.10", "2001:db8::10"}));
  // An entry without a local part covers the IPv4 address here; the IPv6 address finds no mapping,
  // which leads to the else branch and the warning below.
  with.ext_ip_mapper = host_mapper({"203.0.113.7"});
  gather(std::move(with));
  const auto candidates = filed();
  ASSERT_EQ(candidates.size(), 2u);
  for (const auto& candidate : candidates) {
    if (candidate->network_type() == NetworkType::Udp4) {
      EXPECT_EQ(candidate->address(), "203.0.113.7");
      EXPECT_EQ(bound_ip(*candidate), "192.168.1.10");
    } else {
      EXPECT_EQ(candidate->address(), "2001:db8::10") << "an unmapped address keeps its own";
      EXPECT_EQ(bound_ip(*candidate), "2001:db8::10");
    }
  }
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"[controlled]: 1:1 NAT mapping is enabled but no external "
                                     "IP is found for 2001:db8::10"});
}

TEST_F(GatherHostTest, ASrflxMapperLeavesHostCandidatesAlone) {
  auto with = inputs(host_with({"192.168.1.10"}));
  // Built by hand because host_mapper always makes a mapper of type Host.
  auto mapper = new_nat_ip_mapper(CandidateType::ServerReflexive, {"203.0.113.7"});
  with.ext_ip_mapper = std::make_shared<const NatIpMapper>(std::move(**mapper));
  gather(std::move(with));
  const auto candidates = filed();
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0]->address(), "192.168.1.10");
}

// The network types choose the address families, never the transport.
struct FamilyCase {
  const char* name;
  std::vector<NetworkType> types;
  // The exact set expected; an empty one means that no candidate may be filed.
  std::set<std::string> addresses;
};

class GatherHostFamilies : public GatherHostTest,
                           public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(GatherHostFamilies, GiveUdpCandidatesOnTheirAddresses) {
  const DiagnosticCapture capture(LogLevel::Warn);
  auto with = inputs(host_with({"192.168.1.10", "2001:db8::10"}));
  with.network_types = GetParam().types;
  gather(std::move(with));
  std::set<std::string> addresses;
  for (const auto& candidate : filed()) {
    EXPECT_EQ(candidate->network_type(),
              make_address(candidate->address()).is_v4() ? NetworkType::Udp4 : NetworkType::Udp6);
    addresses.insert(candidate->address());
  }
  EXPECT_EQ(addresses, GetParam().addresses);
  // Also holds for the rows that select no family: ending with nothing is not worth a warning
  // there.
  EXPECT_TRUE(capture.lines().empty());
}

// In "UnspecifiedOnly" and "None" the loop over candidates never runs, so the comparison of
// address sets carries the check.
INSTANTIATE_TEST_SUITE_P(
    Table, GatherHostFamilies,
    ::testing::Values(
        FamilyCase{"TcpBoth", {NetworkType::Tcp4, NetworkType::Tcp6}, {"192.168.1.10", "2001:db8::10"}},
        FamilyCase{"Tcp4", {NetworkType::Tcp4}, {"192.168.1.10"}},
        FamilyCase{"Udp6", {NetworkType::Udp6}, {"2001:db8::10"}},
        FamilyCase{"UnspecifiedOnly", {NetworkType::Unspecified}, {}},
        FamilyCase{"None", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GatherHostTest, ABusyPortRangeCostsOnlyItsAddress) {
  const DiagnosticCapture capture(LogLevel::Warn);
  auto host = host_with({"192.168.1.10", "192.168.1.11"});
  // Keeps port 50000 busy on the first address only; the result stays in scope so that the socket
  // remains bound during gathering.
  auto taken = harness_.run().run(host->bind_udp({make_address("192.168.1.10"), 50000}));
  ASSERT_TRUE(taken);
  auto with = inputs(host);
  with.udp_network.form = UdpEphemeral{.port_min = 50000, .port_max = 50000};
  gather(std::move(with));
  const auto candidates = filed();
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0]->address(), "192.168.1.11");
  EXPECT_EQ(candidates[0]->port(), 50000);
  EXPECT_EQ(capture.lines_at(LogLevel::Warn),
            std::vector<std::string>{
                "[controlled]: could not listen udp 192.168.1.10: invalid port number"});
}

TEST_F(GatherHostTest, StoppedBeforeItsFirstAddressItBindsNothing) {
  auto with = inputs(host_with({"192.168.1.10"}));
  // Dropping the sender is the stop signal. It comes before gather(), so the gatherer finds itself
  // stopped before it handles the host's one address.
  stop_.sender.reset();
  gather(std::move(with));
  EXPECT_TRUE(filed().empty());
}

// Places a mux over one connection in front of a host with three addresses. SetUp must bind before
// the mux double is made, because the double hands out that very connection.
class GatherHostMuxTest : public GatherHostTest {
 protected:
  void SetUp() override {
    host_ = host_with({"192.168.1.10", "192.168.1.11", "2001:db8::10"});
    // Bound to the wildcard address, so one socket can stand for all the host's addresses; its
    // port, 4000, is the one candidates must show.
    auto conn = harness_.run().run(host_->bind_udp({make_address("0.0.0.0"), 4000}));
    ASSERT_TRUE(conn);
    mux_ = std::make_shared<MuxDouble>(*conn);
  }
  HostGatherInputs muxed() {
    auto with = inputs(host_);
    // The fixture keeps its own pointer to the mux, so asked can be read after the inputs have
    // been moved away.
    with.udp_network.form = UdpMuxed{mux_};
    return with;
  }

  std::shared_ptr<net::VirtualHost> host_;
  std::shared_ptr<MuxDouble> mux_;
};

TEST_F(GatherHostMuxTest, EveryAddressSharesTheOneConnection) {
  const DiagnosticCapture capture(LogLevel::Warn);
  auto with = muxed();
  with.mdns_mode = MdnsMode::QueryAndGather;  // no part in the mux's gathering
  with.mdns_name = "4f1c7a.local";
  gather(std::move(with));
  // Three addresses but a vector of one entry: the mux is asked once per gathering, with the
  // agent's local fragment.
  EXPECT_EQ(mux_->asked, std::vector<std::string>{local_ufrag()});
  const auto candidates = filed();
  ASSERT_EQ(candidates.size(), 3u);
  std::set<std::string> addresses;
  for (const auto& candidate : candidates) {
    EXPECT_EQ(candidate->port(), 4000);
    // Pointer equality with the first candidate shows that no address opened a socket of its own.
    EXPECT_EQ(candidate->conn(), candidates[0]->conn());
    addresses.insert(candidate->address());
  }
  EXPECT_EQ(addresses, (std::set<std::string>{"192.168.1.10", "192.168.1.11", "2001:db8::10"}));
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(GatherHostMuxTest, AnUnmappedAddressGetsNoCandidate) {
  const DiagnosticCapture capture(LogLevel::Warn);
  auto with = muxed();
  // Each entry pairs an external with a local address, and 2001:db8::10 has none. Over a mux such
  // an address is dropped, whereas with sockets of its own it keeps its local address.
  with.ext_ip_mapper = host_mapper({"203.0.113.7/192.168.1.10", "203.0.113.8/192.168.1.11"});
  gather(std::move(with));
  std::set<std::string> addresses;
  for (const auto& candidate : filed()) addresses.insert(candidate->address());
  EXPECT_EQ(addresses, (std::set<std::string>{"203.0.113.7", "203.0.113.8"}));
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"1:1 NAT mapping is enabled but not external IP is found "
                                     "for 2001:db8::10: external mapped IP not found"});
}

TEST_F(GatherHostMuxTest, NoUdpAddressEndsWithoutAskingTheMux) {
  const DiagnosticCapture capture(LogLevel::Warn);
  // Neither list yields an address here. That differs from gathering with own sockets, where Tcp4
  // alone still selects the IPv4 addresses.
  for (const auto& types : {std::vector<NetworkType>{NetworkType::Tcp4, NetworkType::Tcp6},
                            std::vector<NetworkType>{NetworkType::Unspecified}}) {
    auto with = muxed();
    with.network_types = types;
    gather(std::move(with));
  }
  EXPECT_TRUE(mux_->asked.empty());
  EXPECT_TRUE(filed().empty());
  const std::string line =
      "Failed to gather local candidates using UDP mux: Candidate IP could not be found";
  // The capture spans both rounds, so the same error is expected twice, once for each list of
  // types.
  EXPECT_EQ(capture.lines_at(LogLevel::Error), (std::vector<std::string>{line, line}));
}

}  // namespace
}  // namespace zb::ice
