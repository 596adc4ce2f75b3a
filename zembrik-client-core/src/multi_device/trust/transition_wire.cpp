/*
 * Turns transitions from base64url wire fields or stored blobs into SignedTransition values.
 * Lengths and layout are checked here but the signature is not verified, so a decoded transition
 * still has to pass verify_trust_chain or apply_trust_suffix before a roster may depend on it.
 */
#include "zb/multi_device/transition_wire.hpp"

#include <algorithm>

#include "zb/multi_device/binary_fields.hpp"

namespace zb::multi_device {

namespace dt = device_trust;

Result<dt::SignedTransition> decode_trust_transition_wire(
    const wire::TrustTransitionWire& wire_transition) {
  // Each field must decode to exactly the expected size; shorter or longer input is an error.
  auto signed_bytes = with_context(
      decode_base64url_exact(wire_transition.signed_bytes, dt::kTrustTransitionSize),
      "decode trust transition");
  if (!signed_bytes) return std::unexpected(signed_bytes.error());
  auto signature = with_context(
      decode_base64url_exact(wire_transition.signature, dt::Signature64{}.size()),
      "decode trust signature");
  if (!signature) return std::unexpected(signature.error());
  auto transition = dt::decode_trust_transition(*signed_bytes);
  if (!transition) {
    return std::unexpected(dt::to_error(transition.error()).wrap("parse trust transition"));
  }
  dt::SignedTransition decoded{*transition, {}};
  // The exact decode above makes both sizes equal, so the copy fills the signature completely.
  std::ranges::copy(*signature, decoded.signature.begin());
  return decoded;
}

Result<dt::SignedTransition> parse_trust_transition_wire(const wire::PendingAdmit& admit) {
  return decode_trust_transition_wire(
      wire::TrustTransitionWire{admit.transition_body, admit.transition_signature});
}

// Expects the encoded transition in column 0 and the signature in column 1.
Result<dt::SignedTransition> read_stored_transition_row(const store::sqlite::Statement& row) {
  auto signed_bytes = row.blob(0);
  if (!signed_bytes) return std::unexpected(signed_bytes.error());
  auto signature = row.blob(1);
  if (!signature) return std::unexpected(signature.error());
  auto transition = dt::decode_trust_transition(*signed_bytes);
  if (!transition) {
    return std::unexpected(dt::to_error(transition.error()).wrap("decode stored trust transition"));
  }
  dt::SignedTransition decoded{*transition, {}};
  // Must come before the copy, which does not check the room at its destination; a stored blob may
  // have any length.
  if (signature->size() != decoded.signature.size()) return fail("invalid stored signature length");
  std::ranges::copy(*signature, decoded.signature.begin());
  return decoded;
}

}  // namespace zb::multi_device
