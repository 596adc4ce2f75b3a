// Key and signature texts: the lengths, padding and trailing-bit rules, and the Ed25519 point
// check.

#include "zb/crypto/key_text.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "crypto_test_support.hpp"

namespace zb::crypto::testing {
namespace {

// 32 bytes 0x00..0x1F as unpadded standard base64. The 43rd character carries the last four
// bits of byte 31 (1111) and two zero bits: 111100 is "8".
constexpr std::string_view kKeyText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

PublicKey counting_key() {
  PublicKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

TEST(CryptoKeyText, WritesUnpaddedStandardBase64) {
  EXPECT_EQ(encode_key_text(counting_key()), kKeyText);
  Signature signature{};
  signature.fill(0xFB);
  const std::string text = encode_signature_text(signature);
  // Three 0xFB bytes are "+/v7"; the 64th byte alone is 111110 11(0000): "+w".
  std::string expected;
  for (int i = 0; i < 21; ++i) expected += "+/v7";
  EXPECT_EQ(text, expected + "+w");
}

struct KeyTextCase {
  const char* name;
  std::string text;
  bool accepted;
};

void PrintTo(const KeyTextCase& c, std::ostream* os) {
  *os << c.name;
}

class CryptoCurve25519KeyText : public ::testing::TestWithParam<KeyTextCase> {};

TEST_P(CryptoCurve25519KeyText, AcceptsOnlyThirtyTwoBytesWithOptionalPadding) {
  const auto& c = GetParam();
  const auto key = decode_curve25519_key(c.text);
  ASSERT_EQ(key.has_value(), c.accepted) << error_text(key);
  if (c.accepted) {
    EXPECT_EQ(*key, counting_key());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CryptoCurve25519KeyText,
    ::testing::Values(
        KeyTextCase{"unpadded", std::string(kKeyText), true},
        KeyTextCase{"padded", std::string(kKeyText) + "=", true},
        KeyTextCase{"one_character_short", std::string(kKeyText.substr(0, 42)), false},
        KeyTextCase{"doubly_padded", std::string(kKeyText) + "==", false},
        KeyTextCase{"extra_character_unpadded", std::string(kKeyText) + "A", false},
        // "9" (111101) instead of "8" sets one of the two unused trailing bits.
        KeyTextCase{"trailing_bits", std::string(kKeyText.substr(0, 42)) + "9", false},
        KeyTextCase{"url_alphabet", "-" + std::string(kKeyText.substr(1)), false},
        KeyTextCase{"empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CryptoEd25519KeyText, RequiresAValidPoint) {
  // A real public key passes.
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
  crypto_sign_keypair(public_key.data(), secret_key.data());
  EXPECT_EQ(decode_ed25519_key(encode_key_text(public_key)).value(), public_key);

  // y = 2^255 - 19 + 1 is not a canonical encoding of any point.
  PublicKey non_canonical{};
  non_canonical.fill(0xFF);
  non_canonical[0] = 0xEE;
  non_canonical[31] = 0x7F;
  EXPECT_EQ(error_text(decode_ed25519_key(encode_key_text(non_canonical))),
            "key is not a valid Ed25519 point");

  // The text rules come first.
  EXPECT_NE(error_text(decode_ed25519_key("AAAA")).find("43 or 44 characters"), std::string::npos);
}

TEST(CryptoSignatureText, AcceptsSixtyFourBytesWithOrWithoutPadding) {
  Signature signature{};
  for (std::size_t i = 0; i < signature.size(); ++i)
    signature[i] = static_cast<std::uint8_t>(3 * i);
  const std::string text = encode_signature_text(signature);
  EXPECT_EQ(decode_signature_text(text).value(), signature);
  EXPECT_EQ(decode_signature_text(text + "==").value(), signature);
  EXPECT_FALSE(decode_signature_text(text.substr(0, 84)).has_value());  // 63 bytes
  EXPECT_FALSE(decode_signature_text(text + "=").has_value());          // bad padding
}

}  // namespace
}  // namespace zb::crypto::testing
