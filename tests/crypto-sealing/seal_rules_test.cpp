// The key and nonce text rule and the ciphertext digest.

#include "zb/crypto/sealing/seal_rules.hpp"

#include <gtest/gtest.h>

#include "sealing_test_support.hpp"

namespace zb::crypto::testing {
namespace {

// Runs decode_fixed_bytes over a table of base64 texts and checks ciphertext_sha256 against a
// known digest and libsodium. Each row gives a text, the required length and the outermost error,
// so failures to decode stay distinct from texts that decode to the wrong length.
struct DecodeCase {
  std::string name;
  std::string text;
  std::size_t length;
  std::string expected_outer;  // empty: decodes
};

TEST(DecodeFixedBytes, AcceptsOnlyUnpaddedTextsOfTheRequiredLength) {
  const Bytes key32 = pattern(32, 7);
  const Bytes nonce24 = pattern(24, 9);
  const std::string key_text = reference_base64(key32);  // 43 characters
  // The last of 43 characters carries four data bits and two zero bits; "B" sets one of those two
  // and is refused, so a key has only one spelling. The empty text decodes to zero bytes and fails
  // on length alone.
  const std::vector<DecodeCase> cases = {
      {"32-byte key", key_text, 32, ""},
      {"24-byte nonce", reference_base64(nonce24), 24, ""},
      {"padded key", key_text + "=", 32, "decode attachment key"},
      {"url alphabet", reference_base64(Bytes(32, 0xFB)).replace(0, 1, "-"), 32,
       "decode attachment key"},
      {"non-zero trailing bits", key_text.substr(0, 42) + "B", 32, "decode attachment key"},
      {"31 bytes", reference_base64(pattern(31)), 32,
       "attachment key must contain exactly 32 bytes"},
      {"33 bytes", reference_base64(pattern(33)), 32,
       "attachment key must contain exactly 32 bytes"},
      {"empty", "", 32, "attachment key must contain exactly 32 bytes"},
      {"nonce of 23", reference_base64(pattern(23)), 24,
       "attachment key must contain exactly 24 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The label goes into the error text unchanged, which is why the 23-byte nonce is reported as
    // an attachment key.
    const auto decoded = decode_fixed_bytes("attachment key", c.text, c.length);
    if (c.expected_outer.empty()) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
      const Bytes expected = c.length == 32 ? key32 : nonce24;
      EXPECT_EQ(Bytes(decoded->span().begin(), decoded->span().end()), expected);
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().outermost_phrase(), c.expected_outer);
    }
  }
}

TEST(CiphertextSha256, IsLowerCaseHexOfTheWholeInput) {
  // FIPS 180-2 example: SHA-256("abc").
  EXPECT_EQ(ciphertext_sha256(bytes_of("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The size is 15,625 blocks of 64 bytes plus 3, so the digest has to include a partial last
  // block.
  const Bytes big = pattern(1'000'003, 5);
  EXPECT_EQ(ciphertext_sha256(big), reference_sha256_hex(big));
}

}  // namespace
}  // namespace zb::crypto::testing
