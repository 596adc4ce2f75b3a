// The identity operations on a decoded state: its keys, fingerprints and signatures.

#include <fmt/format.h>
#include <sodium.h>

#include "zb/crypto/crypto_state.hpp"

namespace zb::crypto {
namespace {

// Must stay even, since the loop below prints digest bytes in pairs, and at most 32, the digest
// size. Twelve bytes give six groups of four hex digits, 29 characters with the five spaces.
constexpr std::size_t kFingerprintBytes = 12;

}  // namespace

// Decodes the three key texts in turn and stops at the first bad one, whose context tells which
// key failed. The id comes from the state itself, not from the bundle.
Result<device_trust::DeviceBundle> local_identity_keys(const CryptoState& state) {
  const DeviceKeyBundle& bundle = state.public_bundle;
  auto ed25519 =
      with_context(decode_ed25519_key(bundle.ed25519), "invalid local Ed25519 identity key");
  if (!ed25519) return std::unexpected(ed25519.error());
  auto curve25519 = with_context(decode_curve25519_key(bundle.curve25519),
                                 "invalid local Curve25519 identity key");
  if (!curve25519) return std::unexpected(curve25519.error());
  auto fallback =
      with_context(decode_curve25519_key(bundle.fallback_key), "invalid local fallback key");
  if (!fallback) return std::unexpected(fallback.error());
  return device_trust::DeviceBundle{state.device_id, *ed25519, *curve25519, *fallback};
}

Result<std::string> pinned_peer_fingerprint(const CryptoState& state, const Uuid& peer_device_id) {
  const auto pin = state.peer_pins.find(peer_device_id);
  if (pin == state.peer_pins.end()) return fail("peer identity is not pinned");
  // Ordered byte-wise so that both devices hash the same text.
  const std::string_view own = state.public_bundle.ed25519;
  // The hash covers the key texts, not the decoded bytes, so padded and unpadded spellings of one
  // key would give different fingerprints. Both devices must hold the same spelling.
  const std::string_view peer = pin->second.ed25519;
  const std::string joined =
      own < peer ? fmt::format("{}{}", own, peer) : fmt::format("{}{}", peer, own);
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(joined.data()),
                     joined.size());
  std::string text;
  for (std::size_t i = 0; i < kFingerprintBytes; i += 2) {
    if (i > 0) text.push_back(' ');
    text += fmt::format("{:02x}{:02x}", digest[i], digest[i + 1]);
  }
  return text;
}

// Uses the same account key that signs the device key bundle, so the signature verifies against
// the Ed25519 key published there.
Result<Signature> sign_with_device_identity(const CryptoState& state,
                                            std::span<const std::uint8_t> message) {
  return state.account.sign(message);
}

}  // namespace zb::crypto
