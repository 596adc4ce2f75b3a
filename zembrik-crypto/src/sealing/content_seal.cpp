/*
 * Seals an item under a newly drawn key and nonce and records the digest of the ciphertext, then
 * reverses this for a received item. Callers run ciphertext_matches before open_exact, so damaged
 * data is refused before any decryption. The associated data is supplied by the caller and must be
 * identical on both sides.
 */
#include "content_seal.hpp"

#include "aead.hpp"

namespace zb::crypto::sealing {

Result<SealedContent> seal_fresh(std::span<const std::uint8_t> plaintext, std::string_view aad,
                                 RandomSource& random, std::string_view failure) {
  FreshKeys fresh = draw_key_and_nonce(random);
  auto ciphertext = aead_seal(plaintext, aad, fresh.key.view(), fresh.nonce);
  if (!ciphertext) return fail(std::string(failure));
  SealedContent sealed;
  // The digest must be taken before the next line moves the ciphertext away.
  sealed.ciphertext_sha256 = ciphertext_sha256(*ciphertext);
  sealed.ciphertext = std::move(*ciphertext);
  sealed.key = fresh.key;
  sealed.nonce = fresh.nonce;
  return sealed;
}

bool ciphertext_matches(std::span<const std::uint8_t> ciphertext, std::uint64_t declared_size,
                        std::string_view declared_sha256) {
  // A wrong length skips the hashing. The digests are compared as text, so upper-case hex does not
  // match.
  return ciphertext.size() == declared_size && ciphertext_sha256(ciphertext) == declared_sha256;
}

Result<Bytes> open_exact(std::span<const std::uint8_t> ciphertext, std::string_view aad,
                         const device_trust::SecureBytes& key,
                         const device_trust::SecureBytes& nonce, std::uint64_t expected_size,
                         std::string_view authentication_failure, std::string_view size_failure) {
  auto plaintext = aead_open(ciphertext, aad, key_view(key), nonce_view(nonce));
  if (!plaintext) return fail(std::string(authentication_failure));
  if (plaintext->size() != expected_size) return fail(std::string(size_failure));
  return std::move(*plaintext);
}

std::string key_text(const ContentKey& key) {
  return base64_encode(key.bytes, kSealTextForm);
}

std::string nonce_text(const ContentNonce& nonce) {
  return base64_encode(nonce, kSealTextForm);
}

}  // namespace zb::crypto::sealing
