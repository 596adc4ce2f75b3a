#pragma once

// What the key-setup tests share: a link's handshake played in memory, which leaves both
// channels as the creation and the join would, and the frames a test seals itself when it
// plays one side of the exchange.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "backend/linking/link_key_setup.hpp"
#include "backend/linking/pending_link_records.hpp"
#include "zb/crypto/crypto_state.hpp"
#include "zb/crypto/key_bundle.hpp"
#include "zb/device_trust/link_messages.hpp"
#include "zb/device_trust/link_objects.hpp"
#include "zb/multi_device/noise/noise_link.hpp"

namespace linking_test {

using namespace zb;
using namespace zb::linking;
namespace dt = zb::device_trust;
namespace md = zb::multi_device;

inline crypto::CryptoState new_device_state(RandomSource& random) {
  auto state = crypto::generate_device_key_bundle(Uuid::random(random), random);
  EXPECT_TRUE(state) << state.error().to_string();
  return std::move(state.value());
}

inline dt::DeviceBundle new_device_bundle(RandomSource& random) {
  return crypto::local_identity_keys(new_device_state(random)).value();
}

// Both ends of one link's channel, with the three handshake messages that a relay must hold
// before either side sends its next frame.
struct PlayedHandshake {
  IssuerHandshake issuer;
  PendingTargetLink target;
  dt::Digest32 transcript_hash{};
  md::Bytes message_1, message_2, message_3;
  crypto::CryptoState target_state;  // the new device's keys, for the proofs it signs
};

// The link of `code` between these two devices, whose issuer pins `checkpoint`; `now_ms` is the
// target's clock for the link's expiry.
inline PlayedHandshake play_handshake(const md::ManualLinkCode& code,
                                      const crypto::TrustCheckpoint& checkpoint,
                                      std::int64_t expires_at_ms, std::int64_t now_ms,
                                      RandomSource& random, const dt::DeviceBundle& issuer_bundle,
                                      crypto::CryptoState target_state) {
  const dt::DeviceBundle target_bundle = crypto::local_identity_keys(target_state).value();
  auto issuer = md::start_issuer_noise(code, issuer_bundle, checkpoint, expires_at_ms, random);
  EXPECT_TRUE(issuer) << issuer.error().to_string();
  const dt::Digest32 capability_hash =
      dt::capability_hash(code.account_id, code.link_id, code.capability.view());
  auto target = md::start_target_noise(md::ManualLinkCode(code), target_bundle, capability_hash,
                                       dt::origin_hash(code.origin).value(), random);
  EXPECT_TRUE(target) << target.error().to_string();
  md::Bytes message_1 = target->message_1;
  md::Bytes message_2 = md::issuer_answer_target_hello(*issuer, message_1).value();
  auto target_channel =
      md::target_read_issuer_hello(std::move(*target), message_2, target_bundle.device_id, now_ms);
  EXPECT_TRUE(target_channel) << target_channel.error().to_string();
  md::Bytes message_3 = target_channel->message_3;
  auto issuer_channel = md::issuer_finish_noise(std::move(*issuer), message_3);
  EXPECT_TRUE(issuer_channel) << issuer_channel.error().to_string();
  const dt::Digest32 transcript_hash = dt::link_transcript_hash(issuer_channel->transcript);
  return {std::move(*issuer_channel),
          PendingTargetLink{code, std::move(*target_channel), "Ноутбук", target_bundle},
          transcript_hash,
          std::move(message_1),
          std::move(message_2),
          std::move(message_3),
          std::move(target_state)};
}

// The same between two new devices.
inline PlayedHandshake play_handshake(const md::ManualLinkCode& code,
                                      const crypto::TrustCheckpoint& checkpoint,
                                      std::int64_t expires_at_ms, std::int64_t now_ms,
                                      RandomSource& random) {
  const dt::DeviceBundle issuer_bundle = new_device_bundle(random);
  return play_handshake(code, checkpoint, expires_at_ms, now_ms, random, issuer_bundle,
                        new_device_state(random));
}

// A link message of this link and transcript, encoded.
inline dt::SecureBytes link_message(const dt::LinkMessage& message, const Uuid& link_id,
                                    const dt::Digest32& transcript_hash) {
  return dt::encode_link_message(message, link_id, transcript_hash).value();
}

// A payload in a transport frame of the given type and sequence, sealed on a channel.
template <class Channel, class Seal>
md::Bytes sealed_frame(Channel& channel, Seal seal, std::uint8_t type, std::uint64_t sequence,
                       dt::ByteView payload) {
  auto frame = dt::encode_transport_frame(type, sequence, payload);
  EXPECT_TRUE(frame);
  return seal(channel, frame.value().span()).value();
}

inline md::Bytes issuer_sealed(IssuerHandshake& channel, std::uint8_t type, std::uint64_t sequence,
                               dt::ByteView payload) {
  return sealed_frame(channel, md::issuer_channel_encrypt, type, sequence, payload);
}
inline md::Bytes target_sealed(TargetHandshake& channel, std::uint8_t type, std::uint64_t sequence,
                               dt::ByteView payload) {
  return sealed_frame(channel, md::target_channel_encrypt, type, sequence, payload);
}

// A message sealed as its sender does: frame type and sequence are the message's type.
template <class Message>
md::Bytes issuer_sealed(IssuerHandshake& channel, const Message& message, const Uuid& link_id,
                        const dt::Digest32& transcript_hash) {
  return issuer_sealed(channel, Message::type, Message::type,
                       link_message(message, link_id, transcript_hash).span());
}
template <class Message>
md::Bytes target_sealed(TargetHandshake& channel, const Message& message, const Uuid& link_id,
                        const dt::Digest32& transcript_hash) {
  return target_sealed(channel, Message::type, Message::type,
                       link_message(message, link_id, transcript_hash).span());
}

// The 32 bytes of a digest or key, as a wiped secret.
inline dt::Secret32 secret_of(const dt::Digest32& bytes) {
  return dt::Secret32(bytes);
}

}  // namespace linking_test
