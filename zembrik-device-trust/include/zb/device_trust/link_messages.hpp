#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>

#include "zb/device_trust/bytes.hpp"
#include "zb/device_trust/error.hpp"
#include "zb/device_trust/secure_bytes.hpp"

namespace zb::device_trust {

// The key-setup messages that follow the link handshake. Each is sent as type n with frame
// sequence number n; the comments name what the linking flows put in them.

// Type 1, issuer: the bootstrap credential and its expiry time.
struct BootstrapCredentialMessage {
  static constexpr std::uint8_t type = 1;
  Secret32 credential;
  std::uint64_t expires_at_ms = 0;
  friend bool operator==(const BootstrapCredentialMessage&, const BootstrapCredentialMessage&) = default;
};

// Type 2, target: the SHA-256 digest of the bootstrap credential.
struct BootstrapAckMessage {
  static constexpr std::uint8_t type = 2;
  Digest32 credential_digest{};
  friend bool operator==(const BootstrapAckMessage&, const BootstrapAckMessage&) = default;
};

// Type 3, issuer: its fresh key-setup value and its key-setup proof.
struct IssuerKeySetupMessage {
  static constexpr std::uint8_t type = 3;
  Key32 key_setup_value{};
  Digest32 issuer_proof{};
  friend bool operator==(const IssuerKeySetupMessage&, const IssuerKeySetupMessage&) = default;
};

// Type 4, target: the echoed key-setup value and the target's proof.
struct TargetKeySetupMessage {
  static constexpr std::uint8_t type = 4;
  Key32 key_setup_value{};
  Digest32 target_proof{};
  friend bool operator==(const TargetKeySetupMessage&, const TargetKeySetupMessage&) = default;
};

// Type 5, issuer: the target's bundle hash, the trust head hash and the sequence number of the
// ADMIT transition that will admit the target.
struct KeySetupConfirmMessage {
  static constexpr std::uint8_t type = 5;
  Digest32 target_bundle_hash{};
  Digest32 head_hash{};
  std::uint64_t admit_sequence = 0;
  friend bool operator==(const KeySetupConfirmMessage&, const KeySetupConfirmMessage&) = default;
};

// Type 6: a status from 1 to 4 with three values. The status is not written: status 1 needs a
// non-zero first value and a non-zero digest, statuses 2 to 4 need all three values zero and so
// encode alike. No flow of this client sends or reads it.
struct LinkStatusMessage {
  static constexpr std::uint8_t type = 6;
  std::uint8_t status = 0;
  std::uint64_t first = 0;
  Digest32 value{};
  std::uint64_t second = 0;
  friend bool operator==(const LinkStatusMessage&, const LinkStatusMessage&) = default;
};

using LinkMessage = std::variant<BootstrapCredentialMessage, BootstrapAckMessage,
                                 IssuerKeySetupMessage, TargetKeySetupMessage,
                                 KeySetupConfirmMessage, LinkStatusMessage>;

// Sizes of the link message header (version, link id, transcript hash, type byte) and of the
// frame that carries one message.
inline constexpr std::size_t kLinkMessageHeaderSize = 51;
inline constexpr std::size_t kLinkMessageTypeOffset = 50;

struct TransportFrame {
  static constexpr std::size_t header_size = 13;
  static constexpr std::size_t max_payload = 65536;
  static constexpr std::size_t min_size = header_size + kLinkMessageHeaderSize;  // 64
  static constexpr std::size_t max_size = header_size + max_payload;             // 65,549
};

// The whole size of a link message of a type (1 to 6), or 0 for any other type.
std::size_t link_message_size(std::uint8_t type);

// Encodes a message under a link's context. Only a type-6 message can fail, when its values
// break its status rule (InvalidCanonicalObject).
TrustResult<SecureBytes> encode_link_message(const LinkMessage& message, const Uuid& link_id,
                                             const Digest32& transcript_hash);
// Reads the body of a type 1 to 5 message at its fixed offsets; bytes after the body are
// ignored. A payload without version 1, shorter than its type's size, or of another type is
// InvalidCanonicalObject; type 6 is refused too, as its status is not carried and no flow reads
// it. The context is not checked here: decode_transport_frame has done that.
TrustResult<LinkMessage> decode_link_message(ByteView payload);

// Frame type 1 to 6, a non-zero sequence number and a payload of at most 65,536 bytes; anything
// else is InvalidCanonicalObject.
TrustResult<SecureBytes> encode_transport_frame(std::uint8_t type, std::uint64_t sequence,
                                                ByteView payload);
// Checks a received frame against the type and sequence number expected next and the link's
// context and returns its payload, a view into `frame`. Malformed framing or a wrong sequence
// number is InvalidCanonicalObject, a wrong frame or message type FrameTypeMismatch, a wrong
// version, link id or transcript hash FrameContextMismatch, and a payload shorter than the
// message size of its type InvalidCanonicalObject, in that order.
TrustResult<ByteView> decode_transport_frame(std::uint8_t expected_type,
                                             std::uint64_t expected_sequence, const Uuid& link_id,
                                             const Digest32& transcript_hash, ByteView frame);

}  // namespace zb::device_trust
