#pragma once

// The SRTP protection profiles that DTLS-SRTP negotiates (RFC 5764, RFC 7714) and the master
// secrets that the handshake exports for them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zb::webrtc {

// The profiles by their DTLS-SRTP identifiers.
enum class SrtpProfile : std::uint16_t {
  Aes128CmSha1_80 = 0x0001,
  AeadAes128Gcm = 0x0007,
};

// OpenSSL's names: "SRTP_AES128_CM_SHA1_80", "SRTP_AEAD_AES_128_GCM".
std::string_view srtp_profile_name(SrtpProfile profile);
std::optional<SrtpProfile> srtp_profile_from_id(unsigned long id);

// The master key and master salt lengths of a profile.
struct SrtpSecretLengths {
  std::size_t key = 0;
  std::size_t salt = 0;
};
SrtpSecretLengths srtp_secret_lengths(SrtpProfile profile);

// The master key followed by the master salt of each direction, as libsrtp takes them. Wiped
// when it goes; moved, never copied.
struct SrtpMasterSecrets {
  SrtpProfile profile = SrtpProfile::AeadAes128Gcm;
  std::vector<std::uint8_t> local;   // what this side protects with
  std::vector<std::uint8_t> remote;  // what the peer protects with

  SrtpMasterSecrets() = default;
  SrtpMasterSecrets(SrtpMasterSecrets&&) = default;
  SrtpMasterSecrets& operator=(SrtpMasterSecrets&&) = default;
  ~SrtpMasterSecrets();
};

}  // namespace zb::webrtc
