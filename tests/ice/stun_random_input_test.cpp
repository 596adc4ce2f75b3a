// Seeded random inputs for the STUN decoder: mutated sample messages must never crash or read
// past their end (the sanitizer build checks), and whatever is accepted must encode back to the
// same bytes and keep its typed readers safe. ZB_FUZZ_ITERATIONS raises the count.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ice_input.hpp"
#include "stun_samples.hpp"
#include "support/random_input.hpp"

namespace zb::ice {
namespace {

TEST(StunRandomInput, MutatedMessagesDecodeSafelyAndRoundTrip) {
  const std::vector<std::uint8_t>* seeds[] = {&test::kSampleRequest, &test::kSampleResponseV4,
                                              &test::kSampleResponseV6};
  std::mt19937_64 rng(0x57B4);
  for (std::size_t i = 0; i < zb::test::iterations(20'000); ++i) {
    const auto input = zb::test::mutate(*seeds[i % std::size(seeds)], rng, zb::test::kAnyByte, 3);
    const auto copy = zb::test::exact_copy(input);
    const auto violation = zb::fuzz::check_ice_input(copy.get(), input.size());
    ASSERT_FALSE(violation) << *violation;
  }
}

}  // namespace
}  // namespace zb::ice
