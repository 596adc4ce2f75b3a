#pragma once

// The cipher and digest underneath every sealed item: XChaCha20-Poly1305 (libsodium) with
// associated data, SHA-256 (OpenSSL, which uses the CPU's SHA instructions where present), and
// the drawing of fresh content keys and nonces.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zb/base/base64.hpp"
#include "zb/base/error.hpp"
#include "zb/base/random.hpp"
#include "zb/crypto/sealing/seal_rules.hpp"

namespace zb::crypto::sealing {

using KeyView = std::span<const std::uint8_t, kContentKeySize>;
using NonceView = std::span<const std::uint8_t, kContentNonceSize>;

// Returns plaintext + tag, or nothing when the cipher refuses.
std::optional<Bytes> aead_seal(std::span<const std::uint8_t> plaintext, std::string_view aad,
                               KeyView key, NonceView nonce);
// Returns the plaintext, or nothing when the ciphertext does not authenticate.
std::optional<Bytes> aead_open(std::span<const std::uint8_t> ciphertext, std::string_view aad,
                               KeyView key, NonceView nonce);

using Sha256Digest = std::array<std::uint8_t, 32>;
// SHA-256 over the concatenation of `parts`.
Sha256Digest sha256(std::initializer_list<std::span<const std::uint8_t>> parts);

// A fresh key and then a fresh nonce, each its own request to `random`.
struct FreshKeys {
  ContentKey key;
  ContentNonce nonce{};
};
FreshKeys draw_key_and_nonce(RandomSource& random);

// Decodes a secret text by the strict text rule; fails with `decode_phrase` over the decoder's
// error, or with `length_error` when the result is not `length` bytes long.
Result<device_trust::SecureBytes> decode_secret_text(std::string_view text, std::size_t length,
                                                     std::string_view decode_phrase,
                                                     std::string_view length_error);

// The cipher wants fixed-size views of keys that decoding returns as buffers of checked length.
inline KeyView key_view(const device_trust::SecureBytes& key) {
  return KeyView(key.data(), kContentKeySize);
}
inline NonceView nonce_view(const device_trust::SecureBytes& nonce) {
  return NonceView(nonce.data(), kContentNonceSize);
}

}  // namespace zb::crypto::sealing
