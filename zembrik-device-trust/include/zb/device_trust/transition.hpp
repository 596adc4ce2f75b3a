#pragma once

#include <cstddef>
#include <cstdint>

#include "zb/device_trust/bytes.hpp"
#include "zb/device_trust/error.hpp"

namespace zb::device_trust {

enum class TransitionAction : std::uint8_t {
  Genesis = 1,
  Admit = 2,
  Revoke = 3,
};

// One link of an account's trust chain. `reason` is the revocation reason (1 to 4 for a revoke,
// 2 when a device revokes itself) and 0 for a genesis or an admit.
struct TrustTransition {
  TransitionAction action = TransitionAction::Genesis;
  Uuid account_id;
  std::uint64_t sequence = 0;
  Digest32 parent_hash{};
  std::uint64_t revocation_epoch = 0;
  Uuid actor_device_id;
  Key32 actor_signing_key{};
  Uuid subject_device_id;
  Key32 subject_signing_key{};
  Key32 subject_olm_key{};
  std::uint32_t key_version = 1;
  Digest32 admit_binding{};
  Uuid idempotency_key;
  std::uint64_t issued_at_ms = 0;
  std::uint8_t reason = 0;

  friend bool operator==(const TrustTransition&, const TrustTransition&) = default;
};

// A transition with the actor's Ed25519 signature over its 279-byte encoding.
struct SignedTransition {
  TrustTransition transition;
  Signature64 signature{};

  friend bool operator==(const SignedTransition&, const SignedTransition&) = default;
};

inline constexpr std::size_t kTrustTransitionSize = 279;

// Writes the fields as they are; checks nothing.
Bytes encode_trust_transition(const TrustTransition& transition);
// Exactly 279 bytes with the fixed prefix, a known action, reserved byte 0, reason at most 4 and
// the shape rules met; anything else is InvalidCanonicalObject.
TrustResult<TrustTransition> decode_trust_transition(ByteView bytes);

// The per-action rules; InvalidCanonicalObject when one fails. A revoke's reason must be one of
// the four defined reasons, so that no transition is built that its own reader would refuse.
TrustStatus check_transition_shape(const TrustTransition& transition);
// Whether `next` is the one transition that may follow `parent`: NotUniqueSuccessor for a
// wrong account, sequence, parent hash or epoch (and for a genesis), InvalidCanonicalObject
// when `next` breaks its shape rules. Signatures are not looked at.
TrustStatus check_transition_successor(const TrustTransition& next, const SignedTransition& parent);

// The chain link digest over the encoding and the signature.
Digest32 transition_hash(const SignedTransition& signed_transition);
// Shape rules, then the signature under the transition's own actor key.
TrustStatus verify_signed_transition(const SignedTransition& signed_transition);

}  // namespace zb::device_trust
