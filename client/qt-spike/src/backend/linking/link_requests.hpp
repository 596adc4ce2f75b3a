#pragma once

// The new device's four requests of a link: the claim with the link capability, then, with the
// bootstrap credential, the key-setup acknowledgement and the consume (the credential inside
// their bodies, which carry no credential header) and the pending-ADMIT fetch (the credential
// in "x-bootstrap-credential"). No request of the new device carries "Authorization" before
// the consume has answered.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"
#include "zb/crypto/crypto_state.hpp"
#include "zb/device_trust/link_objects.hpp"
#include "zb/device_trust/secure_bytes.hpp"
#include "zb/device_trust/transition.hpp"
#include "zb/multi_device/api/multi_device_client.hpp"
#include "zb/multi_device/manual_link_code.hpp"
#include "zb/wire/records/devices.hpp"
#include "zb/wire/records/session.hpp"

namespace zb::linking {

inline constexpr multi_device::UnreadPhrases kClaimLinkCall{"claim target device link",
                                                            "target device claim rejected"};
inline constexpr multi_device::UnreadPhrases kKeySetupCall{
    "acknowledge device key setup", "device key setup acknowledgement rejected"};
inline constexpr multi_device::EndpointPhrases kPendingAdmitCall{
    "fetch pending ADMIT", "pending ADMIT rejected", wire::kDecodePendingAdmit};
inline constexpr multi_device::EndpointPhrases kConsumeLinkCall{
    "consume device link", "device link consumption rejected",
    wire::kDecodeLinkedDeviceCredentials};

// The answers are short records or dropped unread.
inline constexpr std::uint64_t kLinkRequestBodyLimit = 8 * 1024;

inline constexpr std::string_view kCapabilityHeader = "x-link-capability";
inline constexpr std::string_view kBootstrapCredentialHeader = "x-bootstrap-credential";

// POST ".../claim" on a fresh HTTP client with the code's capability: the bundle, T, the PoP,
// the device name and this device's platform, both through normalize_device_label. The answer
// is judged by its status alone.
boost::asio::awaitable<Status> claim_target_link(const multi_device::ManualLinkCode& code,
                                                 const device_trust::DeviceBundle& bundle,
                                                 const device_trust::Digest32& transcript_hash,
                                                 const device_trust::Signature64& target_pop,
                                                 std::string_view device_name);

// What the key-setup exchange left for the acknowledgement.
struct KeySetupProofs {
  device_trust::Digest32 transcript_hash{};
  device_trust::Digest32 challenge{};
  device_trust::Digest32 issuer_proof{};
  device_trust::Digest32 target_proof{};
};

// The new device's signature over the key-setup-ack hash of T, the challenge and both proofs.
Result<device_trust::Signature64> key_setup_signature(const crypto::CryptoState& identity,
                                                      const KeySetupProofs& proofs);

// `LinkKeySetupRequest`: its six members in byte order, bootstrap_credential to
// transcript_hash.
std::string link_key_setup_body(const device_trust::Secret32& credential,
                                const KeySetupProofs& proofs,
                                const device_trust::Signature64& target_signature);

// POST ".../key-setup" with no credential header; 204 and every status outside 400 to 599
// succeed.
boost::asio::awaitable<Status> acknowledge_key_setup(const multi_device::MultiDeviceClient& client,
                                                     const Uuid& link_id, std::string body);

// GET ".../pending-admit?transcript_hash=..." with "x-bootstrap-credential", read as a signed
// transition.
boost::asio::awaitable<Result<device_trust::SignedTransition>> fetch_pending_admit(
    const multi_device::MultiDeviceClient& client, const Uuid& link_id,
    const device_trust::Digest32& transcript_hash, const device_trust::Secret32& credential);

// The new device's signature over the target-consume hash of the link id, the credential's
// SHA-256 and the ADMIT's transition hash.
Result<device_trust::Signature64> consume_signature(const crypto::CryptoState& identity,
                                                    const Uuid& link_id,
                                                    const device_trust::Secret32& credential,
                                                    const device_trust::SignedTransition& admit);

// `LinkConsumeRequest`: its eight members in byte order, bootstrap_credential to
// transition_signature, with the expected head one before the ADMIT's (a sequence of 0 is
// refused).
Result<std::string> link_consume_body(const device_trust::Secret32& credential,
                                      const device_trust::SignedTransition& admit,
                                      const device_trust::Signature64& consume_signature);

// POST ".../consume" with no credential header.
boost::asio::awaitable<Result<wire::LinkedDeviceCredentials>> consume_device_link(
    const multi_device::MultiDeviceClient& client, const Uuid& link_id, std::string body);

}  // namespace zb::linking
