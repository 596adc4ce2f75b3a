/*
 * Maps the SRTP profiles to names, identifiers and secret lengths, and wipes the master secrets on
 * destruction.
 */
#include "srtp/srtp_secrets.hpp"

#include <openssl/crypto.h>

namespace zb::webrtc {

std::string_view srtp_profile_name(SrtpProfile profile) {
  return profile == SrtpProfile::AeadAes128Gcm ? "SRTP_AEAD_AES_128_GCM" : "SRTP_AES128_CM_SHA1_80";
}

std::optional<SrtpProfile> srtp_profile_from_id(unsigned long id) {
  for (const SrtpProfile profile : {SrtpProfile::Aes128CmSha1_80, SrtpProfile::AeadAes128Gcm}) {
    if (id == static_cast<unsigned long>(profile)) return profile;
  }
  return std::nullopt;
}

// Key and salt add up to 28 bytes for GCM and 30 for AES-CM.
SrtpSecretLengths srtp_secret_lengths(SrtpProfile profile) {
  return profile == SrtpProfile::AeadAes128Gcm ? SrtpSecretLengths{16, 12}
                                               : SrtpSecretLengths{16, 14};
}

SrtpMasterSecrets::~SrtpMasterSecrets() {
  // A plain memset before the memory is freed could be optimised away; this call is not.
  OPENSSL_cleanse(local.data(), local.size());
  OPENSSL_cleanse(remote.data(), remote.size());
}

}  // namespace zb::webrtc
