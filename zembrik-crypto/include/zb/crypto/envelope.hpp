#pragma once

// Messages for one trusted device: an `OlmEnvelope` names the sending and receiving devices
// and their Curve25519 identity keys around one Olm message, whose plaintext is a
// `BoundContent` binding the content to its conversation, event and both devices.
//
// Encrypting and decrypting change the state (sessions are created and advanced), also when a
// later check of a decryption fails; whether the changed state is saved is the caller's call.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zb/base/base64.hpp"
#include "zb/base/error.hpp"
#include "zb/base/random.hpp"
#include "zb/base/uuid.hpp"
#include "zb/crypto/crypto_state.hpp"
#include "zb/crypto/olm.hpp"
#include "zb/device_trust/link_objects.hpp"
#include "zb/device_trust/secure_bytes.hpp"
#include "zb/wire/record.hpp"
#include "zb/wire/records/delivery.hpp"
#include "zb/wire/records/sync.hpp"

namespace zb::crypto {

inline constexpr std::uint8_t kEnvelopeVersion = 1;

// The Olm message inside an envelope: its type (0 pre-key, 1 normal) and its bytes as
// standard-alphabet base64, written without padding.
struct OlmMessageRecord {
  std::uint64_t type = 0;
  std::string body;

  friend bool operator==(const OlmMessageRecord&, const OlmMessageRecord&) = default;
  static constexpr auto wire() {
    return wire::record<OlmMessageRecord>("OlmMessageRecord",
                                          wire::required("type", &OlmMessageRecord::type),
                                          wire::required("body", &OlmMessageRecord::body));
  }
};

struct OlmEnvelope {
  std::uint8_t version = 0;
  Uuid sender_device_id;
  std::string sender_curve25519;
  Uuid recipient_device_id;
  std::string recipient_curve25519;
  OlmMessageRecord olm_message;

  friend bool operator==(const OlmEnvelope&, const OlmEnvelope&) = default;
  static constexpr auto wire() {
    using E = OlmEnvelope;
    return wire::record<E>("OlmEnvelope", wire::required("version", &E::version),
                           wire::required("sender_device_id", &E::sender_device_id),
                           wire::required("sender_curve25519", &E::sender_curve25519),
                           wire::required("recipient_device_id", &E::recipient_device_id),
                           wire::required("recipient_curve25519", &E::recipient_curve25519),
                           wire::required("olm_message", &E::olm_message));
  }
};

// The plaintext of an envelope; `body` is written as an array of byte values.
struct BoundContent {
  std::uint8_t version = 0;
  Uuid conversation_id;
  Uuid sender_device_id;
  Uuid recipient_device_id;
  Uuid client_event_id;
  std::string content_kind;
  Bytes body;

  friend bool operator==(const BoundContent&, const BoundContent&) = default;
  static constexpr auto wire() {
    using C = BoundContent;
    return wire::record<C>("BoundContent", wire::required("version", &C::version),
                           wire::required("conversation_id", &C::conversation_id),
                           wire::required("sender_device_id", &C::sender_device_id),
                           wire::required("recipient_device_id", &C::recipient_device_id),
                           wire::required("client_event_id", &C::client_event_id),
                           wire::required("content_kind", &C::content_kind),
                           wire::required("body", &C::body));
  }
};

std::string encode_olm_envelope(const OlmEnvelope& envelope);
std::string encode_bound_content(const BoundContent& content);

// The readers take an object (members in any order, unknown ones skipped) or an array of the
// values in member order. The message reader also checks the type and decodes the body
// (base64 with or without padding).
Result<OlmEnvelope> read_olm_envelope(std::span<const std::uint8_t> bytes);
Result<OlmMessage> read_olm_message_record(std::span<const std::uint8_t> bytes);
Result<OlmMessage> olm_message_from_record(const OlmMessageRecord& record);
Result<BoundContent> read_bound_content(std::span<const std::uint8_t> bytes);

// Encrypts `body` for `target` with the newest session towards it, starting an outbound
// session from its fallback key when there is none. Returns the envelope's JSON bytes.
Result<Bytes> encrypt_for_trusted_device(CryptoState& state,
                                         const device_trust::DeviceBundle& target,
                                         const Uuid& conversation_id, const Uuid& client_event_id,
                                         std::string_view content_kind,
                                         std::span<const std::uint8_t> body, RandomSource& random);

// Opens an envelope from `sender` and checks that it is bound to this device, the expected
// conversation and the expected event.
Result<BoundContent> decrypt_trusted_device_envelope(CryptoState& state,
                                                     const device_trust::DeviceBundle& sender,
                                                     std::span<const std::uint8_t> envelope,
                                                     const Uuid& expected_conversation_id,
                                                     const Uuid& expected_client_event_id);

// Tries the peer's sessions newest first; a pre-key message that none of them opens starts a
// new inbound session, appended as the peer's newest (see kMaxSessionsPerPeer).
Result<device_trust::SecureBytes> decrypt_from_peer(CryptoState& state, const Uuid& peer_device_id,
                                                    std::string_view peer_curve25519,
                                                    const OlmMessage& message);

// A synced event with its ciphertext text decoded to bytes.
struct DecodedSyncEvent {
  wire::SyncV2Event event;
  Bytes ciphertext;
};

// Decodes every event's ciphertext (base64url without padding, strictly); the first event
// that does not decode fails the whole page.
Result<std::vector<DecodedSyncEvent>> decode_event_ciphertexts(
    std::span<const wire::SyncV2Event> events);

// The device bundle of one roster device (its key bundle text is base64url without padding),
// which must name that device.
Result<device_trust::DeviceBundle> decode_sender_delivery_bundle(
    const wire::DeliveryDevice& device);

}  // namespace zb::crypto
