#pragma once

// The key-setup exchange that follows the words: five link messages over the Noise channel of
// the handshake, carried by the relay, strictly alternating and begun by the issuer.
//   1. issuer -> target: the bootstrap credential and its expiry        (relay frame 2)
//   2. target -> issuer: SHA-256 of the credential                       (relay frame 3)
//   3. issuer -> target: a fresh challenge and the issuer's proof        (relay frame 3)
//   4. target -> issuer: the challenge echoed and the target's proof     (relay frame 4)
//   5. issuer -> target: target bundle hash, trust head hash H, ADMIT sequence (relay frame 4)
// A message's transport frame type and sequence are its type. Every seal and open advances the
// channel's nonce in that direction once; nothing here copies or rewinds a channel. The frames
// that a send's answer lists are never used: each side polls for the frame it waits for.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "backend/linking/linking_services.hpp"
#include "backend/linking/pending_link_records.hpp"
#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"
#include "zb/device_trust/bytes.hpp"
#include "zb/device_trust/error.hpp"
#include "zb/device_trust/secure_bytes.hpp"
#include "zb/multi_device/api/multi_device_client.hpp"

namespace zb::linking {

inline constexpr std::string_view kInvalidBase64urlLength = "base64url value has invalid length";
inline constexpr std::string_view kAcknowledgementMismatch = "bootstrap acknowledgement mismatch";
inline constexpr std::string_view kTargetResponseMismatch = "target key setup response mismatch";
inline constexpr std::string_view kCredentialExpired = "Bootstrap credential истёк";
inline constexpr std::string_view kIssuerProofMismatch =
    "Не совпало доказательство key setup эмитента";
inline constexpr std::string_view kConfirmationMismatch = "Не совпало подтверждение key setup";

// The proofs of message 3 and 4: the key-setup hash over T, the challenge and H, with the
// prover's role name first.
device_trust::Digest32 issuer_key_setup_proof(const device_trust::Digest32& transcript_hash,
                                              device_trust::ByteView challenge,
                                              const device_trust::Digest32& head_hash);
device_trust::Digest32 target_key_setup_proof(const device_trust::Digest32& transcript_hash,
                                              device_trust::ByteView challenge,
                                              const device_trust::Digest32& head_hash);
// Plain SHA-256 of the credential, without a label: the body of message 2.
device_trust::Digest32 bootstrap_acknowledgement(const device_trust::Secret32& credential);

// The ciphertext of message 1. When `sealed_credential_frame` holds one, a copy of it, and
// nothing else happens; otherwise the message is sealed on the handshake's channel and a copy
// kept in the slot, so that every attempt of an approval sends the very same bytes.
Result<Bytes> encode_issuer_message(std::optional<Bytes>& sealed_credential_frame,
                                    const device_trust::Secret32& credential,
                                    std::int64_t expires_at_ms, const Uuid& link_id,
                                    const device_trust::Digest32& transcript_hash,
                                    IssuerHandshake& handshake);

// The transport frame of the new device's message 2 or 4, numbered by the encoded link
// message's type; anything else is InvalidCanonicalObject.
device_trust::TrustResult<device_trust::SecureBytes> encode_key_setup_frame(
    device_trust::ByteView link_message);

// The issuer's half, once the approval's answer is at hand: messages 1 to 5 on the handshake's
// channel, with `head_hash` (H) the head of the verified roster the approval loaded. The relay
// binding is the transcript's. It succeeds once message 5 is handed to the relay, and its waits
// end only with the awaited frame or a failing poll.
boost::asio::awaitable<Status> run_issuer_key_setup(
    const multi_device::MultiDeviceClient& client, const Uuid& link_id,
    const device_trust::Digest32& transcript_hash, const device_trust::Digest32& head_hash,
    IssuerHandshake& handshake, const ApprovalAnswer& approval_answer,
    std::optional<Bytes>& sealed_credential_frame, const LinkingServices& services);

// What the new device's half leaves for the requests that follow, all wiped when it goes.
struct TargetKeySetup {
  device_trust::Secret32 bootstrap_credential;
  std::int64_t credential_expires_at_ms = 0;
  device_trust::Secret32 bootstrap_acknowledgement;
  device_trust::Secret32 challenge;
  device_trust::Secret32 issuer_proof;
  device_trust::Secret32 target_proof;
};

// The new device's half, after its claim: H and the target bundle hash are its transcript's.
// An expiry that is not after the wall clock's now refuses the credential.
boost::asio::awaitable<Result<TargetKeySetup>> run_target_key_setup(
    PendingTargetLink& pending, const device_trust::Digest32& transcript_hash,
    const LinkingServices& services);

}  // namespace zb::linking
