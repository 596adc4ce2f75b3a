#pragma once

#include <string>
#include <string_view>

#include "zb/base/error.hpp"
#include "zb/device_trust/bytes.hpp"

namespace zb::crypto {

using PublicKey = device_trust::Key32;
using Signature = device_trust::Signature64;

// Key and signature texts are standard-alphabet base64 written without padding: 43 characters
// for a 32-byte key, 86 for a 64-byte signature.
std::string encode_key_text(const PublicKey& key);
std::string encode_signature_text(const Signature& signature);

// Reads a Curve25519 public key text: 43 characters, or 44 with "=" padding, decoding to
// exactly 32 bytes with no non-zero trailing bits. Any 32 bytes are a Curve25519 key.
Result<PublicKey> decode_curve25519_key(std::string_view text);
// The same text rules, and the bytes must be a valid compressed Ed25519 point.
Result<PublicKey> decode_ed25519_key(std::string_view text);
// Standard-alphabet base64 with or without padding, decoding to exactly 64 bytes.
Result<Signature> decode_signature_text(std::string_view text);

}  // namespace zb::crypto
