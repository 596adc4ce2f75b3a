#pragma once

// The device's own verified view of the account's trust: the signed chain, the pinned
// checkpoint, the verified roster snapshot with its commitment, and the server's device list
// bound to that roster. Every writer moves the pinned checkpoint only by compare-and-set
// against the checkpoint its caller verified from.

#include <optional>
#include <span>
#include <vector>

#include "zb/base/error.hpp"
#include "zb/crypto/roster/verified_roster.hpp"
#include "zb/device_trust/transition.hpp"
#include "zb/store/local_store.hpp"
#include "zb/wire/records/devices.hpp"

namespace zb::store {

inline constexpr std::string_view kVerifiedRosterSnapshotKey = "verified_roster_snapshot";

// The current device first, then active, incomplete, blocked and revoked ones, newest first.
Result<std::vector<wire::AccountDevice>> list_account_devices(const LocalStore& store);
Result<std::optional<crypto::TrustCheckpoint>> load_trust_checkpoint(const LocalStore& store);
// The stored chain re-verified from its genesis against the pinned checkpoint; absent while
// nothing is pinned.
Result<std::optional<crypto::VerifiedRoster>> load_trust_transitions(const LocalStore& store);
// The stored snapshot when it is attached to `expected` and its commitment still matches.
Result<std::optional<crypto::VerifiedRoster>> load_verified_roster(
    const LocalStore& store, const crypto::TrustCheckpoint& expected);

// Replaces the whole trust state with `roster`, its device list and its whole chain. It fails,
// changing nothing, when the stored checkpoint is no longer `verified_from` (absent: nothing
// was pinned when the caller started).
Status replace_trust_state(const LocalStore& store,
                           const std::optional<crypto::TrustCheckpoint>& verified_from,
                           const crypto::VerifiedRoster& roster,
                           std::span<const wire::AccountDevice> devices,
                           std::span<const device_trust::SignedTransition> chain);
// Appends the transitions after `previous`, moves the checkpoint from `previous` to the new
// roster's and replaces the snapshot and device list, all or nothing.
Status refresh_trust_state(const LocalStore& store, const crypto::TrustCheckpoint& previous,
                           const crypto::VerifiedRoster& roster,
                           std::span<const wire::AccountDevice> devices,
                           std::span<const device_trust::SignedTransition> new_transitions);
// Attaches the snapshot of `roster` while its checkpoint is still the pinned one.
Status commit_roster_snapshot(const LocalStore& store, const crypto::VerifiedRoster& roster);
// Drops the whole trust state (checkpoint, chain, roster snapshot and device list) in one
// transaction, for a device whose identity is given up: nothing of it is pinned afterwards.
Status clear_trust_state(const LocalStore& store);

}  // namespace zb::store
