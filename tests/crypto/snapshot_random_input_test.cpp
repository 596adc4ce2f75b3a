// Mutations of a real snapshot fed to the decoder: every input must give a state or an error
// value, never a crash or a read past the input (the sanitizer build checks the latter).

#include <gtest/gtest.h>

#include <random>

#include "crypto_test_support.hpp"
#include "support/random_input.hpp"

namespace zb::crypto::testing {
namespace {

TEST(CryptoSnapshotRandomInput, EveryMutationDecodesOrFailsCleanly) {
  SeededRandom random(0xf022);
  const PickleKey key = PickleKey::generate(random);
  CryptoState alice = new_identity(kAlice, random);
  const CryptoState bob = new_identity(kBob, random);
  alice.sessions[kBob].push_back(
      Session::create_outbound(
          alice.account, decode_curve25519_key(bob.public_bundle.curve25519).value(),
          decode_curve25519_key(bob.public_bundle.fallback_key).value(), random)
          .value());
  const Bytes original = encode_crypto_snapshot(alice, key).value();

  std::mt19937_64 rng(0x5eed);
  std::size_t decoded = 0;
  for (std::size_t i = 0; i < test::iterations(20000); ++i) {
    const Bytes input = test::mutate(original, rng, test::kJsonSignificant, 3);
    const auto state = decode_crypto_snapshot(input, key);
    if (state) {
      ++decoded;
      // Whatever decodes must encode again.
      EXPECT_TRUE(encode_crypto_snapshot(*state, key).has_value());
    } else {
      EXPECT_FALSE(state.error().to_string().empty());
    }
  }
  // Edits that only touch insignificant bytes (unknown whitespace, pickle padding) may still
  // decode, but most inputs must have been refused.
  EXPECT_LT(decoded, test::iterations(20000) / 2);
}

}  // namespace
}  // namespace zb::crypto::testing
