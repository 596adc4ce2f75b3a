#pragma once

// The account's devices and the head of its device-trust chain, the two bodies that change the
// chain (its genesis and the revocation of a device), the pending ADMIT of a linked device, and
// the preview a queued attachment upload keeps in the local store.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zb/wire/records/direction.hpp"
#include "zb/wire/wire.hpp"

namespace zb::wire {

// One device of the account as the server lists it. `added_at_ms` is also read from
// `created_at` and `last_seen_at_ms` from `last_seen_at`; either name takes a number of
// milliseconds or RFC 3339 text. Written back (for the interface) with all seven keys.
struct AccountDevice {
  Uuid device_id;
  std::string name;
  std::string platform;
  DeviceState state = DeviceState::active;
  TimestampValue added_at_ms;
  std::optional<TimestampValue> last_seen_at_ms;
  bool current = false;

  friend bool operator==(const AccountDevice&, const AccountDevice&) = default;
  static constexpr auto wire() {
    using D = AccountDevice;
    return record<D>("AccountDevice", required("device_id", &D::device_id),
                     required("name", &D::name), required("platform", &D::platform),
                     required("state", &D::state),
                     required("added_at_ms", &D::added_at_ms).also_read_as("created_at"),
                     optional("last_seen_at_ms", &D::last_seen_at_ms, Emit::null_if_absent)
                         .also_read_as("last_seen_at"),
                     defaulted("current", &D::current));
  }
};

std::string write_account_device(const AccountDevice& device);

// The head of an account's device-trust chain.
struct TrustSummary {
  std::uint64_t sequence = 0;
  std::string head_hash;
  std::uint64_t revocation_epoch = 0;

  static constexpr bool read_only = true;
  friend bool operator==(const TrustSummary&, const TrustSummary&) = default;
  static constexpr auto wire() {
    return record<TrustSummary>("TrustSummary", required("sequence", &TrustSummary::sequence),
                                required("head_hash", &TrustSummary::head_hash),
                                required("revocation_epoch", &TrustSummary::revocation_epoch));
  }
};

// The reply of GET "/v2/account/devices".
struct DevicesResponse {
  Uuid account_id;
  Uuid current_device_id;
  TrustSummary trust;
  std::vector<AccountDevice> devices;

  static constexpr bool read_only = true;
  friend bool operator==(const DevicesResponse&, const DevicesResponse&) = default;
  static constexpr auto wire() {
    return record<DevicesResponse>(
        "DevicesResponse", required("account_id", &DevicesResponse::account_id),
        required("current_device_id", &DevicesResponse::current_device_id),
        required("trust", &DevicesResponse::trust), required("devices", &DevicesResponse::devices));
  }
};

// One signed transition of the chain, as base64url texts.
struct TrustTransitionWire {
  std::string signed_bytes;
  std::string signature;

  static constexpr bool read_only = true;
  friend bool operator==(const TrustTransitionWire&, const TrustTransitionWire&) = default;
  static constexpr auto wire() {
    return record<TrustTransitionWire>("TrustTransitionWire",
                                       required("signed_bytes", &TrustTransitionWire::signed_bytes),
                                       required("signature", &TrustTransitionWire::signature));
  }
};

// The reply of GET "/v2/account/trust?after_sequence=N".
struct TrustResponse {
  Uuid account_id;
  std::uint64_t sequence = 0;
  std::string head_hash;
  std::uint64_t revocation_epoch = 0;
  std::vector<TrustTransitionWire> transitions;

  static constexpr bool read_only = true;
  friend bool operator==(const TrustResponse&, const TrustResponse&) = default;
  static constexpr auto wire() {
    using T = TrustResponse;
    return record<T>("TrustResponse", required("account_id", &T::account_id),
                     required("sequence", &T::sequence), required("head_hash", &T::head_hash),
                     required("revocation_epoch", &T::revocation_epoch),
                     required("transitions", &T::transitions));
  }
};

// The reply of POST "/v2/account/trust/genesis"; its failure texts say "struct Response".
struct TrustUpdateResponse {
  Uuid account_id;
  TrustSummary trust;

  static constexpr bool read_only = true;
  friend bool operator==(const TrustUpdateResponse&, const TrustUpdateResponse&) = default;
  static constexpr auto wire() {
    return record<TrustUpdateResponse>("TrustUpdateResponse",
                                       required("account_id", &TrustUpdateResponse::account_id),
                                       required("trust", &TrustUpdateResponse::trust))
        .texts_named("Response");
  }
};

// The ADMIT transition a new device fetches during linking; decoded like a TrustTransitionWire.
struct PendingAdmit {
  std::string transition_body;
  std::string transition_signature;

  static constexpr bool read_only = true;
  friend bool operator==(const PendingAdmit&, const PendingAdmit&) = default;
  static constexpr auto wire() {
    return record<PendingAdmit>(
        "PendingAdmit", required("transition_body", &PendingAdmit::transition_body),
        required("transition_signature", &PendingAdmit::transition_signature));
  }
};

// The thumbnail kept with a queued attachment upload; both keys may be missing or null.
struct PendingAttachmentPreview {
  std::optional<std::string> thumbnail_mime;
  std::optional<std::string> thumbnail_data;  // standard base64 without padding

  static constexpr bool read_only = true;
  friend bool operator==(const PendingAttachmentPreview&,
                         const PendingAttachmentPreview&) = default;
  static constexpr auto wire() {
    using P = PendingAttachmentPreview;
    return record<P>("PendingAttachmentPreview",
                     optional("thumbnail_mime", &P::thumbnail_mime, Emit::null_if_absent),
                     optional("thumbnail_data", &P::thumbnail_data, Emit::null_if_absent));
  }
};

// The callers' words for a reply that does not read.
inline constexpr std::string_view kDecodeAccountDevices = "decode account devices";
inline constexpr std::string_view kDecodeAccountTrustChain = "decode account trust chain";
inline constexpr std::string_view kDecodeAccountTrustGenesis = "decode account trust genesis";
inline constexpr std::string_view kDecodePendingAdmit = "decode pending ADMIT";

// A signed trust transition in the device-trust protocol's canonical encoding.
struct EncodedSignedTransition {
  static constexpr std::size_t kSize = 279;
  // Where the encoding carries the 16 random bytes the signer drew for the transition.
  static constexpr std::size_t kIdempotencyKeyOffset = 254;

  std::array<std::uint8_t, kSize> encoded{};
  std::array<std::uint8_t, 64> signature{};

  // The transition's own idempotency key; the same for every request about this transition.
  Uuid idempotency_key() const;
};

// The body of POST "/v2/account/trust/genesis". Written only: `idempotency_key` is the
// genesis transition's own key, `transition_body` and `transition_signature` its base64url
// texts, then the cleaned device name and platform.
struct TrustGenesisRequest {
  EncodedSignedTransition genesis;
  std::string name;
  std::string platform;
};

std::string write_trust_genesis_request(const TrustGenesisRequest& request);

template <JsonBodyRequest Request>
void json_body_trust_genesis(Request& request, const TrustGenesisRequest& body) {
  set_written_json_body(request, [&] { return write_trust_genesis_request(body); });
}

// The body of POST "/v2/account/devices/{id}/revoke". Written only: `idempotency_key` is the
// revoke transition's own key and `reason` is always "deactivate".
struct DeviceRevocationRequest {
  std::uint64_t expected_sequence = 0;
  std::string expected_head_hash;
  std::uint64_t expected_revocation_epoch = 0;
  EncodedSignedTransition revocation;
  Uuid challenge_id;
  std::string presence_signature;
};

inline constexpr std::string_view kRevocationReason = "deactivate";

std::string write_device_revocation_request(const DeviceRevocationRequest& request);

template <JsonBodyRequest Request>
void json_body_device_revocation(Request& request, const DeviceRevocationRequest& body) {
  set_written_json_body(request, [&] { return write_device_revocation_request(body); });
}

}  // namespace zb::wire
