#pragma once

// What the roster fan-out and the plaintext queue share: the recipient-count check and the
// encryption of one content into the outbox payload, one envelope per roster device.

#include <cstddef>
#include <string>

#include "zb/base/error.hpp"
#include "zb/base/random.hpp"
#include "zb/crypto/crypto_state.hpp"
#include "zb/delivery/delivery_roster.hpp"
#include "zb/delivery/roster_fanout.hpp"

namespace zb::delivery::detail {

// 1 to `max_devices` recipient devices, else "verified delivery roster has invalid recipient
// count".
Status check_recipient_count(const VerifiedDeliveryRoster& roster, std::size_t max_devices);

// The compact JSON of the `V2OutboxPayload`: the roster's boundaries unchanged and, in the
// roster's device order, each device's envelope as strict base64url. `state` gains the
// outbound sessions it needed; on a failure the caller drops it unsaved.
Result<std::string> encrypt_outbox_payload(crypto::CryptoState& state,
                                           const VerifiedDeliveryRoster& roster,
                                           const OutgoingContent& content, RandomSource& random);

}  // namespace zb::delivery::detail
