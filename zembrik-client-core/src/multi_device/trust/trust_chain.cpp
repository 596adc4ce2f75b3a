/*
 * Verifies signed trust transitions and folds them, in order, into a roster of devices.
 * verify_trust_chain starts from genesis and can hold the result against a pinned checkpoint,
 * while apply_trust_suffix extends a roster that is already verified. Both check a transition's
 * signature first and then use the same helpers for actor, admission, revocation and device limit.
 * They work on local state, so a refused transition yields an error and leaves the caller's roster
 * as it was.
 */
#include "zb/multi_device/trust_chain.hpp"

#include <algorithm>
#include <limits>

#include "zb/device_trust/mdtp_hash.hpp"

namespace zb::multi_device {

namespace dt = device_trust;

namespace {

Error trust_error(dt::DeviceTrustError code, std::string phrase) {
  return dt::to_error(code).wrap(std::move(phrase));
}

// The actor of an admit or a revoke must be a known active device signing with its own key.
Status check_actor(const DeviceMap& devices, const TrustTransition& t) {
  const auto actor = devices.find(t.actor_device_id);
  if (actor == devices.end()) return fail("trust actor is unknown");
  // Comparing the key matters because the transition states its own actor key: a valid signature
  // made with some other key must not pass under a known device's id.
  if (actor->second.state != DeviceState::active ||
      actor->second.signing_key != t.actor_signing_key) {
    return fail("trust actor is not active or key changed");
  }
  return {};
}

// Marks the subject of a revoke as revoked. The subject's recorded key version must equal
// `expected_key_version`.
Status revoke_subject(DeviceMap& devices, FingerprintSet& revoked, const TrustTransition& t,
                      const crypto::Bytes32& fingerprint, std::uint32_t expected_key_version) {
  if (auto actor = check_actor(devices, t); !actor) return actor;
  // Counted before the state changes, so the subject is still included.
  const std::size_t active_before = count_active_devices(devices);
  const auto subject = devices.find(t.subject_device_id);
  if (subject == devices.end()) return fail("revocation subject is unknown");
  VerifiedDevice& device = subject->second;
  // Id, both keys and version must all match the record, so a revoke cannot name one device and
  // describe another.
  if (device.state != DeviceState::active || device.signing_key != t.subject_signing_key ||
      device.olm_key != t.subject_olm_key || device.key_version != expected_key_version) {
    return fail("revocation subject identity mismatch");
  }
  // A device may remove itself only with reason 2 and while another is active: with two active
  // devices one remains, with one the chain would have no actor left. Revoking a different device
  // needs no such test, as the actor stays active.
  if (t.actor_device_id == t.subject_device_id && (active_before < 2 || t.reason != 2)) {
    return fail("last active device cannot remove itself");
  }
  // The entry is kept and only marked, so its id and keys remain taken for later admissions.
  device.state = DeviceState::revoked;
  revoked.insert(fingerprint);
  return {};
}

Status check_device_limit(const DeviceMap& devices) {
  // Runs after the new device is inserted, so exactly kMaxActiveDevices is still allowed. Revoked
  // devices do not count.
  if (count_active_devices(devices) > kMaxActiveDevices) return fail("device limit exceeded");
  return {};
}

TrustCheckpoint checkpoint_after(const SignedTransition& head, std::uint64_t revocation_epoch) {
  return TrustCheckpoint{head.transition.account_id, head.transition.sequence,
                         dt::transition_hash(head), revocation_epoch};
}

Status check_against_pinned(std::span<const SignedTransition> chain,
                            const TrustCheckpoint& head, const TrustCheckpoint& pinned) {
  // The account comes first, since sequences and hashes of different accounts cannot be compared.
  if (head.account_id != pinned.account_id) return fail("trust account changed");
  // A fall in either counter is a rollback, even if the other has grown.
  if (head.sequence < pinned.sequence || head.revocation_epoch < pinned.revocation_epoch) {
    return fail("trust rollback detected");
  }
  if (head.sequence == pinned.sequence && head.head_hash != pinned.head_hash) {
    return fail("trust fork detected");
  }
  // Sequences start at 1 and indexes at 0, so a pin at sequence 5 is looked up at index 4. A pin
  // at 0 is mapped to index 0, because subtracting would wrap around.
  const std::uint64_t position = pinned.sequence == 0 ? 0 : pinned.sequence - 1;
  if (position >= chain.size()) return fail("verified response skipped pinned checkpoint");
  // A longer chain is not enough: it must still contain the pinned transition, or it branched off
  // before that point.
  if (dt::transition_hash(chain[static_cast<std::size_t>(position)]) != pinned.head_hash) {
    return fail("trust fork detected at pinned checkpoint");
  }
  return {};
}

}  // namespace

std::size_t count_active_devices(const DeviceMap& devices) {
  return static_cast<std::size_t>(std::ranges::count_if(devices, [](const auto& entry) {
    return entry.second.state == DeviceState::active;
  }));
}

// The order of the keys is part of the hash, so signing key and Olm key must not be swapped.
crypto::Bytes32 device_fingerprint(const dt::Key32& signing_key, const dt::Key32& olm_key) {
  return dt::mdtp_hash(dt::labels::device_fingerprint, {signing_key, olm_key});
}

// Includes revoked devices, whose identities must not be admitted again either.
FingerprintSet roster_fingerprints(const DeviceMap& devices) {
  FingerprintSet fingerprints;
  for (const auto& [id, device] : devices) {
    fingerprints.insert(device_fingerprint(device.signing_key, device.olm_key));
  }
  return fingerprints;
}

// Adds the subject as an active device if its id, its key pair and each of its keys are new. The
// fingerprint is inserted before the key test, so after a failure the admitted set is no longer
// usable; both callers stop at that point.
Status admit_verified_device(DeviceMap& devices, FingerprintSet& admitted,
                             const TrustTransition& t, const crypto::Bytes32& fingerprint) {
  if (devices.contains(t.subject_device_id)) return fail("duplicate device identity");
  if (!admitted.insert(fingerprint).second) return fail("duplicate device identity");
  // The fingerprint covers the pair, so a new signing key with an already used Olm key gives a new
  // fingerprint. This test catches such a half-reused identity, among revoked devices as well.
  const bool reuses_key = std::ranges::any_of(devices, [&](const auto& entry) {
    return entry.second.signing_key == t.subject_signing_key ||
           entry.second.olm_key == t.subject_olm_key;
  });
  if (reuses_key) return fail("device identity key reuse");
  devices.emplace(t.subject_device_id,
                  VerifiedDevice{t.subject_device_id, t.subject_signing_key, t.subject_olm_key,
                                 t.key_version, DeviceState::active});
  return {};
}

// Replays the chain from its first transition. The result is held against the pin, if there is
// one, only after the whole chain has been verified.
Result<VerifiedRoster> verify_trust_chain(std::span<const SignedTransition> chain,
                                          const std::optional<TrustCheckpoint>& pinned) {
  if (chain.empty()) return fail("trust chain is empty");
  if (chain.front().transition.action != dt::TransitionAction::Genesis) {
    return fail("trust chain does not start with genesis");
  }
  DeviceMap devices;
  FingerprintSet admitted;
  FingerprintSet revoked;
  const SignedTransition* previous = nullptr;
  for (const SignedTransition& signed_transition : chain) {
    const TrustTransition& t = signed_transition.transition;
    if (auto verified = dt::verify_signed_transition(signed_transition); !verified) {
      return std::unexpected(trust_error(verified.error(), "trust transition signature invalid"));
    }
    // The first transition has no predecessor; its action was already required to be genesis.
    if (previous != nullptr) {
      if (auto successor = dt::check_transition_successor(t, *previous); !successor) {
        return std::unexpected(
            trust_error(successor.error(), "invalid trust transition successor"));
      }
    }
    const crypto::Bytes32 fingerprint = device_fingerprint(t.subject_signing_key, t.subject_olm_key);
    Status step;
    switch (t.action) {
      case dt::TransitionAction::Genesis:
        if (previous != nullptr || !devices.empty()) return fail("duplicate genesis");
        step = admit_verified_device(devices, admitted, t, fingerprint);
        break;
      case dt::TransitionAction::Admit:
        step = check_actor(devices, t);
        // The admitted set keeps revoked fingerprints too and would refuse them as duplicates;
        // testing here first gives the more exact error.
        if (step && revoked.contains(fingerprint)) {
          return fail("revoked device identity cannot be admitted again");
        }
        if (step) step = admit_verified_device(devices, admitted, t, fingerprint);
        if (step) step = check_device_limit(devices);
        break;
      case dt::TransitionAction::Revoke:
        // The transition's own version is passed, so it must equal the one recorded at admission.
        step = revoke_subject(devices, revoked, t, fingerprint, t.key_version);
        break;
    }
    if (!step) return std::unexpected(step.error());
    previous = &signed_transition;
  }
  // The empty chain was refused at the start, so previous points to the last transition here.
  const TrustCheckpoint head = checkpoint_after(*previous, previous->transition.revocation_epoch);
  if (pinned) {
    if (auto held = check_against_pinned(chain, head, *pinned); !held) {
      return std::unexpected(held.error());
    }
  }
  return VerifiedRoster{head, std::move(devices), std::move(revoked)};
}

// Extends the roster one transition at a time. An empty suffix returns an unchanged copy.
Result<VerifiedRoster> apply_trust_suffix(const VerifiedRoster& roster,
                                          std::span<const SignedTransition> suffix) {
  // All changes go to this copy and are returned only if the whole suffix holds, so no
  // half-applied roster gets out.
  VerifiedRoster next = roster;
  for (const SignedTransition& signed_transition : suffix) {
    const TrustTransition& t = signed_transition.transition;
    const TrustCheckpoint& current = next.checkpoint;
    if (auto verified = dt::verify_signed_transition(signed_transition); !verified) {
      return std::unexpected(trust_error(verified.error(), "trust suffix signature invalid"));
    }
    // The expected epoch is computed from the current head, not taken from the transition: a
    // revoke must raise it by one and an admit must keep it.
    std::uint64_t epoch = current.revocation_epoch;
    switch (t.action) {
      case dt::TransitionAction::Genesis:
        return fail("trust suffix is not the unique successor of the pinned head");
      case dt::TransitionAction::Revoke:
        if (epoch == std::numeric_limits<std::uint64_t>::max()) {
          return fail("revocation epoch overflow");
        }
        ++epoch;
        break;
      case dt::TransitionAction::Admit:
        break;
    }
    // After a head at sequence 7 and epoch 2, a revoke must carry sequence 8, epoch 3 and the hash
    // of that head. A gap, a repeat or another branch fails here.
    if (t.account_id != current.account_id || t.sequence != current.sequence + 1 ||
        t.parent_hash != current.head_hash || t.revocation_epoch != epoch) {
      return fail("trust suffix is not the unique successor of the pinned head");
    }
    if (auto shape = dt::check_transition_shape(t); !shape) {
      return std::unexpected(trust_error(shape.error(), "trust suffix action shape invalid"));
    }
    const crypto::Bytes32 fingerprint = device_fingerprint(t.subject_signing_key, t.subject_olm_key);
    Status step;
    if (t.action == dt::TransitionAction::Revoke) {
      step = revoke_subject(next.devices, next.revoked_fingerprints, t, fingerprint, 1);
    } else {
      step = check_actor(next.devices, t);
      if (step && next.revoked_fingerprints.contains(fingerprint)) {
        return fail("revoked identity cannot be admitted by suffix");
      }
      if (step) {
        // The roster stores only revoked fingerprints, so the full set is rebuilt from the current
        // devices, including those admitted earlier in this suffix.
        FingerprintSet admitted = roster_fingerprints(next.devices);
        step = admit_verified_device(next.devices, admitted, t, fingerprint);
      }
      if (step) step = check_device_limit(next.devices);
    }
    if (!step) return std::unexpected(step.error());
    // Moves the head last, so the next transition is measured against this one.
    next.checkpoint = checkpoint_after(signed_transition, epoch);
  }
  return next;
}

// All four fields must agree; the same sequence with a different head hash is a fork, not the same
// checkpoint.
bool trust_checkpoint_eq(const TrustCheckpoint& a, const TrustCheckpoint& b) {
  return a.sequence == b.sequence && a.revocation_epoch == b.revocation_epoch &&
         a.account_id == b.account_id && a.head_hash == b.head_hash;
}

// Text that names no device state is an error and is not mapped to a default.
Result<DeviceState> parse_roster_state(std::string_view text) {
  const auto state = wire::enum_from_text<DeviceState>(text);
  if (!state) return fail("invalid roster state");
  return *state;
}

}  // namespace zb::multi_device
