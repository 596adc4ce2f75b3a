#pragma once

// The steps that attachments, chunks and voice notes share: sealing a whole item under a fresh
// key and nonce, checking a downloaded ciphertext against its record, and opening it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zb/base/base64.hpp"
#include "zb/base/error.hpp"
#include "zb/base/random.hpp"
#include "zb/crypto/sealing/seal_rules.hpp"

namespace zb::crypto::sealing {

struct SealedContent {
  Bytes ciphertext;
  std::string ciphertext_sha256;
  ContentKey key;
  ContentNonce nonce{};
};

// Draws a key and then a nonce from `random` and seals; a cipher failure is `failure`.
Result<SealedContent> seal_fresh(std::span<const std::uint8_t> plaintext, std::string_view aad,
                                 RandomSource& random, std::string_view failure);

// Whether the downloaded ciphertext has the declared length and lower-case hex digest.
bool ciphertext_matches(std::span<const std::uint8_t> ciphertext, std::uint64_t declared_size,
                        std::string_view declared_sha256);

// Opens with a decoded key and nonce (checked lengths) and requires `expected_size` bytes of
// plaintext; fails with `authentication_failure` or `size_failure`.
Result<Bytes> open_exact(std::span<const std::uint8_t> ciphertext, std::string_view aad,
                         const device_trust::SecureBytes& key,
                         const device_trust::SecureBytes& nonce, std::uint64_t expected_size,
                         std::string_view authentication_failure, std::string_view size_failure);

// Key and nonce as the records carry them.
std::string key_text(const ContentKey& key);
std::string nonce_text(const ContentNonce& nonce);

}  // namespace zb::crypto::sealing
