#pragma once

// Linking a new device through the server's device-link API: presence challenges, link
// creation, claim, state and approval, and the relay frames of the linking handshake.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zb/base/random.hpp"
#include "zb/wire/records/devices.hpp"
#include "zb/wire/records/direction.hpp"
#include "zb/wire/wire.hpp"

namespace zb::wire {

// The reply of POST "/v2/account/presence-challenge"; its failure texts say "struct Response".
struct PresenceChallenge {
  Uuid challenge_id;
  std::string message;  // the 32-byte challenge value, base64url
  std::string issued_at;
  std::string expires_at;

  static constexpr bool read_only = true;
  friend bool operator==(const PresenceChallenge&, const PresenceChallenge&) = default;
  static constexpr auto wire() {
    return record<PresenceChallenge>("PresenceChallenge",
                                     required("challenge_id", &PresenceChallenge::challenge_id),
                                     required("message", &PresenceChallenge::message),
                                     required("issued_at", &PresenceChallenge::issued_at),
                                     required("expires_at", &PresenceChallenge::expires_at))
        .texts_named("Response");
  }
};

// The body of POST "/v2/device-links". Written only; the writer adds a fresh random
// `idempotency_key` to every request and the fixed lifetime `expires_in_seconds`.
struct LinkCreateRequest {
  Uuid link_id;
  std::string capability_hash;
  std::string origin_hash;
  std::uint64_t expected_sequence = 0;
  std::string expected_head_hash;
  std::uint64_t expected_revocation_epoch = 0;
  Uuid challenge_id;
  std::string presence_signature;
};

inline constexpr std::uint32_t kLinkLifetimeSeconds = 120;

// The body of POST "/v2/device-links" on the wire: the request with its idempotency key and
// lifetime. The client writes it (write_link_create_request); the devserver reads it.
struct LinkCreateBody {
  Uuid idempotency_key;
  Uuid link_id;
  std::string capability_hash;
  std::string origin_hash;
  std::uint64_t expected_sequence = 0;
  std::string expected_head_hash;
  std::uint64_t expected_revocation_epoch = 0;
  std::uint32_t expires_in_seconds = 0;
  Uuid challenge_id;
  std::string presence_signature;

  static constexpr auto wire() {
    using L = LinkCreateBody;
    return record<L>("LinkCreateRequest", required("idempotency_key", &L::idempotency_key),
                     required("link_id", &L::link_id),
                     required("capability_hash", &L::capability_hash),
                     required("origin_hash", &L::origin_hash),
                     required("expected_sequence", &L::expected_sequence),
                     required("expected_head_hash", &L::expected_head_hash),
                     required("expected_revocation_epoch", &L::expected_revocation_epoch),
                     required("expires_in_seconds", &L::expires_in_seconds),
                     required("challenge_id", &L::challenge_id),
                     required("presence_signature", &L::presence_signature));
  }
};

std::string write_link_create_request(const LinkCreateRequest& request, RandomSource& random);

template <JsonBodyRequest Request>
void json_body_link_create(Request& request, const LinkCreateRequest& body, RandomSource& random) {
  set_written_json_body(request, [&] { return write_link_create_request(body, random); });
}

// The reply of POST "/v2/device-links"; its failure texts say "struct Response".
struct DeviceLinkCreated {
  Uuid link_id;
  LinkState state = LinkState::pending;
  std::string expires_at;
  TrustSummary trust;

  static constexpr bool read_only = true;
  friend bool operator==(const DeviceLinkCreated&, const DeviceLinkCreated&) = default;
  static constexpr auto wire() {
    return record<DeviceLinkCreated>("DeviceLinkCreated",
                                     required("link_id", &DeviceLinkCreated::link_id),
                                     required("state", &DeviceLinkCreated::state),
                                     required("expires_at", &DeviceLinkCreated::expires_at),
                                     required("trust", &DeviceLinkCreated::trust))
        .texts_named("Response");
  }
};

// The reply of GET "/v2/device-links/{id}": the server's view of one link. `expires_at_ms`
// is also read from `expires_at`; the three texts are empty when absent (null is refused).
struct DeviceLinkSummary {
  Uuid link_id;
  LinkState state = LinkState::pending;
  TimestampValue expires_at_ms;
  std::string target_name;
  std::string target_platform;
  std::string sas;
  std::optional<Uuid> target_device_id;
  std::optional<std::string> target_bundle;
  std::optional<std::string> transcript_hash;
  std::optional<std::string> target_pop;

  static constexpr bool read_only = true;
  friend bool operator==(const DeviceLinkSummary&, const DeviceLinkSummary&) = default;
  static constexpr auto wire() {
    using S = DeviceLinkSummary;
    return record<S>("DeviceLinkSummary", required("link_id", &S::link_id),
                     required("state", &S::state),
                     required("expires_at_ms", &S::expires_at_ms).also_read_as("expires_at"),
                     defaulted("target_name", &S::target_name),
                     defaulted("target_platform", &S::target_platform), defaulted("sas", &S::sas),
                     optional("target_device_id", &S::target_device_id, Emit::null_if_absent),
                     optional("target_bundle", &S::target_bundle, Emit::null_if_absent),
                     optional("transcript_hash", &S::transcript_hash, Emit::null_if_absent),
                     optional("target_pop", &S::target_pop, Emit::null_if_absent));
  }
};

// The body of POST "/v2/device-links/{id}/claim". Written only.
struct LinkClaimRequest {
  std::string target_bundle;
  std::string transcript_hash;
  std::string target_pop;
  std::string name;
  std::string platform;
};

std::string write_link_claim_request(const LinkClaimRequest& request);

template <JsonBodyRequest Request>
void json_body_link_claim(Request& request, const LinkClaimRequest& body) {
  set_written_json_body(request, [&] { return write_link_claim_request(body); });
}

// One message of the linking handshake: POSTed to "/v2/device-links/{id}/noise", and read
// back as an element of `peer_frames`.
struct NoiseRelayFrame {
  std::string sender_role;  // "issuer" or "target"
  std::uint16_t frame_sequence = 0;
  std::string frame;  // base64url

  friend bool operator==(const NoiseRelayFrame&, const NoiseRelayFrame&) = default;
  static constexpr auto wire() {
    return record<NoiseRelayFrame>("NoiseRelayFrame",
                                   required("sender_role", &NoiseRelayFrame::sender_role),
                                   required("frame_sequence", &NoiseRelayFrame::frame_sequence),
                                   required("frame", &NoiseRelayFrame::frame));
  }
};

inline constexpr std::string_view kIssuerRole = "issuer";
inline constexpr std::string_view kTargetRole = "target";

std::string write_noise_relay_frame(const NoiseRelayFrame& frame);

template <JsonBodyRequest Request>
void json_body_noise_relay_frame(Request& request, const NoiseRelayFrame& frame) {
  set_json_body(request, frame);
}

// The reply of a relay POST and of a relay poll.
struct NoiseRelayResponse {
  std::uint16_t protocol_version = 0;
  std::string capability_hash;
  std::string origin_hash;
  std::string expires_at;
  std::vector<NoiseRelayFrame> peer_frames;

  static constexpr bool read_only = true;
  friend bool operator==(const NoiseRelayResponse&, const NoiseRelayResponse&) = default;
  static constexpr auto wire() {
    using N = NoiseRelayResponse;
    return record<N>(
        "NoiseRelayResponse", required("protocol_version", &N::protocol_version),
        required("capability_hash", &N::capability_hash), required("origin_hash", &N::origin_hash),
        required("expires_at", &N::expires_at), required("peer_frames", &N::peer_frames));
  }
};

// The body of POST "/v2/device-links/{id}/approve", answered by a BootstrapCredential.
// Written only; `idempotency_key` is the random version-4 UUID that names this approval.
struct LinkApprovalRequest {
  Uuid idempotency_key;
  std::string issuer_approval;
  std::string admit_transition_body;
  std::string admit_transition_signature;
  Uuid challenge_id;
  std::string presence_signature;
};

std::string write_link_approval_request(const LinkApprovalRequest& request);

template <JsonBodyRequest Request>
void json_body_link_approval(Request& request, const LinkApprovalRequest& body) {
  set_written_json_body(request, [&] { return write_link_approval_request(body); });
}

}  // namespace zb::wire
