/*
 * Derives a short word sequence from a link transcript, for two sides to compare. The transcript
 * hash is the HKDF salt and the handshake hash the input key; the five output bytes are cut into
 * five-bit groups, each picking a word, and format_link_sas joins the words. Equal transcripts
 * give equal words.
 */
#include "zb/device_trust/link_sas.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "zb/device_trust/mdtp_hash.hpp"

namespace zb::device_trust {

// Holds 32 words so that each five-bit index from 0 to 31 hits an entry. Both sides need the same
// order, or equal bytes would show different words.
const std::array<std::string_view, 32> sas_word_list = {
    "amber",  "beacon", "cedar",  "delta",  "ember",  "forest", "garden", "harbor",
    "ivory",  "jungle", "kernel", "lemon",  "meadow", "nectar", "ocean",  "pebble",
    "quartz", "river",  "solar",  "tulip",  "umber",  "velvet", "willow", "xenon",
    "yellow", "zebra",  "acorn",  "birch",  "coral",  "dune",   "elm",    "frost",
};

namespace {

// Five bytes are 40 bits, enough for eight five-bit indexes, and match the fixed span length of
// sas_words.
constexpr std::size_t kSasBytes = 5;

struct KdfDeleter {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
  void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};

// HKDF-SHA256, extract then expand, through OpenSSL's key derivation interface.
bool hkdf_sha256(ByteView salt, ByteView input_key, std::string_view info,
                 std::span<std::uint8_t> out) {
  // Declared before the context so that it is released after it; an early return frees whatever
  // exists by then.
  const std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return false;
  const std::unique_ptr<EVP_KDF_CTX, KdfDeleter> context(EVP_KDF_CTX_new(kdf.get()));
  if (!context) return false;
  // A mutable array because the OSSL_PARAM constructor takes a non-const char pointer; the length
  // 0 passed with it makes OpenSSL measure the string.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        const_cast<std::uint8_t*>(input_key.data()), input_key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  return EVP_KDF_derive(context.get(), out.data(), out.size(), params) == 1;
}

}  // namespace

// Reads the bytes as one big-endian number, most significant group first. For 00 00 00 00 21 the
// number is 33: the last index is 33 & 31 = 1 and the one before is 33 >> 5 = 1, both "beacon",
// while the earlier words are "amber".
SasWords sas_words(std::span<const std::uint8_t, 5> output) {
  std::uint64_t bits = 0;
  for (const std::uint8_t byte : output) bits = (bits << 8) | byte;
  SasWords words;
  for (std::size_t i = 0; i < words.size(); ++i) {
    words[i] = sas_word_list[(bits >> (5 * (words.size() - 1 - i))) & 0x1f];
  }
  return words;
}

TrustResult<SasWords> derive_link_sas(const LinkTranscript& transcript) {
  const Digest32 salt = link_transcript_hash(transcript);
  std::array<std::uint8_t, kSasBytes> output{};
  if (!hkdf_sha256(salt, transcript.handshake_hash, labels::link_sas, output)) {
    return refuse(DeviceTrustError::HkdfOutputFailed);
  }
  return sas_words(output);
}

std::string format_link_sas(const SasWords& words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The wider separator replaces the hyphen before the fifth word, as in
    // "amber-beacon-cedar-delta / ember-forest-garden-harbor".
    if (i == 4) {
      text += " / ";
    } else if (i > 0) {
      text += '-';
    }
    text += words[i];
  }
  return text;
}

}  // namespace zb::device_trust
