#pragma once

// Signed transitions as the server sends them (base64url texts) and as the local store keeps
// them (blobs). Decoding checks the encoding only; the chain operations check the rules.

#include "zb/base/error.hpp"
#include "zb/device_trust/transition.hpp"
#include "zb/store/sqlite.hpp"
#include "zb/wire/records/devices.hpp"

namespace zb::multi_device {

Result<device_trust::SignedTransition> decode_trust_transition_wire(
    const wire::TrustTransitionWire& wire_transition);
// The pending ADMIT of a device link, decoded the same way.
Result<device_trust::SignedTransition> parse_trust_transition_wire(const wire::PendingAdmit& admit);
// One row of the stored chain: column 0 the 279 signed bytes, column 1 the signature.
Result<device_trust::SignedTransition> read_stored_transition_row(
    const store::sqlite::Statement& row);

}  // namespace zb::multi_device
