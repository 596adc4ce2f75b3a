// Mutations of a real envelope and its bound content fed to the readers and to decryption:
// every input must give a record or an error value, never a crash or a read past the input
// (the sanitizer build checks the latter), and what is read writes back to the same record.

#include <gtest/gtest.h>

#include "crypto_test_support.hpp"
#include "support/random_input.hpp"
#include "zb/crypto/envelope.hpp"

namespace zb::crypto::testing {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return as_bytes(text);
}

TEST(CryptoEnvelopeRandomInput, EveryMutationReadsOrFailsCleanly) {
  SeededRandom random(0xe17e);
  CryptoState alice = new_identity(kAlice, random);
  CryptoState bob = new_identity(kBob, random);
  const auto bob_keys = local_identity_keys(bob).value();
  const auto alice_keys = local_identity_keys(alice).value();
  const Uuid conversation = id("c0000000-0000-4000-8000-0000000000c1");
  const Uuid event = id("e0000000-0000-4000-8000-000000000001");
  const Bytes envelope = encrypt_for_trusted_device(alice, bob_keys, conversation, event, "text",
                                                    as_bytes("hello"), random)
                             .value();
  const std::string content = encode_bound_content(
      {1, conversation, kAlice, kBob, event, "text", {104, 105}});

  std::mt19937_64 rng(0x5eed);
  for (std::size_t i = 0; i < test::iterations(300000); ++i) {
    const Bytes input = test::mutate(i % 2 == 0 ? envelope : Bytes(content.begin(), content.end()),
                                     rng, test::kJsonSignificant, 3);
    if (i % 2 == 0) {
      if (const auto read = read_olm_envelope(input)) {
        EXPECT_EQ(read_olm_envelope(bytes_of(encode_olm_envelope(*read))).value(), *read);
      }
      // A few inputs go all the way through decryption on one long-lived state.
      if (i % 64 == 0) {
        (void)decrypt_trusted_device_envelope(bob, alice_keys, input, conversation, event);
      }
    } else if (const auto read = read_bound_content(input)) {
      EXPECT_EQ(read_bound_content(bytes_of(encode_bound_content(*read))).value(), *read);
    }
  }
}

}  // namespace
}  // namespace zb::crypto::testing
