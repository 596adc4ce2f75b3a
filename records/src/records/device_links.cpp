/*
 * Turns device-link requests into text for sending. The claim and approval requests pass through
 * file-local types that derive from the public request and add only a key list, so no field is
 * copied by hand. The create request is assembled from its parts instead, because its body also
 * carries a fresh UUID and a fixed lifetime that the caller does not supply.
 */
#include "zb/wire/records/device_links.hpp"

namespace zb::wire {
namespace {

// The request bodies as they go out, declared here only: the program never reads them.
struct LinkClaimRequestWire : LinkClaimRequest {
  static constexpr auto wire() {
    using C = LinkClaimRequest;
    return record<LinkClaimRequestWire>(
        "LinkClaimRequest", required("target_bundle", &C::target_bundle),
        required("transcript_hash", &C::transcript_hash), required("target_pop", &C::target_pop),
        required("name", &C::name), required("platform", &C::platform));
  }
};

struct LinkApprovalRequestWire : LinkApprovalRequest {
  static constexpr auto wire() {
    using A = LinkApprovalRequest;
    return record<LinkApprovalRequestWire>(
        "LinkApprovalRequest", required("idempotency_key", &A::idempotency_key),
        required("issuer_approval", &A::issuer_approval),
        required("admit_transition_body", &A::admit_transition_body),
        required("admit_transition_signature", &A::admit_transition_signature),
        required("challenge_id", &A::challenge_id),
        required("presence_signature", &A::presence_signature));
  }
};

}  // namespace

// Each call draws a new UUID from `random`, so writing one request twice gives two different
// bodies. To repeat a body exactly, keep the returned text.
std::string write_link_create_request(const LinkCreateRequest& request, RandomSource& random) {
  // These values are matched by position, so a reordering in LinkCreateBody must be followed here.
  return write(LinkCreateBody{
      Uuid::random(random), request.link_id, request.capability_hash, request.origin_hash,
      request.expected_sequence, request.expected_head_hash, request.expected_revocation_epoch,
      kLinkLifetimeSeconds, request.challenge_id, request.presence_signature});
}

std::string write_link_claim_request(const LinkClaimRequest& request) {
  return write(LinkClaimRequestWire{request});
}

std::string write_noise_relay_frame(const NoiseRelayFrame& frame) {
  return write(frame);
}

std::string write_link_approval_request(const LinkApprovalRequest& request) {
  return write(LinkApprovalRequestWire{request});
}

}  // namespace zb::wire
