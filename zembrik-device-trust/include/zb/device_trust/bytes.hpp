#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "zb/base/base64.hpp"
#include "zb/base/uuid.hpp"

namespace zb::device_trust {

using ByteView = std::span<const std::uint8_t>;
// Public keys and digests are 32 bytes, Ed25519 signatures 64. Identifiers (account, device,
// link) are the 16 raw bytes of a zb::Uuid.
using Key32 = std::array<std::uint8_t, 32>;
using Digest32 = std::array<std::uint8_t, 32>;
using Signature64 = std::array<std::uint8_t, 64>;

inline bool is_all_zero(ByteView bytes) {
  for (const std::uint8_t byte : bytes) {
    if (byte != 0) return false;
  }
  return true;
}

}  // namespace zb::device_trust
