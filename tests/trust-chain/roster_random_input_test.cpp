// Seeded random inputs for the stored roster snapshot reader: mutated snapshots must never
// crash or read past their text, and whatever is accepted must re-encode to a canonical text
// that reads back as the same roster. ZB_FUZZ_ITERATIONS raises the count for long runs.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "chain_builder.hpp"
#include "support/random_input.hpp"
#include "zb/crypto/roster/verified_roster.hpp"
#include "zb/multi_device/roster_snapshot.hpp"
#include "zb/multi_device/trust_chain.hpp"

namespace chain_test {
namespace {

std::string seed_snapshot() {
  const TestDevice a = test_device(1);
  const TestDevice b = test_device(2);
  const TestDevice c = test_device(3);
  ChainBuilder builder;
  builder.genesis(a).admit(a, b).revoke(a, b).admit(a, c);
  const auto roster = zb::multi_device::verify_trust_chain(builder.chain(), std::nullopt);
  EXPECT_TRUE(roster);
  return zb::multi_device::encode_verified_roster_snapshot(*roster)->json;
}

// JSON structure, number and literal characters, letters, white space, a backslash and bytes
// that are not ASCII.
constexpr std::string_view kCharacters = "{}[],:\"0123456789-e. \nabcdefnultrue\\\xc3\xff";

TEST(RosterRandomInput, MutatedSnapshotsAreReadSafelyAndCanonically) {
  const std::string seed = seed_snapshot();
  std::mt19937_64 rng(0x5EED);
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < zb::test::iterations(200'000); ++i) {
    const std::string input = zb::test::mutate(seed, rng, kCharacters, 4);
    const auto roster = zb::crypto::read_verified_roster_json(input);
    if (!roster) continue;
    ++accepted;
    const auto snapshot = zb::multi_device::encode_verified_roster_snapshot(*roster);
    ASSERT_TRUE(snapshot);
    const auto again = zb::crypto::read_verified_roster_json(snapshot->json);
    ASSERT_TRUE(again) << input;
    ASSERT_EQ(*again, *roster) << input;
    ASSERT_EQ(zb::multi_device::encode_verified_roster_snapshot(*again)->json, snapshot->json);
  }
  // Whitespace and digit mutations keep some inputs readable, so the accepting path runs too.
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace chain_test
