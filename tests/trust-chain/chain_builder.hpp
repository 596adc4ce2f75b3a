#pragma once

// Builds signed trust chains with real Ed25519 keys (libsodium) for the chain tests. Every
// transition follows its predecessor unless an edit changes it before signing; the hashes
// that link the chain are computed here from the raw primitives.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"
#include "zb/crypto/roster/verified_roster.hpp"
#include "zb/device_trust/transition.hpp"
#include "zb/wire/records/devices.hpp"

namespace chain_test {

using zb::Uuid;
using zb::crypto::Bytes32;
using zb::device_trust::Key32;
using zb::device_trust::SignedTransition;
using zb::device_trust::TransitionAction;
using zb::device_trust::TrustTransition;

// A device identity: its id, an Ed25519 key pair derived from a seed and a Curve25519 key
// (any 32 bytes, never used as a point here).
struct TestDevice {
  Uuid id;
  Key32 signing_key{};
  std::array<std::uint8_t, 64> secret_key{};
  Key32 olm_key{};
};

// Device `n`: id bytes, key seed and Olm key all derived from n.
TestDevice test_device(std::uint8_t n);
// Another device id carrying the identity (both keys) of `device`.
TestDevice same_identity(const TestDevice& device, std::uint8_t new_id);

// The devices that the tests name A to D.
inline const TestDevice A = test_device(1);
inline const TestDevice B = test_device(2);
inline const TestDevice C = test_device(3);
inline const TestDevice D = test_device(4);

// `device` as the account's device list shows it, added at `added`.
inline zb::wire::AccountDevice listed(const TestDevice& device, zb::crypto::DeviceState state,
                                      std::int64_t added = 1, bool current = false) {
  return zb::wire::AccountDevice{device.id, "Laptop", "linux", state, {added}, std::nullopt,
                                 current};
}

Uuid uuid_filled(std::uint8_t byte);
Bytes32 bytes_filled(std::uint8_t byte);

// The account of the chains that a ChainBuilder builds unless told otherwise.
inline const Uuid kAccount = uuid_filled(0xA0);

std::array<std::uint8_t, 64> sign_with(const TestDevice& signer, std::span<const std::uint8_t> message);
// The chain link digest with its framing written out: SHA-256 over the label length, the
// label, and each length-prefixed part (encoding, signature).
Bytes32 hand_transition_hash(const SignedTransition& signed_transition);
// The fingerprint of an identity with its framing written out.
Bytes32 hand_fingerprint(const TestDevice& device);
// The checkpoint after the last transition of `chain`.
zb::crypto::TrustCheckpoint hand_checkpoint(std::span<const SignedTransition> chain);

class ChainBuilder {
 public:
  using Edit = std::function<void(TrustTransition&)>;

  explicit ChainBuilder(Uuid account = kAccount) : account_(account) {}

  ChainBuilder& genesis(const TestDevice& device, const Edit& edit = {});
  ChainBuilder& admit(const TestDevice& actor, const TestDevice& subject, const Edit& edit = {});
  ChainBuilder& revoke(const TestDevice& actor, const TestDevice& subject, std::uint8_t reason = 1,
                       const Edit& edit = {});
  // Appends a transition built by the caller, signed by `signer`.
  ChainBuilder& append(const TrustTransition& transition, const TestDevice& signer);
  // Flips one bit of the last transition's signature.
  ChainBuilder& corrupt_last_signature();

  // The fields that a successor of the current head carries.
  TrustTransition successor(TransitionAction action) const;

  const std::vector<SignedTransition>& chain() const { return chain_; }
  std::vector<SignedTransition> prefix(std::size_t length) const;

 private:
  Uuid account_;
  std::vector<SignedTransition> chain_;
  std::uint8_t next_idempotency_ = 1;
};

}  // namespace chain_test
