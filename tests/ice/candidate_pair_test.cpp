/*
 * Checks candidate pairs on their own: the priority computed from both candidates and the role,
 * the text form, and how pairs are added to and found in an agent's checklist. The candidates,
 * local ones included, come from the harness's remote_host, since nothing is sent and no socket is
 * needed. The checklist tests run add_pair and find_pair through finish, which throws if a task
 * has to wait, and then read the checklist directly.
 */
#include "agent/candidate_pair.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "agent/agent_state.hpp"
#include "agent_test_support.hpp"

namespace zb::ice {
namespace {

using test::AgentHarness;

class CandidatePairTest : public ::testing::Test {
 protected:
  AgentHarness harness_;
};

// Swapping the role changes only the tie-break bit, which is 1 when the controlling side's
// candidate has the higher priority. Our local one is higher, so the value is one larger when we
// control.
TEST_F(CandidatePairTest, PriorityTakesTheControllingSideFromTheFrozenRole) {
  const auto local = harness_.remote_host("10.0.0.1", 5000, 2130706431);
  const auto remote = harness_.remote_host("10.0.0.2", 6000, 1694498815);
  EXPECT_EQ(CandidatePair(local, remote, true).priority(), 7277816996102668288u);
  EXPECT_EQ(CandidatePair(local, remote, false).priority(), 7277816996102668287u);
}

// With both at 2^32 - 1 the sum is (2^32 - 1) × (2^32 - 1) + 2 × (2^32 - 1) = 2^64 - 1. A factor
// of 2^32 in the first term would overflow.
TEST_F(CandidatePairTest, PriorityOfTheLargestInputsFillsSixtyFourBitsWithoutOverflow) {
  constexpr std::uint32_t kTop = std::numeric_limits<std::uint32_t>::max();
  const CandidatePair pair(harness_.remote_host("10.0.0.1", 5000, kTop),
                           harness_.remote_host("10.0.0.2", 6000, kTop), true);
  EXPECT_EQ(pair.priority(), std::numeric_limits<std::uint64_t>::max());
}

TEST_F(CandidatePairTest, TextFormShowsBothCandidatesWithTheirPriorities) {
  const auto pair = std::make_shared<CandidatePair>(
      harness_.remote_host("10.0.0.1", 5000, 7), harness_.remote_host("10.0.0.2", 6000, 5), true);
  // The priority is (2^32 - 1) × 5 + 2 × 7 + 1 = 21474836490; the IPv6 test below has us
  // controlled and so lacks the final 1.
  const std::string expected =
      "prio 21474836490 (local, prio 7) udp4 host 10.0.0.1:5000 <-> udp4 host 10.0.0.2:6000 "
      "(remote, prio 5)";
  EXPECT_EQ(pair_text(*pair), expected);
  EXPECT_EQ(fmt::format("{}", *pair), expected);
  EXPECT_EQ(optional_pair_text(pair), "Some(" + expected + ")");
  EXPECT_EQ(optional_pair_text(nullptr), "None");
}

TEST_F(CandidatePairTest, TextFormBracketsIpv6Addresses) {
  const CandidatePair pair(harness_.remote_host("fd00::1", 5000, 7),
                           harness_.remote_host("fd00::2", 6000, 5), false);
  EXPECT_EQ(pair_text(pair),
            "prio 21474836489 (local, prio 7) udp6 host [fd00::1]:5000 <-> udp6 host "
            "[fd00::2]:6000 (remote, prio 5)");
}

TEST_F(CandidatePairTest, FindPairGivesTheEarliestOfEqualPairs) {
  const auto state = harness_.make_state();
  const auto local = harness_.remote_host("10.0.0.1", 5000);
  const auto remote = harness_.remote_host("10.0.0.2", 6000);
  // An equal candidate that is another object still finds the pair.
  const auto remote_again = harness_.remote_host("10.0.0.2", 6000);
  const auto other = harness_.remote_host("10.0.0.3", 6000);

  harness_.finish(add_pair(*state, local, other));
  harness_.finish(add_pair(*state, local, remote));
  harness_.finish(add_pair(*state, local, remote));
  const auto& checklist = state->agent_conn->checklist.value;
  ASSERT_EQ(checklist.size(), 3u) << "add_pair makes no duplicate check";

  // Entries 1 and 2 are equal, and the earlier is expected. The next line swaps the arguments and
  // finds nothing, so local and remote aren't interchangeable.
  EXPECT_EQ(harness_.finish(find_pair(*state, *local, *remote_again)), checklist[1]);
  EXPECT_EQ(harness_.finish(find_pair(*state, *remote, *local)), nullptr);
  EXPECT_EQ(checklist[1]->state.load(), CandidatePairState::Waiting);
  EXPECT_EQ(checklist[1]->binding_request_count.load(), 0);
  EXPECT_FALSE(checklist[1]->nominated.load());
}

TEST_F(CandidatePairTest, APairKeepsTheRoleItWasMadeIn) {
  const auto state = harness_.make_state();
  const auto local = harness_.remote_host("10.0.0.1", 5000);
  const auto remote = harness_.remote_host("10.0.0.2", 6000);
  harness_.finish(add_pair(*state, local, remote));
  // The default configuration starts us as controlled. Changing the role affects only pairs made
  // afterwards, so the first keeps false.
  state->is_controlling.store(true);
  harness_.finish(add_pair(*state, local, remote));
  const auto& checklist = state->agent_conn->checklist.value;
  EXPECT_FALSE(checklist[0]->ice_role_controlling);
  EXPECT_TRUE(checklist[1]->ice_role_controlling);
}

}  // namespace
}  // namespace zb::ice
