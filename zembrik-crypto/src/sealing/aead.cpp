/*
 * Implements authenticated encryption, hashing, the drawing of fresh keys and the decoding of
 * secret texts for sealed items. To open an item, the caller needs the same key, nonce and
 * associated data that sealed it, since the output of aead_seal carries none of them. Refusals by
 * the cipher and bad texts come back as values, while a failure of the hash aborts the process.
 */
#include "aead.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdlib>

namespace zb::crypto::sealing {
namespace {

const EVP_MD* sha256_method() {
  // Fetched once: an explicit fetch avoids the implicit look-up on every digest.
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // Without SHA-256 no digest can be made, and sha256 has no way to return an error.
  if (method == nullptr) std::abort();
  return method;
}

}  // namespace

std::optional<Bytes> aead_seal(std::span<const std::uint8_t> plaintext, std::string_view aad,
                               KeyView key, NonceView nonce) {
  // The tag follows the ciphertext in the same buffer: 100 bytes of plaintext give 116 with the
  // 16-byte Poly1305 tag, and an empty plaintext gives the tag alone.
  Bytes out(plaintext.size() + kContentTagSize);
  unsigned long long written = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
      out.data(), &written, plaintext.data(), plaintext.size(),
      reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), nullptr, nonce.data(),
      key.data());
  if (rc != 0 || written != out.size()) return std::nullopt;
  return out;
}

std::optional<Bytes> aead_open(std::span<const std::uint8_t> ciphertext, std::string_view aad,
                               KeyView key, NonceView nonce) {
  // Must precede the subtraction below, which would wrap round to a huge size for a shorter input.
  if (ciphertext.size() < kContentTagSize) return std::nullopt;
  Bytes out(ciphertext.size() - kContentTagSize);
  unsigned long long written = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      out.data(), &written, nullptr, ciphertext.data(), ciphertext.size(),
      reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), nonce.data(), key.data());
  if (rc != 0) return std::nullopt;
  out.resize(written);
  return out;
}

// Parts are joined without separators, so {"ab", "c"} and {"a", "bc"} give the same digest.
// Callers to whom the borders matter must put them into the data.
Sha256Digest sha256(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Sha256Digest digest{};
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = context != nullptr && EVP_DigestInit_ex(context, sha256_method(), nullptr) == 1;
  for (const auto part : parts) {
    // Once one step has failed, the short circuit skips the remaining OpenSSL calls, so a null
    // context is never used.
    ok = ok && EVP_DigestUpdate(context, part.data(), part.size()) == 1;
  }
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(context, digest.data(), &length) == 1 && length == digest.size();
  EVP_MD_CTX_free(context);
  // Hashing memory that we own fails only when OpenSSL cannot allocate its context.
  if (!ok) std::abort();
  return digest;
}

FreshKeys draw_key_and_nonce(RandomSource& random) {
  FreshKeys keys;
  random.fill(keys.key.bytes);
  random.fill(keys.nonce);
  return keys;
}

Result<device_trust::SecureBytes> decode_secret_text(std::string_view text, std::size_t length,
                                                     std::string_view decode_phrase,
                                                     std::string_view length_error) {
  auto decoded = base64_decode(text, kSealTextForm);
  if (!decoded) return std::unexpected(std::move(decoded.error()).wrap(std::string(decode_phrase)));
  device_trust::SecureBytes bytes(*decoded);
  // The decoder's plain buffer still holds the secret after the copy, so it is wiped before the
  // length check can return.
  device_trust::secure_wipe(*decoded);
  if (bytes.size() != length) return fail(std::string(length_error));
  return bytes;
}

}  // namespace zb::crypto::sealing

namespace zb::crypto {

Result<device_trust::SecureBytes> decode_fixed_bytes(std::string_view label, std::string_view text,
                                                     std::size_t length) {
  return sealing::decode_secret_text(
      text, length, fmt::format("decode {}", label),
      fmt::format("{} must contain exactly {} bytes", label, length));
}

std::string ciphertext_sha256(std::span<const std::uint8_t> ciphertext) {
  const auto digest = sealing::sha256({ciphertext});
  // Two hex digits per byte plus the terminating zero that sodium_bin2hex writes: 65 characters
  // for 32 bytes, of which 64 are returned.
  std::array<char, std::tuple_size_v<sealing::Sha256Digest> * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  return std::string(hex.data(), hex.size() - 1);
}

}  // namespace zb::crypto
