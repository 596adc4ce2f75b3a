#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zb/device_trust/bytes.hpp"
#include "zb/device_trust/error.hpp"

namespace zb::device_trust {

// A device's identity keys as the two linking devices and the server see them. The keys are
// carried as they are; no reader checks them as curve points.
struct DeviceBundle {
  Uuid device_id;
  Key32 signing_key{};   // Ed25519 identity key
  Key32 olm_key{};       // Curve25519 identity key
  Key32 fallback_key{};  // current Curve25519 fallback key

  friend bool operator==(const DeviceBundle&, const DeviceBundle&) = default;
};

// What both linking devices agree on once the handshake is done; each builds it on its own and
// they must obtain the same bytes.
struct LinkTranscript {
  Uuid account_id;
  Uuid link_id;
  Digest32 capability_hash{};
  Uuid issuer_device_id;
  Digest32 issuer_bundle_hash{};
  Uuid target_device_id;
  Digest32 target_bundle_hash{};
  Digest32 handshake_hash{};
  std::uint64_t sequence = 0;
  Digest32 head_hash{};
  std::uint64_t revocation_epoch = 0;
  Digest32 origin_hash{};
  std::uint64_t expires_at_ms = 0;

  friend bool operator==(const LinkTranscript&, const LinkTranscript&) = default;
};

// The prologue that binds the Noise handshake to one link on one server.
struct NoisePrologue {
  Uuid link_id;
  Digest32 capability_hash{};
  Digest32 origin_hash{};
};

// The payload of the issuer's Noise message (the second handshake message).
struct IssuerHello {
  Uuid account_id;
  Uuid link_id;
  Uuid issuer_device_id;
  Digest32 issuer_bundle_hash{};
  std::uint64_t sequence = 0;
  Digest32 head_hash{};
  std::uint64_t revocation_epoch = 0;
  Digest32 origin_hash{};
  std::uint64_t expires_at_ms = 0;

  friend bool operator==(const IssuerHello&, const IssuerHello&) = default;
};

// The payload of the target's second Noise message (the third handshake message).
struct TargetHello {
  Uuid link_id;
  Uuid target_device_id;
  Digest32 target_bundle_hash{};
  Digest32 origin_hash{};

  friend bool operator==(const TargetHello&, const TargetHello&) = default;
};

inline constexpr std::size_t kDeviceBundleSize = 114;
inline constexpr std::size_t kLinkTranscriptSize = 282;
inline constexpr std::size_t kNoisePrologueSize = 104;
inline constexpr std::size_t kIssuerHelloSize = 171;
inline constexpr std::size_t kTargetHelloSize = 99;

Bytes encode_device_bundle(const DeviceBundle& bundle);
// Exactly 114 bytes beginning with version 1, else InvalidCanonicalObject; callers replace the
// code with their own text.
TrustResult<DeviceBundle> decode_device_bundle(ByteView bytes);
Digest32 bundle_hash(const DeviceBundle& bundle);

Bytes encode_link_transcript(const LinkTranscript& transcript);
// The link's transcript hash: frame context, SAS salt, claim value and ADMIT binding.
Digest32 link_transcript_hash(const LinkTranscript& transcript);

Bytes encode_noise_prologue(const NoisePrologue& prologue);

Bytes encode_issuer_hello(const IssuerHello& hello);
Bytes encode_target_hello(const TargetHello& hello);
// Exact size, kind and version, else InvalidCanonicalObject.
TrustResult<IssuerHello> decode_issuer_hello(ByteView bytes);
TrustResult<TargetHello> decode_target_hello(ByteView bytes);

// The hash of a canonical server origin; a non-canonical one is refused (NonCanonicalOrigin),
// never repaired.
TrustResult<Digest32> origin_hash(std::string_view origin);
// Binds a link to its account, its id and the capability of its link code.
Digest32 capability_hash(const Uuid& account_id, const Uuid& link_id,
                         std::span<const std::uint8_t, 32> capability);

// The message the target signs as its proof of possession.
Digest32 target_pop_hash(const Digest32& transcript_hash, const Digest32& target_bundle_hash);
// Checks the proof against the bundle's signing key; InvalidTransitionSignature on failure.
TrustStatus verify_target_pop(const Digest32& transcript_hash, const Digest32& target_bundle_hash,
                              ByteView signature, const DeviceBundle& target_bundle);
// The message the issuer signs as its approval.
Digest32 issuer_approval_hash(const Digest32& transcript_hash, const Signature64& target_pop,
                              const Digest32& head_hash);

}  // namespace zb::device_trust
