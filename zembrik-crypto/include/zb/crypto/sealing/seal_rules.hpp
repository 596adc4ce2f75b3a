#pragma once

// Rules shared by every sealed item (attachments, chunks, voice notes, call frames): the cipher's
// sizes, the key and nonce types, their text form and the ciphertext digest.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zb/base/base64.hpp"
#include "zb/base/error.hpp"
#include "zb/device_trust/secure_bytes.hpp"

namespace zb::crypto {

// XChaCha20-Poly1305: a ciphertext is its plaintext followed by a 16-byte tag.
inline constexpr std::size_t kContentKeySize = 32;
inline constexpr std::size_t kContentNonceSize = 24;
inline constexpr std::size_t kContentTagSize = 16;

// A content key is wiped from memory when it goes out of scope.
using ContentKey = device_trust::Secret32;
using ContentNonce = std::array<std::uint8_t, kContentNonceSize>;

// Keys and nonces travel as standard-alphabet base64 without padding.
inline constexpr Base64 kSealTextForm = Base64::std_unpadded;

// Decodes a key or nonce text strictly and requires exactly `length` bytes. Failures:
// "decode <label>" over the decoder's error, or "<label> must contain exactly <length> bytes".
Result<device_trust::SecureBytes> decode_fixed_bytes(std::string_view label, std::string_view text,
                                                     std::size_t length);

// SHA-256 over the whole ciphertext, as 64 lower-case hexadecimal digits.
std::string ciphertext_sha256(std::span<const std::uint8_t> ciphertext);

}  // namespace zb::crypto
