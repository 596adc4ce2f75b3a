#pragma once

// Delivery: the roster of a conversation, the stored outbox payload and the event submission
// body built from it, blob and key-bundle uploads, and the trust boundary the server reports
// after a device change.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zb/base/error.hpp"
#include "zb/wire/records/direction.hpp"
#include "zb/wire/records/sync.hpp"
#include "zb/wire/wire.hpp"

namespace zb::wire {

// The trust-chain head of one recipient account as the sender saw it when it encrypted.
struct V2EventRoster {
  Uuid account_id;
  std::uint64_t sequence = 0;
  std::string head_hash;  // passed on as the roster gave it
  std::uint64_t revocation_epoch = 0;

  friend bool operator==(const V2EventRoster&, const V2EventRoster&) = default;
  static constexpr auto wire() {
    return record<V2EventRoster>("V2EventRoster",
                                 required("account_id", &V2EventRoster::account_id),
                                 required("sequence", &V2EventRoster::sequence),
                                 required("head_hash", &V2EventRoster::head_hash),
                                 required("revocation_epoch", &V2EventRoster::revocation_epoch));
  }
};

// The event encrypted for one recipient device.
struct V2EventEnvelope {
  Uuid recipient_device_id;
  std::string ciphertext;  // the encoded OlmEnvelope, base64url without padding

  friend bool operator==(const V2EventEnvelope&, const V2EventEnvelope&) = default;
  static constexpr auto wire() {
    return record<V2EventEnvelope>(
        "V2EventEnvelope", required("recipient_device_id", &V2EventEnvelope::recipient_device_id),
        required("ciphertext", &V2EventEnvelope::ciphertext));
  }
};

// The durable outcome of encrypting one event, stored in an outbox row of kind
// "m.olm.v2.outbox" and read back before every submission.
struct V2OutboxPayload {
  std::vector<V2EventRoster> rosters;
  std::vector<V2EventEnvelope> envelopes;

  friend bool operator==(const V2OutboxPayload&, const V2OutboxPayload&) = default;
  static constexpr auto wire() {
    return record<V2OutboxPayload>("V2OutboxPayload",
                                   required("rosters", &V2OutboxPayload::rosters),
                                   required("envelopes", &V2OutboxPayload::envelopes));
  }
};

inline constexpr std::string_view kOutboxPayloadKind = "m.olm.v2.outbox";
inline constexpr std::string_view kDecodeOutboxPayload = "decode v2 outbox payload";

// Appends the compact JSON of `payload` to `out`, keys in table order at every level.
void write_outbox_payload(std::string& out, const V2OutboxPayload& payload);

// The generic objects of one roster entry and one envelope, for the submission body.
Value roster_to_json_value(const V2EventRoster& roster);
Value envelope_to_json_value(const V2EventEnvelope& envelope);

// The body POSTed to "/v2/events" for one outbox row: a generic object, so that it is written
// with its keys in byte order at every level (client_event_id, conversation_id, envelopes,
// event_kind, rosters). `event_kind` is always "message.olm.v1".
Value event_submission_body(const Uuid& client_event_id, const Uuid& conversation_id,
                            const V2OutboxPayload& payload);

// The reply of POST "/v2/events".
struct SendV2EventResponse {
  std::uint64_t server_sequence = 0;
  std::uint64_t event_order = 0;
  bool duplicate = false;
  std::vector<V2EventRoster> rosters;

  static constexpr bool read_only = true;
  friend bool operator==(const SendV2EventResponse&, const SendV2EventResponse&) = default;
  static constexpr auto wire() {
    using S = SendV2EventResponse;
    return record<S>("SendV2EventResponse", required("server_sequence", &S::server_sequence),
                     required("event_order", &S::event_order), required("duplicate", &S::duplicate),
                     required("rosters", &S::rosters));
  }
};

// The trust-chain head of one account in a delivery roster.
struct DeliveryBoundary {
  std::uint64_t sequence = 0;
  std::string head_hash;
  std::uint64_t revocation_epoch = 0;

  static constexpr bool read_only = true;
  friend bool operator==(const DeliveryBoundary&, const DeliveryBoundary&) = default;
  static constexpr auto wire() {
    return record<DeliveryBoundary>(
        "DeliveryBoundary", required("sequence", &DeliveryBoundary::sequence),
        required("head_hash", &DeliveryBoundary::head_hash),
        required("revocation_epoch", &DeliveryBoundary::revocation_epoch));
  }
};

// One recipient device with its canonical device bundle text.
struct DeliveryDevice {
  Uuid device_id;
  std::string key_bundle;

  static constexpr bool read_only = true;
  friend bool operator==(const DeliveryDevice&, const DeliveryDevice&) = default;
  static constexpr auto wire() {
    return record<DeliveryDevice>("DeliveryDevice",
                                  required("device_id", &DeliveryDevice::device_id),
                                  required("key_bundle", &DeliveryDevice::key_bundle));
  }
};

struct DeliveryAccount {
  Uuid account_id;
  DeliveryBoundary boundary;
  std::vector<DeliveryDevice> devices;

  static constexpr bool read_only = true;
  friend bool operator==(const DeliveryAccount&, const DeliveryAccount&) = default;
  static constexpr auto wire() {
    return record<DeliveryAccount>("DeliveryAccount",
                                   required("account_id", &DeliveryAccount::account_id),
                                   required("boundary", &DeliveryAccount::boundary),
                                   required("devices", &DeliveryAccount::devices));
  }
};

// The reply of GET "/v2/conversations/{id}/delivery-roster".
struct DeliveryRoster {
  Uuid conversation_id;
  std::vector<DeliveryAccount> accounts;

  static constexpr bool read_only = true;
  friend bool operator==(const DeliveryRoster&, const DeliveryRoster&) = default;
  static constexpr auto wire() {
    return record<DeliveryRoster>("DeliveryRoster",
                                  required("conversation_id", &DeliveryRoster::conversation_id),
                                  required("accounts", &DeliveryRoster::accounts));
  }
};

// The body of PUT "/v1/devices/{id}/keys": the bytes of the JSON text of the device's own
// DeviceKeyBundle, written as an array of numbers. Written only.
struct KeyBundleUpload {
  std::vector<std::uint8_t> key_bundle;

  // The upload of the DeviceKeyBundle whose JSON text is `bundle_json`.
  static KeyBundleUpload of_bundle_text(std::string_view bundle_json);
};

std::string write_key_bundle_upload(const KeyBundleUpload& upload);

template <JsonBodyRequest Request>
void json_body_key_bundle(Request& request, const KeyBundleUpload& upload) {
  set_written_json_body(request, [&] { return write_key_bundle_upload(upload); });
}

// The body of POST "/v1/blobs". `ciphertext` is standard base64 with padding. Written only.
struct ConversationCiphertextBody {
  Uuid conversation_id;
  std::string ciphertext;
};

// Taken by value: the ciphertext, the whole body but for a few dozen bytes, is moved through
// and written into one buffer of the final size.
std::string write_conversation_ciphertext_body(ConversationCiphertextBody body);

template <JsonBodyRequest Request>
void json_body_conversation_ciphertext(Request& request, ConversationCiphertextBody body) {
  set_written_json_body(request,
                        [&] { return write_conversation_ciphertext_body(std::move(body)); });
}

// The reply of POST "/v1/blobs".
struct UploadBlobResponse {
  Uuid blob_id;
  std::uint64_t ciphertext_size = 0;

  static constexpr bool read_only = true;
  friend bool operator==(const UploadBlobResponse&, const UploadBlobResponse&) = default;
  static constexpr auto wire() {
    return record<UploadBlobResponse>(
        "UploadBlobResponse", required("blob_id", &UploadBlobResponse::blob_id),
        required("ciphertext_size", &UploadBlobResponse::ciphertext_size));
  }
};

inline constexpr std::string_view kDecodeBlobUploadResponse = "decode blob upload response";

// The trust-chain head after the server committed a change to the account's devices. Its
// array form may end after `revocation_epoch`.
struct RevocationBoundary {
  std::uint64_t sequence = 0;
  std::string head_hash;  // as the server words it; not decoded
  std::uint64_t revocation_epoch = 0;
  std::optional<std::string> committed_at;  // as the server words it; no format check

  static constexpr bool read_only = true;
  friend bool operator==(const RevocationBoundary&, const RevocationBoundary&) = default;
  static constexpr auto wire() {
    using B = RevocationBoundary;
    return record<B>("RevocationBoundary", required("sequence", &B::sequence),
                     required("head_hash", &B::head_hash),
                     required("revocation_epoch", &B::revocation_epoch),
                     optional("committed_at", &B::committed_at, Emit::null_if_absent));
  }
};

inline constexpr std::string_view kDecodeRevocationBoundary = "decode device revocation boundary";
inline constexpr std::string_view kRevocationBoundaryOmitted =
    "device revocation response omitted boundary";

// The parsed-value path: a RevocationBoundary from a generic value, which is consumed.
ReadResult<RevocationBoundary> read_revocation_boundary_from_value(Value&& value);
// The boundary of the parsed reply to a device revocation: its member `boundary`, failing with
// "device revocation response omitted boundary" when that member is missing or null, and
// wrapping a failed read in "decode device revocation boundary".
Result<RevocationBoundary> revocation_reply_boundary(Value&& reply);

}  // namespace zb::wire
