#pragma once

// Independent reference computations for the sealing tests: the cipher, the digest and the text
// form are called straight from libsodium, never through the code under test.

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zb/base/base64.hpp"
#include "zb/base/error.hpp"
#include "zb/base/random.hpp"
#include "zb/base/uuid.hpp"

namespace zb::crypto::testing {

inline Uuid uuid(std::string_view text) {
  return Uuid::parse(text).value();
}

inline const Uuid kConversation = uuid("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
inline const Uuid kEvent = uuid("a1b2c3d4-e5f6-4789-8abc-def012345678");
inline const Uuid kOtherId = uuid("00000000-0000-4000-8000-000000000001");
inline const Uuid kBlob = uuid("b10bb10b-0000-4000-8000-00000000b10b");

inline Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Deterministic filler bytes.
inline Bytes pattern(std::size_t size, std::uint8_t salt = 0) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + salt);
  return out;
}

// The key and nonce that a seal draws first from SeededRandom(seed): a 32-byte request, then a
// 24-byte one.
struct DrawnKeys {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 24> nonce{};
};
inline DrawnKeys replay_key_and_nonce(std::uint64_t seed) {
  SeededRandom random(seed);
  DrawnKeys keys;
  random.fill(keys.key);
  random.fill(keys.nonce);
  return keys;
}

inline Bytes reference_seal(std::span<const std::uint8_t> plaintext, std::string_view aad,
                            std::span<const std::uint8_t> key,
                            std::span<const std::uint8_t> nonce) {
  Bytes out(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long length = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &length, plaintext.data(),
                                             plaintext.size(),
                                             reinterpret_cast<const unsigned char*>(aad.data()),
                                             aad.size(), nullptr, nonce.data(), key.data());
  return out;
}

inline std::string reference_sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Standard-alphabet base64 without padding, straight from libsodium.
inline std::string reference_base64(std::span<const std::uint8_t> bytes) {
  const int variant = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.resize(out.size() - 1);
  return out;
}

// Checks one row of an opening table: with no expected failure the bytes open to `expected`,
// otherwise the opening fails with exactly that outermost phrase.
inline void expect_opened(const Result<Bytes>& opened, const std::string& expected_outer,
                          const Bytes& expected) {
  if (expected_outer.empty()) {
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    EXPECT_EQ(*opened, expected);
  } else {
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().outermost_phrase(), expected_outer) << opened.error().to_string();
  }
}

}  // namespace zb::crypto::testing
