#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "zb/base/error.hpp"
#include "zb/base/random.hpp"
#include "zb/base/uuid.hpp"
#include "zb/crypto/roster/verified_roster.hpp"
#include "zb/device_trust/link_objects.hpp"
#include "zb/device_trust/secure_bytes.hpp"
#include "zb/multi_device/manual_link_code.hpp"
#include "zb/multi_device/noise/noise_protocol.hpp"

// The handshake that links a new device (the target, Noise initiator) to an account through
// the trusted device that issued the link code (the issuer, Noise responder), and the encrypted
// channel it leaves behind. Three messages travel through the server's relay:
//   1. target -> issuer: e                      (32 bytes)
//   2. issuer -> target: e, ee, s, es + IssuerHello (267 bytes)
//   3. target -> issuer: s, se + TargetHello        (163 bytes)
// Both sides bind the handshake to the link through its prologue and check the other's hello
// against the link code; the users then compare the eight words derived from the transcript.

namespace zb::multi_device {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The issuer's state from its start until message 3 is read.
struct IssuerNoiseState {
  NoiseHandshake handshake;
  Uuid account_id;
  Uuid link_id;
  device_trust::Digest32 capability_hash{};
  device_trust::Digest32 origin_hash{};
  Uuid issuer_device_id;
  device_trust::Digest32 issuer_bundle_hash{};
  crypto::TrustCheckpoint checkpoint;
  std::int64_t expires_at_ms = 0;
};

// The target's state from its start until message 2 is read; the caller sends `message_1`.
struct TargetNoiseState {
  ManualLinkCode link_code;
  NoiseHandshake handshake;
  device_trust::Digest32 target_bundle_hash{};
  Bytes message_1;
};

// Keeps a channel from being copied: two copies would seal different frames under one nonce.
struct ChannelOwnership {
  ChannelOwnership() = default;
  ChannelOwnership(ChannelOwnership&&) = default;
  ChannelOwnership& operator=(ChannelOwnership&&) = default;
  ChannelOwnership(const ChannelOwnership&) = delete;
  ChannelOwnership& operator=(const ChannelOwnership&) = delete;
};

// The channels are move-only.
struct IssuerChannel {
  std::string sas_text;
  NoiseTransport transport;
  device_trust::LinkTranscript transcript;
  Uuid target_device_id;
  device_trust::Digest32 target_bundle_hash{};
  [[no_unique_address]] ChannelOwnership ownership{};
};

struct TargetChannel {
  Bytes message_3;  // for the caller to send
  std::string sas_text;
  NoiseTransport transport;
  device_trust::LinkTranscript transcript;
  [[no_unique_address]] ChannelOwnership ownership{};
};

// The static and ephemeral keys of a side are drawn from `random` (static first); the static
// key's local copy is wiped once the handshake holds it.
Result<IssuerNoiseState> start_issuer_noise(const ManualLinkCode& link_code,
                                            const device_trust::DeviceBundle& issuer_bundle,
                                            const crypto::TrustCheckpoint& checkpoint,
                                            std::int64_t expires_at_ms, RandomSource& random);
// Reads message 1 and gives message 2.
Result<Bytes> issuer_answer_target_hello(IssuerNoiseState& state, ByteView message_1);
Result<IssuerChannel> issuer_finish_noise(IssuerNoiseState&& state, ByteView message_3);

Result<TargetNoiseState> start_target_noise(ManualLinkCode&& link_code,
                                            const device_trust::DeviceBundle& target_bundle,
                                            const device_trust::Digest32& expected_capability_hash,
                                            const device_trust::Digest32& expected_origin_hash,
                                            RandomSource& random);
// Reads message 2 and gives the channel with message 3 to send. The link expiry of the hello
// must lie in (now_ms, now_ms + 121 s].
Result<TargetChannel> target_read_issuer_hello(TargetNoiseState&& state, ByteView message_2,
                                               const Uuid& target_device_id, std::int64_t now_ms);

// Transport messages: 1..65,519 bytes of plaintext, 17..65,535 bytes of ciphertext. Each side
// decrypts the peer's messages once each and in order.
Result<Bytes> noise_transport_encrypt(NoiseTransport& transport, ByteView plaintext);
Result<device_trust::SecureBytes> noise_transport_decrypt(NoiseTransport& transport,
                                                          ByteView ciphertext);

Result<Bytes> issuer_channel_encrypt(IssuerChannel& channel, ByteView plaintext);
Result<device_trust::SecureBytes> issuer_channel_decrypt(IssuerChannel& channel,
                                                         ByteView ciphertext);
Result<Bytes> target_channel_encrypt(TargetChannel& channel, ByteView plaintext);
Result<device_trust::SecureBytes> target_channel_decrypt(TargetChannel& channel,
                                                         ByteView ciphertext);

}  // namespace zb::multi_device
