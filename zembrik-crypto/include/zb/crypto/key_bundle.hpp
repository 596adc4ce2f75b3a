#pragma once

#include <span>
#include <string>

#include "zb/base/error.hpp"
#include "zb/base/random.hpp"
#include "zb/base/uuid.hpp"
#include "zb/crypto/crypto_state.hpp"
#include "zb/crypto/key_records.hpp"
#include "zb/device_trust/link_objects.hpp"

namespace zb::crypto {

inline constexpr std::uint8_t kKeyBundleVersion = 1;

// A new encryption identity for `device_id`: a fresh account with one fallback key, its
// signed public bundle, no sessions and no pins. The caller stores its snapshot at once.
Result<CryptoState> generate_device_key_bundle(const Uuid& device_id, RandomSource& random);

// The bytes a bundle signature covers: the compact JSON of the five unsigned members, the
// device id in its lower-case form and the key texts exactly as given.
std::string encode_unsigned_key_bundle(const UnsignedKeyBundle& bundle);

// Checks that `bundle` is a version 1 bundle of `expected_device_id`, that its key texts
// decode, and that it is signed by its own Ed25519 key.
Status verify_device_key_bundle(const DeviceKeyBundle& bundle, const Uuid& expected_device_id);

// The state's own public bundle as the compact JSON text uploaded to the server.
std::string encode_public_key_bundle(const CryptoState& state);

// Reads the canonical 114-byte device bundle that delivery rosters carry.
Result<device_trust::DeviceBundle> decode_delivery_key_bundle(std::span<const std::uint8_t> bytes);

}  // namespace zb::crypto
