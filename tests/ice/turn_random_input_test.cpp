// Seeded random input into the TURN readers: byte streams into a TurnTcpConn and datagrams into
// the TURN client's reader. Inputs are built around valid frame headers so that the framing
// paths are reached, not only the invalid-kind refusal. ZB_FUZZ_ITERATIONS raises the count.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/random_input.hpp"
#include "turn_input.hpp"

namespace {

TEST(TurnRandomInput, ReadersStayWithinTheirBuffers) {
  std::mt19937_64 generator(0x7075726e);
  for (std::size_t i = 0; i < zb::test::iterations(5'000); ++i) {
    std::vector<std::uint8_t> input(generator() % 200);
    for (auto& byte : input) byte = static_cast<std::uint8_t>(generator());
    // Most frames get a header of a valid kind with a small length.
    for (std::size_t at = 1; at + 4 <= input.size() && generator() % 4 != 0; at += 4 + input[at + 3]) {
      input[at] &= 0x7F;
      input[at + 2] = 0;
      input[at + 3] %= 40;
    }
    // Exactly as long as the data, so that a read past it is seen by the sanitizers.
    auto copy = std::make_unique<std::uint8_t[]>(input.size());
    std::copy(input.begin(), input.end(), copy.get());
    const auto violation = zb::fuzz::check_turn_input(copy.get(), input.size());
    ASSERT_FALSE(violation) << *violation;
  }
}

}  // namespace
