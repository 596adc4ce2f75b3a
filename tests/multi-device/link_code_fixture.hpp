#pragma once

// Sample link code fields and a plain Crockford Base32 writer for crafting codes whose binary
// form the formatter would never produce (other versions, wrong lengths, bad origins).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "zb/base/base64.hpp"
#include "zb/base/uuid.hpp"
#include "zb/device_trust/secure_bytes.hpp"

namespace link_code_test {

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t start) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(start + i);
  return out;
}

inline const zb::Uuid kAccount{filled<16>(0x01)};
inline const zb::Uuid kLink{filled<16>(0x11)};
inline const zb::device_trust::Secret32 kCapability{filled<32>(0xc0)};

// Version, origin length, origin, account, link, capability, with each piece overridable.
inline zb::Bytes binary_form(std::uint16_t version, std::uint16_t origin_length, std::string_view origin) {
  zb::Bytes out;
  out.reserve(4 + origin.size() + 64);
  const unsigned v = version;
  const unsigned n = origin_length;
  for (const unsigned value : {v >> 8, v & 0xFFu, n >> 8, n & 0xFFu}) {
    out.push_back(static_cast<std::uint8_t>(value));
  }
  out.insert(out.end(), origin.begin(), origin.end());
  out.insert(out.end(), kAccount.bytes.begin(), kAccount.bytes.end());
  out.insert(out.end(), kLink.bytes.begin(), kLink.bytes.end());
  out.insert(out.end(), kCapability.bytes.begin(), kCapability.bytes.end());
  return out;
}

// "MD1-" and the bits in 5-bit characters, without group dashes (the parser ignores them).
inline std::string crockford_code(const zb::Bytes& bytes) {
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string out = "MD1-";
  std::size_t bit = 0;
  const std::size_t total = bytes.size() * 8;
  while (bit < total) {
    unsigned value = 0;
    for (int k = 0; k < 5; ++k, ++bit) {
      const unsigned b = bit < total ? (bytes[bit / 8] >> (7 - bit % 8)) & 1 : 0;
      value = (value << 1) | b;
    }
    out += kAlphabet[value];
  }
  return out;
}

inline std::string without_dashes(std::string text) {
  std::erase(text, '-');
  return text;
}

}  // namespace link_code_test
