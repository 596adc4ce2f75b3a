/*
 * Encodes, decodes and checks the signed records that form an account's chain of device trust
 * changes. shape_holds judges a record by its own fields, check_transition_successor judges it
 * against its parent, and verify_signed_transition checks the signature over its encoding. Each
 * record after the first carries the hash of its signed parent, so the checks together cover
 * content, position and signer; no one of them covers all three.
 */
#include "zb/device_trust/transition.hpp"

#include <limits>

#include "byte_codec.hpp"
#include "zb/device_trust/ed25519.hpp"
#include "zb/device_trust/mdtp_hash.hpp"

namespace zb::device_trust {
namespace {

constexpr std::string_view kMagic = "MDTP";
constexpr std::uint16_t kVersion = 1;
constexpr std::uint8_t kMaxReason = 4;
constexpr std::uint8_t kSelfRevocationReason = 2;

// Rules that need no other record. Both decoding and the public checks go through here, so a rule
// changed here applies to all of them.
bool shape_holds(const TrustTransition& t) {
  if (t.key_version != 1) return false;
  switch (t.action) {
    case TransitionAction::Genesis:
      // The first record has no parent and no earlier device to vouch for it, so the actor is the
      // subject and the parent hash is zero.
      return t.sequence == 1 && is_all_zero(t.parent_hash) && t.revocation_epoch == 0 &&
             t.actor_device_id == t.subject_device_id &&
             t.actor_signing_key == t.subject_signing_key && is_all_zero(t.admit_binding) &&
             t.reason == 0;
    case TransitionAction::Admit:
      return t.sequence >= 2 && t.actor_device_id != t.subject_device_id &&
             !is_all_zero(t.admit_binding) && t.reason == 0;
    case TransitionAction::Revoke:
      // A device may revoke itself only with reason 2; with reason 1, 3 or 4 the actor must be
      // another device. Reason 2 is also accepted between different devices.
      return t.sequence >= 2 && is_all_zero(t.admit_binding) && t.reason >= 1 &&
             t.reason <= kMaxReason &&
             (t.actor_device_id != t.subject_device_id || t.reason == kSelfRevocationReason);
  }
  return false;
}

}  // namespace

// These bytes are both signed and hashed, so changing the order or width of a field invalidates
// existing signatures and parent hashes.
Bytes encode_trust_transition(const TrustTransition& t) {
  Bytes out(kTrustTransitionSize);
  detail::ByteWriter writer(out);
  writer.u16(static_cast<std::uint16_t>(labels::transition.size()))
      .text(labels::transition)
      .text(kMagic)
      .u16(kVersion)
      .u8(static_cast<std::uint8_t>(t.action))
      .u8(0)
      .uuid(t.account_id)
      .u64(t.sequence)
      .bytes(t.parent_hash)
      .u64(t.revocation_epoch)
      .uuid(t.actor_device_id)
      .bytes(t.actor_signing_key)
      .uuid(t.subject_device_id)
      .bytes(t.subject_signing_key)
      .bytes(t.subject_olm_key)
      .u32(t.key_version)
      .bytes(t.admit_binding)
      .uuid(t.idempotency_key)
      .u64(t.issued_at_ms)
      .u8(t.reason);
  return out;
}

TrustResult<TrustTransition> decode_trust_transition(ByteView bytes) {
  constexpr auto invalid = DeviceTrustError::InvalidCanonicalObject;
  if (bytes.size() != kTrustTransitionSize) return refuse(invalid);
  detail::ByteReader reader(bytes);
  if (reader.u16() != labels::transition.size() || !reader.expect(labels::transition) ||
      !reader.expect(kMagic) || reader.u16() != kVersion) {
    return refuse(invalid);
  }
  const std::uint8_t action = reader.u8();
  const std::uint8_t reserved = reader.u8();
  // Checked before the cast so that the enum holds a known action. The encoder writes the reserved
  // byte as 0, so accepting another value would let two byte strings decode to the same
  // transition.
  if (action < 1 || action > 3 || reserved != 0) return refuse(invalid);

  TrustTransition t;
  t.action = static_cast<TransitionAction>(action);
  t.account_id = reader.uuid();
  t.sequence = reader.u64();
  t.parent_hash = reader.array<32>();
  t.revocation_epoch = reader.u64();
  t.actor_device_id = reader.uuid();
  t.actor_signing_key = reader.array<32>();
  t.subject_device_id = reader.uuid();
  t.subject_signing_key = reader.array<32>();
  t.subject_olm_key = reader.array<32>();
  t.key_version = reader.u32();
  t.admit_binding = reader.array<32>();
  t.idempotency_key = reader.uuid();
  t.issued_at_ms = reader.u64();
  t.reason = reader.u8();
  // The reader state is tested first, as the fields mean nothing after a failed read. Success here
  // says nothing about the signature or the parent.
  if (!reader.ok() || t.reason > kMaxReason || !shape_holds(t)) return refuse(invalid);
  return t;
}

TrustStatus check_transition_shape(const TrustTransition& transition) {
  if (!shape_holds(transition)) return refuse(DeviceTrustError::InvalidCanonicalObject);
  return {};
}

// Checks that next directly follows parent. After a parent with sequence 7 and epoch 2, an Admit
// needs sequence 8 and epoch 2, and a Revoke needs sequence 8 and epoch 3. Neither signature is
// verified here.
TrustStatus check_transition_successor(const TrustTransition& next, const SignedTransition& parent) {
  constexpr auto not_successor = DeviceTrustError::NotUniqueSuccessor;
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  const TrustTransition& previous = parent.transition;
  if (next.action == TransitionAction::Genesis) return refuse(not_successor);
  if (next.account_id != previous.account_id) return refuse(not_successor);
  // Testing for the maximum first keeps the + 1 from wrapping round to 0.
  if (previous.sequence == kLast || next.sequence != previous.sequence + 1) return refuse(not_successor);
  if (next.parent_hash != transition_hash(parent)) return refuse(not_successor);
  if (next.action == TransitionAction::Revoke) {
    if (previous.revocation_epoch == kLast || next.revocation_epoch != previous.revocation_epoch + 1) {
      return refuse(not_successor);
    }
  } else if (next.revocation_epoch != previous.revocation_epoch) {
    return refuse(not_successor);
  }
  // Runs last, so a record that fits the chain but breaks a shape rule reports
  // InvalidCanonicalObject, not NotUniqueSuccessor.
  return check_transition_shape(next);
}

// The signature is part of the hash, so a child commits to the exact signed parent; the same
// transition under another signature has another hash.
Digest32 transition_hash(const SignedTransition& signed_transition) {
  const Bytes encoding = encode_trust_transition(signed_transition.transition);
  return mdtp_hash(labels::transition_hash, {encoding, signed_transition.signature});
}

// Refuses a bad shape before doing any signature work. The key comes from the record itself, so
// success shows that the holder of that key signed it, not that the key has a place in the chain.
TrustStatus verify_signed_transition(const SignedTransition& signed_transition) {
  const TrustTransition& t = signed_transition.transition;
  if (auto shape = check_transition_shape(t); !shape) return shape;
  const Bytes encoding = encode_trust_transition(t);
  return verify_ed25519(t.actor_signing_key, encoding, signed_transition.signature);
}

}  // namespace zb::device_trust
