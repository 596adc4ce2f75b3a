// Seeded random datagrams and mutated binding requests on an agent's inbound path: none may
// crash it, change its role or teach more than one candidate for one source address.
// ZB_FUZZ_ITERATIONS raises the count.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ice_inbound_input.hpp"
#include "stun_samples.hpp"
#include "support/random_input.hpp"

namespace zb::ice {
namespace {

TEST(InboundRandomInput, MutatedDatagramsLeaveTheAgentConsistent) {
  const std::vector<std::uint8_t> seeds[] = {
      zb::fuzz::accepted_inbound_request(false), zb::fuzz::accepted_inbound_request(true),
      test::kSampleRequest, test::kSampleResponseV4, std::vector<std::uint8_t>(32, 0x42)};
  for (const auto& seed : seeds) {
    const auto violation = zb::fuzz::check_inbound_datagram(seed);
    ASSERT_FALSE(violation) << *violation;
  }
  std::mt19937_64 rng(0x1B0D);
  for (std::size_t i = 0; i < zb::test::iterations(3'000); ++i) {
    const auto input = zb::test::mutate(seeds[i % std::size(seeds)], rng, zb::test::kAnyByte, 3);
    const auto copy = zb::test::exact_copy(input);
    const auto violation = zb::fuzz::check_inbound_datagram({copy.get(), input.size()});
    ASSERT_FALSE(violation) << *violation;
  }
}

}  // namespace
}  // namespace zb::ice
