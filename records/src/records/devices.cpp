/*
 * Builds the bodies for starting a device chain and for revoking a device, and writes a device
 * record directly. Both chain bodies start from a signed transition held as raw bytes: its
 * idempotency key is copied out of the encoding, and the encoding and signature become unpadded
 * base64url text. Writing the same transition again therefore yields the same key.
 */
#include "zb/wire/records/devices.hpp"

#include <algorithm>

#include "zb/base/base64.hpp"

namespace zb::wire {
namespace {

// The two chain-changing bodies as they go out, declared here only: the program never reads
// them. The transition travels as base64url texts and lends the body its idempotency key.
struct TrustGenesisRequestWire {
  // write_trust_genesis_request fills these members by position. Four of them are strings in a
  // row, so swapping two would still compile and send values under the wrong keys.
  Uuid idempotency_key;
  std::string transition_body;
  std::string transition_signature;
  std::string name;
  std::string platform;

  static constexpr auto wire() {
    using T = TrustGenesisRequestWire;
    return record<T>("TrustGenesisRequest", required("idempotency_key", &T::idempotency_key),
                     required("transition_body", &T::transition_body),
                     required("transition_signature", &T::transition_signature),
                     required("name", &T::name), required("platform", &T::platform));
  }
};

// Filled by position in write_device_revocation_request, so member order and initialiser must
// change together; neighbouring strings such as body and signature would swap silently.
struct DeviceRevocationRequestWire {
  Uuid idempotency_key;
  std::uint64_t expected_sequence = 0;
  std::string expected_head_hash;
  std::uint64_t expected_revocation_epoch = 0;
  std::string transition_body;
  std::string transition_signature;
  Uuid challenge_id;
  std::string presence_signature;
  std::string reason;

  static constexpr auto wire() {
    using D = DeviceRevocationRequestWire;
    return record<D>("DeviceRevocationRequest", required("idempotency_key", &D::idempotency_key),
                     required("expected_sequence", &D::expected_sequence),
                     required("expected_head_hash", &D::expected_head_hash),
                     required("expected_revocation_epoch", &D::expected_revocation_epoch),
                     required("transition_body", &D::transition_body),
                     required("transition_signature", &D::transition_signature),
                     required("challenge_id", &D::challenge_id),
                     required("presence_signature", &D::presence_signature),
                     required("reason", &D::reason));
  }
};

}  // namespace

std::string write_account_device(const AccountDevice& device) {
  return write(device);
}

// The key is read from a fixed place in the encoding rather than stored beside it, so the two
// cannot disagree. `encoded` must hold at least kIdempotencyKeyOffset plus key.bytes.size() bytes.
Uuid EncodedSignedTransition::idempotency_key() const {
  Uuid key;
  std::copy_n(encoded.begin() + kIdempotencyKeyOffset, key.bytes.size(), key.bytes.begin());
  return key;
}

std::string write_trust_genesis_request(const TrustGenesisRequest& request) {
  const auto& genesis = request.genesis;
  return write(TrustGenesisRequestWire{
      genesis.idempotency_key(), base64_encode(genesis.encoded, Base64::url_unpadded),
      base64_encode(genesis.signature, Base64::url_unpadded), request.name, request.platform});
}

// The reason is the same constant for each revocation, not a choice of the caller. The expected
// sequence, head hash and epoch are passed on unchanged and are not compared with the transition
// here.
std::string write_device_revocation_request(const DeviceRevocationRequest& request) {
  const auto& revocation = request.revocation;
  return write(DeviceRevocationRequestWire{
      revocation.idempotency_key(), request.expected_sequence, request.expected_head_hash,
      request.expected_revocation_epoch, base64_encode(revocation.encoded, Base64::url_unpadded),
      base64_encode(revocation.signature, Base64::url_unpadded), request.challenge_id,
      request.presence_signature, std::string(kRevocationReason)});
}

}  // namespace zb::wire
