/*
 * Encrypts one content separately for each device of a roster and writes the envelopes, with the
 * roster's boundaries, as one JSON text. `encrypt_outbox_payload` does not call
 * `check_recipient_count`; without that check an empty device list would give a payload with no
 * envelopes.
 */
#include "outbox_payload.hpp"

#include "zb/crypto/envelope.hpp"
#include "zb/crypto/key_bundle.hpp"

namespace zb::delivery::detail {
namespace {

Result<device_trust::DeviceBundle> recipient_bundle(const wire::DeliveryDevice& device) {
  auto bytes = base64_decode(device.key_bundle, Base64::url_unpadded);
  if (!bytes) {
    return std::unexpected(std::move(bytes.error()).wrap("decode verified delivery key bundle"));
  }
  auto bundle = crypto::decode_delivery_key_bundle(*bytes);
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  // The id inside the bundle must match the roster entry; otherwise an envelope made with one
  // device's keys would be labelled for another.
  if (bundle->device_id != device.device_id) {
    return fail("delivery key bundle device binding mismatch");
  }
  return bundle;
}

}  // namespace

Status check_recipient_count(const VerifiedDeliveryRoster& roster, std::size_t max_devices) {
  if (roster.devices.empty() || roster.devices.size() > max_devices) {
    return fail("verified delivery roster has invalid recipient count");
  }
  return {};
}

Result<std::string> encrypt_outbox_payload(crypto::CryptoState& state,
                                           const VerifiedDeliveryRoster& roster,
                                           const OutgoingContent& content, RandomSource& random) {
  wire::V2OutboxPayload payload{roster.rosters, {}};
  payload.envelopes.reserve(roster.devices.size());
  for (const wire::DeliveryDevice& device : roster.devices) {
    auto bundle = recipient_bundle(device);
    // The first failure ends the call without a partial payload: if the second of three devices
    // has a bad bundle, the first envelope is discarded, though `state` may already have changed
    // for it.
    if (!bundle) return std::unexpected(std::move(bundle.error()));
    auto envelope = crypto::encrypt_for_trusted_device(
        state, *bundle, content.conversation_id, content.client_event_id, content.content_kind,
        content.plaintext, random);
    if (!envelope) return std::unexpected(std::move(envelope.error()));
    payload.envelopes.push_back(
        {device.device_id, base64_encode(*envelope, Base64::url_unpadded)});
  }
  std::string out;
  wire::write_outbox_payload(out, payload);
  return out;
}

}  // namespace zb::delivery::detail
