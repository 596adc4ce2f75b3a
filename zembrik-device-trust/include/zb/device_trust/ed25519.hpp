#pragma once

#include "zb/device_trust/bytes.hpp"
#include "zb/device_trust/error.hpp"

namespace zb::device_trust {

// Strict Ed25519 verification (RFC 8032): the key must be a canonical point that is not of small
// order, the signature exactly 64 bytes with a canonical s and an R not of small order, and the
// recomputed R must equal the signature's R byte for byte. Every failure is
// InvalidTransitionSignature, whatever was signed.
TrustStatus verify_ed25519(const Key32& signing_key, ByteView message, ByteView signature);

}  // namespace zb::device_trust
