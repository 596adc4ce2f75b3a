// Mutations of a real snapshot fed to the decoder: every input must give a state or an error
// value, never a crash or a read past the input (the sanitizer build checks the latter).
// ZB_FUZZ_ITERATIONS raises the number of inputs for the soak run.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "crypto_test_support.hpp"

namespace zb::crypto::testing {
namespace {

std::size_t iterations() {
  const char* configured = std::getenv("ZB_FUZZ_ITERATIONS");
  return configured != nullptr ? std::strtoull(configured, nullptr, 10) : 20000;
}

// One random edit: flip a bit, overwrite a byte with a JSON-significant one, delete a run,
// duplicate a run, or cut the input short.
void mutate(Bytes& input, std::mt19937_64& rng) {
  static constexpr char kSignificant[] = "{}[],:\"\\0123456789-e.ntfl= ";
  if (input.empty()) {
    input.push_back('{');
    return;
  }
  const std::size_t at = rng() % input.size();
  const std::size_t run = std::min<std::size_t>(1 + rng() % 16, input.size() - at);
  switch (rng() % 5) {
    case 0:
      input[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      break;
    case 1:
      input[at] = static_cast<std::uint8_t>(kSignificant[rng() % (sizeof kSignificant - 1)]);
      break;
    case 2:
      input.erase(input.begin() + static_cast<std::ptrdiff_t>(at),
                  input.begin() + static_cast<std::ptrdiff_t>(at + run));
      break;
    case 3:
      input.insert(input.begin() + static_cast<std::ptrdiff_t>(at),
                   input.begin() + static_cast<std::ptrdiff_t>(at),
                   input.begin() + static_cast<std::ptrdiff_t>(at + run));
      break;
    default:
      input.resize(at);
      break;
  }
}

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
  for (std::size_t i = 0; i < iterations(); ++i) {
    Bytes input = original;
    const std::size_t edits = 1 + rng() % 3;
    for (std::size_t e = 0; e < edits; ++e) mutate(input, rng);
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
  EXPECT_LT(decoded, iterations() / 2);
}

}  // namespace
}  // namespace zb::crypto::testing
