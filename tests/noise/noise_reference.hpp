#pragma once

// An independent composition of Noise_XX_25519_ChaChaPoly_SHA256 on OpenSSL's primitives, written
// step by step from the protocol's rules, to check the client's own implementation against.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace noise_reference {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Key = std::array<std::uint8_t, 32>;

struct Keys {
  Key initiator_static{};
  Key initiator_ephemeral{};
  Key responder_static{};
  Key responder_ephemeral{};
};

struct Run {
  Bytes message_1;
  Bytes message_2;
  Bytes message_3;
  Key handshake_hash{};
  Key initiator_to_responder{};
  Key responder_to_initiator{};
};

Run run_xx(const Keys& keys, ByteView prologue, ByteView payload_1, ByteView payload_2,
           ByteView payload_3);

// ChaCha20-Poly1305 (IETF) with the nonce 0x00000000 || little-endian 64-bit counter.
Bytes seal(const Key& key, std::uint64_t counter, ByteView ad, ByteView plaintext);

Key x25519_public(const Key& private_key);

}  // namespace noise_reference
