#pragma once

// Turning an account's signed trust chain into the client's verified roster: a whole chain
// from its genesis, optionally held against a checkpoint pinned earlier, or a suffix applied to
// a roster already verified. Pure operations on values; no state of their own.

#include <optional>
#include <span>
#include <string_view>

#include "zb/base/error.hpp"
#include "zb/crypto/roster/verified_roster.hpp"
#include "zb/device_trust/transition.hpp"

namespace zb::multi_device {

using crypto::DeviceMap;
using crypto::DeviceState;
using crypto::FingerprintSet;
using crypto::TrustCheckpoint;
using crypto::VerifiedDevice;
using crypto::VerifiedRoster;
using device_trust::SignedTransition;
using device_trust::TrustTransition;

// An account holds at most this many active devices.
inline constexpr std::size_t kMaxActiveDevices = 2;

std::size_t count_active_devices(const DeviceMap& devices);

// The labelled digest that names a device identity (its two keys) apart from its device id.
crypto::Bytes32 device_fingerprint(const device_trust::Key32& signing_key,
                                   const device_trust::Key32& olm_key);
// The fingerprints of every device of the map, revoked ones included.
FingerprintSet roster_fingerprints(const DeviceMap& devices);

// Adds the subject of a genesis or an admit as an active device: refuses a device id already
// present, an identity already admitted, and the reuse of either key of an earlier device.
Status admit_verified_device(DeviceMap& devices, FingerprintSet& admitted,
                             const TrustTransition& transition,
                             const crypto::Bytes32& fingerprint);

// Verifies a complete chain from its genesis, and against `pinned` when one is given.
Result<VerifiedRoster> verify_trust_chain(std::span<const SignedTransition> chain,
                                          const std::optional<TrustCheckpoint>& pinned);
// Extends `roster` by the transitions after its checkpoint; an empty suffix gives the same
// roster. The input is left as it was.
Result<VerifiedRoster> apply_trust_suffix(const VerifiedRoster& roster,
                                          std::span<const SignedTransition> suffix);

bool trust_checkpoint_eq(const TrustCheckpoint& a, const TrustCheckpoint& b);

// A stored state name; "pending_key_setup" reads as incomplete.
Result<DeviceState> parse_roster_state(std::string_view text);

}  // namespace zb::multi_device
