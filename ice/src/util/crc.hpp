#pragma once

#include <cstdint>
#include <span>

namespace zb::ice {

// CRC-32C (Castagnoli, reflected, initial value and final XOR all ones).
std::uint32_t crc32c(std::span<const std::uint8_t> bytes);

// CRC-32 of ISO-HDLC, the one of the STUN FINGERPRINT attribute (before its XOR with
// 0x5354554E).
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

}  // namespace zb::ice
