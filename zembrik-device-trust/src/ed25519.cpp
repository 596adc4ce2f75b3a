#include "zb/device_trust/ed25519.hpp"

#include <sodium.h>

#include "sodium_ready.hpp"

namespace zb::device_trust {

// libsodium's detached verification is the strict form: it refuses a non-canonical or
// small-order key, a small-order R and an s not below the group order, and compares the
// recomputed R with the signature's R byte for byte.
TrustStatus verify_ed25519(const Key32& signing_key, ByteView message, ByteView signature) {
  detail::ensure_sodium();
  if (signature.size() != crypto_sign_BYTES) return refuse(DeviceTrustError::InvalidTransitionSignature);
  if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                  signing_key.data()) != 0) {
    return refuse(DeviceTrustError::InvalidTransitionSignature);
  }
  return {};
}

}  // namespace zb::device_trust
