/*
 * Converts keys and signatures between raw bytes and base64 text. Encoding writes the unpadded
 * form, while decoding also takes padding and then insists on the exact byte count.
 */
#include "zb/crypto/key_text.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>

#include "zb/base/base64.hpp"

namespace zb::crypto {
namespace {

template <std::size_t N>
Result<std::array<std::uint8_t, N>> decode_fixed(std::string_view text, std::string_view what) {
  auto bytes = base64_decode_padding_optional(text);
  if (!bytes) return std::unexpected(bytes.error());
  // Catches what a text length check cannot: 44 characters without padding decode to 33 bytes, not
  // 32.
  if (bytes->size() != N) {
    return fail(fmt::format("{} must decode to {} bytes, found {}", what, N, bytes->size()));
  }
  std::array<std::uint8_t, N> out{};
  std::ranges::copy(*bytes, out.begin());
  return out;
}

}  // namespace

std::string encode_key_text(const PublicKey& key) {
  return base64_encode(key, Base64::std_unpadded);
}

std::string encode_signature_text(const Signature& signature) {
  return base64_encode(signature, Base64::std_unpadded);
}

Result<PublicKey> decode_curve25519_key(std::string_view text) {
  // 32 bytes are 256 bits, which need 43 base64 characters, or 44 with one `=`.
  if (text.size() != 43 && text.size() != 44) {
    return fail(fmt::format("key text must have 43 or 44 characters, found {}", text.size()));
  }
  return decode_fixed<32>(text, "key text");
}

Result<PublicKey> decode_ed25519_key(std::string_view text) {
  auto key = decode_curve25519_key(text);
  // The key is tested first so that a failed decode is never dereferenced; its error is returned
  // unchanged.
  if (key && crypto_core_ed25519_is_valid_point(key->data()) != 1) {
    return fail("key is not a valid Ed25519 point");
  }
  return key;
}

Result<Signature> decode_signature_text(std::string_view text) {
  return decode_fixed<64>(text, "signature text");
}

}  // namespace zb::crypto
