#pragma once

// The three transitions this client signs itself: the genesis of a new account's first device,
// the admission of a newly linked device, and the revocation of another device. Each is built
// from the verified roster, signed with the acting device's identity key and verified by the
// same rules as any received transition before it is returned; nothing that fails is returned.

#include <cstdint>

#include "zb/base/error.hpp"
#include "zb/base/random.hpp"
#include "zb/crypto/olm.hpp"
#include "zb/crypto/roster/verified_roster.hpp"
#include "zb/device_trust/link_objects.hpp"
#include "zb/device_trust/transition.hpp"

namespace zb::multi_device {

// The revocation reason of one device deactivating another.
inline constexpr std::uint8_t kDeactivateReason = 1;

// `random` supplies the 16-byte idempotency key drawn for every transition; `account` is the
// acting device's Olm account, whose identity key signs.
Result<device_trust::SignedTransition> sign_genesis_transition(
    const Uuid& account_id, const device_trust::DeviceBundle& bundle, std::uint64_t issued_at_ms,
    const crypto::Account& account, RandomSource& random);

// `admit_binding` is the link transcript hash of the approved link.
Result<device_trust::SignedTransition> sign_admit_transition(
    const crypto::VerifiedRoster& roster, const Uuid& issuer_device_id,
    const device_trust::DeviceBundle& target, const device_trust::Digest32& admit_binding,
    std::uint64_t issued_at_ms, const crypto::Account& account, RandomSource& random);

Result<device_trust::SignedTransition> sign_revocation_transition(
    const crypto::VerifiedRoster& roster, const Uuid& actor_device_id,
    const Uuid& revoked_device_id, std::uint8_t reason, std::uint64_t issued_at_ms,
    const crypto::Account& account, RandomSource& random);

}  // namespace zb::multi_device
