/*
 * Builds byte buffers from hex, text and integers, joins or patches them, and hashes or signs them
 * with libsodium directly. Filler arrays, UUIDs and key seeds grow from one start byte, so the
 * same argument yields the same bytes on each run. The output of filled seeds keypair, and sign
 * takes the resulting pair.
 */
#pragma once

// Helpers for assembling expected bytes by hand: big-endian integers, concatenation, writing at
// a fixed offset, and the raw libsodium primitives the checks compare against.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zb/base/base64.hpp"
#include "zb/base/uuid.hpp"
#include "zb/device_trust/bytes.hpp"
#include "zb/device_trust/error.hpp"

namespace trust_test {

using zb::Bytes;
using zb::device_trust::ByteView;
using zb::device_trust::Digest32;
using zb::device_trust::Key32;
using zb::device_trust::Signature64;

// Inline gives the program one shared variable, so including this header in several sources does
// not repeat the call. A negative value means initialisation failed.
inline const int sodium_ready = sodium_init();

// The code a result was refused with, or nothing when it succeeded.
template <class Result>
std::optional<zb::device_trust::DeviceTrustError> refusal(const Result& result) {
  if (result) return std::nullopt;
  return result.error();
}

inline Bytes from_hex(std::string_view hex) {
  if (hex.empty()) return {};
  Bytes out(hex.size() / 2);
  std::size_t length = 0;
  // Spaces are skipped, so half the text length is an upper bound: "0a 1b 2c" reserves 4 bytes and
  // is cut to 3. Malformed hex comes back empty, like empty input.
  if (sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), " ", &length, nullptr) != 0) {
    return {};
  }
  out.resize(length);
  return out;
}

inline std::string to_hex(ByteView bytes) {
  // The extra character holds the terminating NUL that sodium_bin2hex writes; it is popped
  // afterwards.
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

// `value` as `width` big-endian bytes.
inline Bytes be(std::uint64_t value, std::size_t width) {
  Bytes out(width);
  // A width above 8 would shift by 64 or more, which is undefined. Higher bytes that do not fit
  // are dropped.
  for (std::size_t i = 0; i < width; ++i) out[width - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  return out;
}

inline Bytes text(std::string_view value) { return Bytes(value.begin(), value.end()); }

inline Bytes cat(std::initializer_list<ByteView> pieces) {
  Bytes out;
  for (const ByteView piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

inline void put(Bytes& buffer, std::size_t offset, ByteView value) {
  // Overwrites in place and never grows the buffer, so offset plus value size must stay within it.
  std::copy(value.begin(), value.end(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
}

inline Digest32 sha256(ByteView bytes) {
  Digest32 out;
  crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
  return out;
}

// Distinct, recognisable filler values.
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t start) {
  std::array<std::uint8_t, N> out{};
  // Wraps past 255, so values are distinct up to N = 256.
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(start + i);
  return out;
}

inline zb::Uuid uuid_filled(std::uint8_t start) { return zb::Uuid{filled<16>(start)}; }

struct Keypair {
  Key32 public_key{};
  std::array<std::uint8_t, 64> secret_key{};
};

// A deterministic Ed25519 key pair from a one-byte seed.
inline Keypair keypair(std::uint8_t seed) {
  const auto seed_bytes = filled<32>(seed);
  Keypair pair;
  crypto_sign_seed_keypair(pair.public_key.data(), pair.secret_key.data(), seed_bytes.data());
  return pair;
}

inline Signature64 sign(const Keypair& signer, ByteView message) {
  Signature64 signature{};
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                       signer.secret_key.data());
  return signature;
}

}  // namespace trust_test
