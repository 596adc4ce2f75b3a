#pragma once

// Big-endian reads and writes of the fixed-width fields of RTP and RTCP. Readers take a span
// that the caller has already checked to be long enough.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zb::webrtc::wire {

inline std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}
inline std::uint32_t read_u24(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 16) | (std::uint32_t{bytes[at + 1]} << 8) | bytes[at + 2];
}
inline std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{read_u16(bytes, at)} << 16) | read_u16(bytes, at + 2);
}
inline std::uint64_t read_u64(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint64_t{read_u32(bytes, at)} << 32) | read_u32(bytes, at + 4);
}

inline void put_u8(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
}
inline void put_u16(std::vector<std::uint8_t>& out, std::uint32_t value) {
  put_u8(out, value >> 8);
  put_u8(out, value);
}
inline void put_u24(std::vector<std::uint8_t>& out, std::uint32_t value) {
  put_u8(out, value >> 16);
  put_u16(out, value);
}
inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  put_u16(out, value >> 16);
  put_u16(out, value);
}
inline void put_u64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  put_u32(out, static_cast<std::uint32_t>(value >> 32));
  put_u32(out, static_cast<std::uint32_t>(value));
}
// Overwrites the 16-bit field at `at`, for lengths known only once the body is written.
inline void set_u16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
  out[at] = static_cast<std::uint8_t>(value >> 8);
  out[at + 1] = static_cast<std::uint8_t>(value);
}

}  // namespace zb::webrtc::wire
