/*
 * Builds both ends of a device link from fixed seeds, so each handshake can be repeated byte for
 * byte. The code, bundles, checkpoint and times are plain fields that a test may change before it
 * starts a side; the hashes are computed from the code at the time of the call. The usual path
 * starts both sides, lets the issuer answer message 1, and then has the target read message 2,
 * which uses up the target state.
 */
#pragma once

// Two in-process linking devices: the issuer of a link code and the target that entered it.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "zb/base/random.hpp"
#include "zb/device_trust/link_objects.hpp"
#include "zb/multi_device/noise/noise_link.hpp"

namespace noise_test {

using namespace zb::multi_device;
using zb::Uuid;
using zb::device_trust::DeviceBundle;
using zb::device_trust::Digest32;

// Counts up from the seed, wrapping at 256: 0x10 gives 10, 11, 12 and so on, so the id is never
// all zero.
inline Uuid uuid(std::uint8_t seed) {
  Uuid id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(seed + i);
  return id;
}

// Starts at three times the seed, modulo 256: seed 1 gives 3, 4, 5 and seed 2 gives 6, 7, 8.
// Different seeds give different arrays.
inline std::array<std::uint8_t, 32> bytes32(std::uint8_t seed) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(seed * 3 + i);
  return out;
}

template <class T>
std::string outcome(const zb::Result<T>& result) {
  return result ? "success" : result.error().to_string();
}

struct LinkFixture {
  static constexpr std::uint64_t kIssuerSeed = 11;
  static constexpr std::uint64_t kTargetSeed = 22;

  ManualLinkCode code{"https://chat.example.org", uuid(0x10), uuid(0x20),
                      zb::device_trust::Secret32(bytes32(0x30))};
  DeviceBundle issuer_bundle{uuid(0x40), bytes32(1), bytes32(2), bytes32(3)};
  DeviceBundle target_bundle{uuid(0x50), bytes32(4), bytes32(5), bytes32(6)};
  zb::crypto::TrustCheckpoint checkpoint{
      .account_id = uuid(0x10), .sequence = 9, .head_hash = bytes32(7), .revocation_epoch = 2};
  std::int64_t now_ms = 1'800'000'000'000;
  // Computed once from now_ms, which must stay declared above it; changing now_ms later does not
  // move the expiry.
  std::int64_t expires_at_ms = now_ms + 60'000;
  zb::SeededRandom issuer_random{kIssuerSeed};
  zb::SeededRandom target_random{kTargetSeed};

  Digest32 capability_hash() const {
    return zb::device_trust::capability_hash(code.account_id, code.link_id, code.capability.view());
  }
  // Dereferences the result, so code.origin must be canonical when this is called.
  Digest32 origin_hash() const { return *zb::device_trust::origin_hash(code.origin); }

  zb::Result<IssuerNoiseState> start_issuer() {
    return start_issuer_noise(code, issuer_bundle, checkpoint, expires_at_ms, issuer_random);
  }
  // The expected hashes come from the fixture's own code, not from target_code, so a differing
  // code is checked against the original link.
  zb::Result<TargetNoiseState> start_target(ManualLinkCode target_code) {
    return start_target_noise(std::move(target_code), target_bundle, capability_hash(),
                              origin_hash(), target_random);
  }
  zb::Result<TargetNoiseState> start_target() { return start_target(code); }

  // Both sides up to the issuer's message 2.
  struct AfterMessage2 {
    IssuerNoiseState issuer;
    TargetNoiseState target;
    Bytes message_2;
  };
  AfterMessage2 run_to_message_2() {
    auto issuer = start_issuer();
    auto target = start_target();
    EXPECT_TRUE(issuer && target) << outcome(issuer) << outcome(target);
    auto message_2 = issuer_answer_target_hello(*issuer, target->message_1);
    EXPECT_TRUE(message_2) << outcome(message_2);
    return {std::move(*issuer), std::move(*target), std::move(*message_2)};
  }

  // Moves run.target away: call it once per run, and copy message_1 first if it is needed.
  zb::Result<TargetChannel> read_message_2(AfterMessage2& run) {
    return target_read_issuer_hello(std::move(run.target), run.message_2, target_bundle.device_id,
                                    now_ms);
  }

  Bytes prologue() const {
    return zb::device_trust::encode_noise_prologue({code.link_id, capability_hash(), origin_hash()});
  }
  // A bare handshake with this link's prologue, for peers that send what a real side never would.
  NoiseHandshake bare_handshake(NoiseRole role, std::uint8_t seed) const {
    // The two keys come from seed and seed + 1, so callers use seeds that lie further apart.
    auto handshake = NoiseHandshake::create(kNoiseProtocolName, role, prologue(),
                                            NoiseKey(bytes32(seed)), NoiseKey(bytes32(seed + 1)));
    EXPECT_TRUE(handshake);
    return std::move(*handshake);
  }
};

}  // namespace noise_test
