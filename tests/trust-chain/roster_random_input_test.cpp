// Seeded random inputs for the stored roster snapshot reader: mutated snapshots must never
// crash or read past their text, and whatever is accepted must re-encode to a canonical text
// that reads back as the same roster. ZB_FUZZ_ITERATIONS raises the count for long runs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "chain_builder.hpp"
#include "zb/crypto/roster/verified_roster.hpp"
#include "zb/multi_device/roster_snapshot.hpp"
#include "zb/multi_device/trust_chain.hpp"

namespace chain_test {
namespace {

std::size_t iterations() {
  const char* configured = std::getenv("ZB_FUZZ_ITERATIONS");
  return configured != nullptr ? std::strtoull(configured, nullptr, 10) : 200'000;
}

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

std::string mutate(std::string text, std::mt19937_64& rng) {
  static constexpr std::string_view kCharacters = "{}[],:\"0123456789-e. \nabcdefnultrue\\\xc3\xff";
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  const int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    const std::size_t at = pick(text.size() + 1);
    switch (rng() % 5) {
      case 0:
        if (!text.empty()) text[pick(text.size())] = kCharacters[pick(kCharacters.size())];
        break;
      case 1:
        text.insert(at, 1, kCharacters[pick(kCharacters.size())]);
        break;
      case 2:
        if (at < text.size()) text.erase(at, 1 + pick(8));
        break;
      case 3:
        text.resize(pick(text.size() + 1));
        break;
      default: {
        // Copies a slice of the text elsewhere, which repeats members and values.
        const std::size_t from = pick(text.size());
        const std::string slice = text.substr(from, 1 + pick(40));
        text.insert(pick(text.size() + 1), slice);
      }
    }
  }
  return text;
}

TEST(RosterRandomInput, MutatedSnapshotsAreReadSafelyAndCanonically) {
  const std::string seed = seed_snapshot();
  std::mt19937_64 rng(0x5EED);
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < iterations(); ++i) {
    const std::string input = mutate(seed, rng);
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
