// The server-reflexive candidates of a 1:1 NAT mapping, gathered on the virtual network.

#include "agent/agent_gather.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent_test_support.hpp"

namespace zb::ice {
namespace {

using test::AgentHarness;
using test::DiagnosticCapture;

// Gathers straight into an agent state with no agent around it. The tests look at the candidates
// filed there and at the warnings, which name the step that failed.
class AgentGatherTest : public ::testing::Test {
 protected:
  std::shared_ptr<const NatIpMapper> mapper(std::vector<std::string> ips) {
    auto made = new_nat_ip_mapper(CandidateType::ServerReflexive, ips);
    // Both layers are checked: the mapper may be refused, or the call may succeed without giving
    // one.
    if (!made || !*made) throw std::runtime_error("no mapper");
    return std::make_shared<const NatIpMapper>(std::move(**made));
  }
  void gather(std::vector<NetworkType> types, std::shared_ptr<const NatIpMapper> with) {
    harness_.finish(gather_candidates_srflx_mapped(std::move(types), std::move(with),
                                                   harness_.host(), state_, 0, 0,
                                                   stop_.subscriber));
  }
  std::vector<std::shared_ptr<Candidate>> filed() {
    // The lists are kept by network type; flattening them lets a test count candidates whatever
    // type they were filed under.
    std::vector<std::shared_ptr<Candidate>> all;
    for (const auto& [type, list] : state_->local_candidates.value) {
      all.insert(all.end(), list.begin(), list.end());
    }
    return all;
  }
  void TearDown() override {
    // No agent owns these candidates, so nothing else in the test would close them.
    for (const auto& candidate : filed()) (void)harness_.finish(candidate->close());
  }

  AgentHarness harness_;
  CloseBroadcast stop_;
  std::shared_ptr<IceAgentState> state_ = harness_.make_state();
};

TEST_F(AgentGatherTest, ASoleIpv4AddressGivesOneUdp4Candidate) {
  const DiagnosticCapture capture(LogLevel::Warn);
  // Three types give one candidate. Udp4 finds the address, Udp6 has no IPv6 address to map to and
  // gives the warning, and Tcp4 yields neither a candidate nor a line.
  gather({NetworkType::Udp4, NetworkType::Udp6, NetworkType::Tcp4}, mapper({"203.0.113.7"}));
  const auto candidates = filed();
  ASSERT_EQ(candidates.size(), 1u);
  const auto& candidate = *candidates[0];
  EXPECT_EQ(candidate.candidate_type(), CandidateType::ServerReflexive);
  EXPECT_EQ(candidate.network_type(), NetworkType::Udp4);
  EXPECT_EQ(candidate.address(), "203.0.113.7");
  ASSERT_TRUE(candidate.related_address());
  // The socket is bound to the unspecified address, which becomes the related address. The
  // external address goes with the socket's own port, so both ports are equal.
  EXPECT_EQ(*candidate.related_address(), (RelatedAddress{"0.0.0.0", candidate.port()}));
  EXPECT_NE(candidate.port(), 0);

  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The port after the colon changes with the socket, so the line is checked only by its start and
  // its end.
  EXPECT_TRUE(lines[0].starts_with(
      "[controlled]: 1:1 NAT mapping is enabled but no external IP is found for [::]:"))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(": external mapped IP not found")) << lines[0];
}

TEST_F(AgentGatherTest, PairsOfRealAddressesMapNothingForTheUnspecifiedAddress) {
  const DiagnosticCapture capture(LogLevel::Warn);
  gather({NetworkType::Udp4}, mapper({"203.0.113.7/10.0.0.1"}));
  EXPECT_TRUE(filed().empty());
  EXPECT_EQ(capture.lines().size(), 1u);
}

TEST_F(AgentGatherTest, AnUnspecifiedNetworkTypeCannotMakeItsCandidate) {
  const DiagnosticCapture capture(LogLevel::Warn);
  // The lookup succeeds here, as the mapped address in the warning shows; it is making the
  // candidate that fails, and nothing is filed.
  gather({NetworkType::Unspecified}, mapper({"2001:db8::7"}));
  EXPECT_TRUE(filed().empty());
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(
      "[controlled]: Failed to create server reflexive candidate: unspecified 2001:db8::7 "))
      << lines[0];
  EXPECT_NE(lines[0].find("unable to determine networkType"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace zb::ice
