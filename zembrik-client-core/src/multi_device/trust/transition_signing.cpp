/*
 * Builds the genesis, admit and revoke transitions of a trust chain and signs them with the local
 * account. Each builder fills in a transition and hands it to sign_and_check, which returns it
 * only if its signature verifies. Admit and revoke continue from the roster's checkpoint, which
 * gives them sequence, parent hash and epoch. The roster itself is left unchanged, so two
 * transitions signed from the same roster claim the same sequence, and only one of them can follow
 * that head.
 */
#include "zb/multi_device/transition_signing.hpp"

#include <limits>

#include "zb/multi_device/trust_chain.hpp"

namespace zb::multi_device {

namespace dt = device_trust;
using crypto::DeviceState;

namespace {

// A head already at this value cannot be advanced, because adding one to the unsigned counter
// would wrap to 0.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// Fills the whole key from the random source and sets no UUID version or variant bits.
Uuid draw_idempotency_key(RandomSource& random) {
  Uuid key;
  random.fill(key.bytes);
  return key;
}

// Encodes, signs and checks the transition; a transition that does not verify is refused
// under `refusal` with the device-trust error beneath.
Result<dt::SignedTransition> sign_and_check(const dt::TrustTransition& transition,
                                            const crypto::Account& account,
                                            std::string_view refusal) {
  const Bytes encoded = dt::encode_trust_transition(transition);
  // A failure to sign is passed on as it is; the refusal phrase is kept for a signature that was
  // made but does not verify.
  auto signature = account.sign(encoded);
  if (!signature) return std::unexpected(signature.error());
  dt::SignedTransition signed_transition{transition, *signature};
  // The verifier is given only the transition and the signature, so the key it uses must be one
  // the transition names. An account holding a different key is therefore turned down here and not
  // later by a peer.
  if (auto verified = dt::verify_signed_transition(signed_transition); !verified) {
    return std::unexpected(dt::to_error(verified.error()).wrap(std::string(refusal)));
  }
  return signed_transition;
}

// Returns null for an unknown id. The pointer reaches into the roster, so it is valid only while
// the roster lives and its entry is not removed.
const crypto::VerifiedDevice* find_device(const crypto::VerifiedRoster& roster, const Uuid& id) {
  const auto found = roster.devices.find(id);
  return found == roster.devices.end() ? nullptr : &found->second;
}

}  // namespace

// The first device vouches for itself: actor and subject come from the same bundle, so the account
// must hold the bundle's signing key.
Result<dt::SignedTransition> sign_genesis_transition(const Uuid& account_id,
                                                     const dt::DeviceBundle& bundle,
                                                     std::uint64_t issued_at_ms,
                                                     const crypto::Account& account,
                                                     RandomSource& random) {
  dt::TrustTransition t;
  t.action = dt::TransitionAction::Genesis;
  t.account_id = account_id;
  // The chain counts from 1, which lets check_against_pinned find a transition at index sequence
  // minus one.
  t.sequence = 1;
  t.revocation_epoch = 0;
  t.actor_device_id = bundle.device_id;
  t.actor_signing_key = bundle.signing_key;
  t.subject_device_id = bundle.device_id;
  t.subject_signing_key = bundle.signing_key;
  t.subject_olm_key = bundle.olm_key;
  t.key_version = 1;
  t.idempotency_key = draw_idempotency_key(random);
  t.issued_at_ms = issued_at_ms;
  t.reason = 0;
  return sign_and_check(t, account, "local genesis signature does not verify");
}

// The issuer must be an active roster member and the target must be new to the roster. The
// sequence, parent hash and epoch come from the roster's head, never from the caller.
Result<dt::SignedTransition> sign_admit_transition(const crypto::VerifiedRoster& roster,
                                                   const Uuid& issuer_device_id,
                                                   const dt::DeviceBundle& target,
                                                   const dt::Digest32& admit_binding,
                                                   std::uint64_t issued_at_ms,
                                                   const crypto::Account& account,
                                                   RandomSource& random) {
  const crypto::VerifiedDevice* issuer = find_device(roster, issuer_device_id);
  if (issuer == nullptr) return fail("admission actor is not in the verified roster");
  if (issuer->state != DeviceState::active) return fail("admission actor is not active");
  // The test is "at least" because the target is not counted yet: with the limit already reached,
  // one more would exceed it. The id lookup ignores state, so the id of a revoked device is taken
  // as well.
  if (find_device(roster, target.device_id) != nullptr || count_active_devices(roster.devices) >= kMaxActiveDevices) {
    return fail("device limit reached or target identity already exists");
  }
  const crypto::TrustCheckpoint& head = roster.checkpoint;
  dt::TrustTransition t;
  t.idempotency_key = draw_idempotency_key(random);
  t.action = dt::TransitionAction::Admit;
  t.account_id = head.account_id;
  t.sequence = head.sequence + 1;
  t.parent_hash = head.head_hash;
  // Admitting keeps the epoch; apply_trust_suffix refuses an admit that changes it.
  t.revocation_epoch = head.revocation_epoch;
  t.actor_device_id = issuer_device_id;
  // The key comes from the roster, because verifiers compare it with the key recorded for the
  // actor.
  t.actor_signing_key = issuer->signing_key;
  t.subject_device_id = target.device_id;
  t.subject_signing_key = target.signing_key;
  t.subject_olm_key = target.olm_key;
  // New devices start at version 1, the recorded version that apply_trust_suffix requires when it
  // revokes a device.
  t.key_version = 1;
  t.admit_binding = admit_binding;
  t.issued_at_ms = issued_at_ms;
  t.reason = 0;
  return sign_and_check(t, account, "locally signed ADMIT is invalid");
}

// Revokes another device of the same roster. All the checks on reason, membership, state and
// counters come before signing.
Result<dt::SignedTransition> sign_revocation_transition(const crypto::VerifiedRoster& roster,
                                                        const Uuid& actor_device_id,
                                                        const Uuid& revoked_device_id,
                                                        std::uint8_t reason,
                                                        std::uint64_t issued_at_ms,
                                                        const crypto::Account& account,
                                                        RandomSource& random) {
  // Zero is what genesis and admit carry, so a revoke has to give a real reason.
  if (reason == 0) return fail("revocation reason is required");
  const crypto::VerifiedDevice* actor = find_device(roster, actor_device_id);
  if (actor == nullptr) return fail("revocation actor is not in the verified roster");
  const crypto::VerifiedDevice* subject = find_device(roster, revoked_device_id);
  if (subject == nullptr) return fail("revocation target is not in the verified roster");
  // A revoked device can neither revoke others nor be revoked a second time.
  if (actor->state != DeviceState::active || subject->state != DeviceState::active) {
    return fail("revocation requires active devices");
  }
  // Verification does accept a device that removes itself under certain conditions, but this
  // builder does not produce such a transition.
  if (actor_device_id == revoked_device_id) {
    return fail("sibling revocation cannot target the current device");
  }
  // Drawn before the counter checks, so a refusal for an exhausted counter has already used up
  // random bytes.
  const Uuid idempotency_key = draw_idempotency_key(random);
  const crypto::TrustCheckpoint& head = roster.checkpoint;
  if (head.sequence == kMax64) return fail("trust sequence exhausted");
  if (head.revocation_epoch == kMax64) return fail("revocation epoch exhausted");
  dt::TrustTransition t;
  t.idempotency_key = idempotency_key;
  t.action = dt::TransitionAction::Revoke;
  t.account_id = head.account_id;
  t.sequence = head.sequence + 1;
  t.parent_hash = head.head_hash;
  // A revoke advances both counters: from a head at sequence 7 and epoch 2 it gets sequence 8 and
  // epoch 3, where an admit would get 8 and 2.
  t.revocation_epoch = head.revocation_epoch + 1;
  t.actor_device_id = actor_device_id;
  t.actor_signing_key = actor->signing_key;
  t.subject_device_id = revoked_device_id;
  // Both keys and the version are copied from the roster, since revoke_subject compares them with
  // the recorded ones and refuses any difference.
  t.subject_signing_key = subject->signing_key;
  t.subject_olm_key = subject->olm_key;
  t.key_version = subject->key_version;
  t.issued_at_ms = issued_at_ms;
  t.reason = reason;
  // The shape is checked before anything is signed. A sequence below 2 would mean a head at 0,
  // with no genesis to follow. Both cases give the same error.
  if (auto shape = dt::check_transition_shape(t); !shape || t.sequence < 2) {
    return std::unexpected(dt::to_error(dt::DeviceTrustError::InvalidCanonicalObject)
                               .wrap("invalid locally built revocation"));
  }
  return sign_and_check(t, account, "local revocation signature does not verify");
}

}  // namespace zb::multi_device
