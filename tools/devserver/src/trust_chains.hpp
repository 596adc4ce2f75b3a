#pragma once

// Each account's trust chain of signed transitions. A transition is stored only after the chain
// it extends verifies with it under the client's own chain rules, and the devices that the
// chain names take the states and identity keys that the verified roster gives them.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "database.hpp"
#include "endpoint_support.hpp"
#include "zb/base/uuid.hpp"
#include "zb/crypto/roster/verified_roster.hpp"
#include "zb/device_trust/transition.hpp"
#include "zb/wire/records/devices.hpp"

namespace zb::devserver {

// The head of a stored chain; none while the account has no chain.
Result<std::optional<crypto::TrustCheckpoint>> chain_head(Database& db, const Uuid& account_id);

// The stored transitions after `after_sequence`, in chain order, as the client receives them.
Result<std::vector<wire::TrustTransitionWire>> transitions_after(Database& db,
                                                                 const Uuid& account_id,
                                                                 std::uint64_t after_sequence);

// The stored chain, decoded.
Result<std::vector<device_trust::SignedTransition>> load_chain(Database& db,
                                                               const Uuid& account_id);

// The roster of the stored chain followed by `next`, which is verified but not stored. 409 when
// `next` does not follow the stored head, 400 when it breaks another chain rule.
Checked<crypto::VerifiedRoster> verify_next_transition(Database& db, const Uuid& account_id,
                                                       const device_trust::SignedTransition& next);

// Verifies the stored chain followed by `next` and stores `next`; run inside the caller's
// transaction. 409 when `next` does not follow the stored head, 400 when it breaks another
// chain rule or names a device that is not the account's.
Checked<crypto::TrustCheckpoint> append_transition(Database& db, const Uuid& account_id,
                                                   const device_trust::SignedTransition& next);

wire::TrustSummary trust_summary(const crypto::TrustCheckpoint& head);

// A signed transition from a request's "transition_body" and "transition_signature" texts;
// anything else is refused with 400 naming the member that does not read.
Checked<device_trust::SignedTransition> decode_signed_transition(std::string_view body,
                                                                 std::string_view signature);

}  // namespace zb::devserver
