/*
 * Signs STUN messages and checks them, always over the bytes from Message::encode_prefix, so that
 * sender and receiver hash the same input. Adding hashes the attributes already present and
 * appends the result; checking locates the attribute, encodes what stands before it again and
 * compares. A sender therefore adds MESSAGE-INTEGRITY after the attributes it should cover, and
 * FINGERPRINT last of all. The functions keep no state, and the caller supplies the key bytes.
 */
#include "stun/stun_integrity.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string>

#include "stun/stun_attributes.hpp"
#include "util/crc.hpp"

namespace zb::ice::stun {

namespace {

// The sizes passed as `extra` to encode_prefix: 4 + 20 = 24 bytes here and 4 + 4 = 8 for
// FINGERPRINT. The header's length must count the attribute before it is appended.
constexpr std::size_t kIntegrityAttributeSize = kAttributeHeaderSize + kIntegritySize;
constexpr std::size_t kFingerprintAttributeSize = kAttributeHeaderSize + 4;

Result<std::array<std::uint8_t, kIntegritySize>> hmac_sha1(std::span<const std::uint8_t> key,
                                                           std::span<const std::uint8_t> data) {
  const std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(
      EVP_MAC_fetch(nullptr, "HMAC", nullptr), EVP_MAC_free);
  if (!mac) return fail("stun: HMAC is not available");
  const std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> context(
      EVP_MAC_CTX_new(mac.get()), EVP_MAC_CTX_free);
  char digest[] = "SHA1";
  // The parameter wants a mutable char pointer, hence the local array; a size of 0 makes OpenSSL
  // take the string's length itself.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                               OSSL_PARAM_construct_end()};
  std::array<std::uint8_t, kIntegritySize> out{};
  std::size_t written = 0;
  // An empty key still needs a valid pointer.
  static constexpr std::uint8_t kNoKey = 0;
  if (!context ||
      EVP_MAC_init(context.get(), key.empty() ? &kNoKey : key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(context.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(context.get(), out.data(), &written, out.size()) != 1 ||
      written != out.size()) {
    return fail("stun: HMAC-SHA1 failed");
  }
  return out;
}

// Returns attributes.size() when the type is absent, so callers compare with that before indexing.
// The index is also the number of attributes standing before the match, which is the count
// encode_prefix takes.
std::size_t index_of(const Message& message, std::uint16_t type) {
  std::size_t k = 0;
  while (k < message.attributes.size() && message.attributes[k].type != type) ++k;
  return k;
}

std::uint32_t fingerprint_over(const Message& message, std::size_t count) {
  return crc32(message.encode_prefix(count, kFingerprintAttributeSize)) ^ kFingerprintXor;
}

}  // namespace

std::vector<std::uint8_t> short_term_key(std::string_view password) {
  return {password.begin(), password.end()};
}

Result<std::vector<std::uint8_t>> long_term_key(std::string_view username, std::string_view realm,
                                                std::string_view password) {
  std::string text;
  // With "u", "r" and "p" the digest is taken over "u:r:p".
  text.append(username).append(":").append(realm).append(":").append(password);
  std::vector<std::uint8_t> key(16);
  unsigned int written = 0;
  if (EVP_Digest(text.data(), text.size(), key.data(), &written, EVP_md5(), nullptr) != 1 ||
      written != key.size()) {
    return fail("stun: MD5 failed");
  }
  OPENSSL_cleanse(text.data(), text.size());
  return key;
}

Status add_message_integrity(Message& message, std::span<const std::uint8_t> key) {
  const auto digest =
      hmac_sha1(key, message.encode_prefix(message.attributes.size(), kIntegrityAttributeSize));
  if (!digest) return std::unexpected(digest.error());
  message.add(kAttrMessageIntegrity, {digest->begin(), digest->end()});
  return {};
}

Status verify_message_integrity(const Message& message, std::span<const std::uint8_t> key) {
  const std::size_t at = index_of(message, kAttrMessageIntegrity);
  if (at == message.attributes.size()) return fail("stun: no MESSAGE-INTEGRITY");
  const auto& value = message.attributes[at].value;
  if (value.size() != kIntegritySize) return fail("stun: MESSAGE-INTEGRITY of a wrong size");
  // A count of `at` leaves out the attribute itself and what follows it. Decoded padding is
  // encoded as received, so the hash runs over the bytes the sender signed.
  const auto digest = hmac_sha1(key, message.encode_prefix(at, kIntegrityAttributeSize));
  if (!digest) return std::unexpected(digest.error());
  if (CRYPTO_memcmp(digest->data(), value.data(), kIntegritySize) != 0) {
    return fail("stun: MESSAGE-INTEGRITY does not match");
  }
  return {};
}

void add_fingerprint(Message& message) {
  add_u32(message, kAttrFingerprint, fingerprint_over(message, message.attributes.size()));
}

Status check_fingerprint(const Message& message) {
  if (message.attributes.empty() || message.attributes.back().type != kAttrFingerprint) {
    return fail("stun: FINGERPRINT is not the last attribute");
  }
  const auto& value = message.attributes.back().value;
  if (value.size() != 4) return fail("stun: FINGERPRINT of a wrong size");
  const std::uint32_t carried = (std::uint32_t{value[0]} << 24) | (std::uint32_t{value[1]} << 16) |
                                (std::uint32_t{value[2]} << 8) | value[3];
  // The last attribute is left out, which restores the count add_fingerprint had when it computed
  // the value.
  if (carried != fingerprint_over(message, message.attributes.size() - 1)) {
    return fail("stun: FINGERPRINT does not match");
  }
  return {};
}

}  // namespace zb::ice::stun
