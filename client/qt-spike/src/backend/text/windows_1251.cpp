/*
 * Maps between windows-1251 bytes and Unicode code points in both directions. ASCII stands for
 * itself, the letters from U+0410 to U+044F are computed by offset, and the 64 bytes between those
 * ranges go through one table that both directions share, so they stay inverses of each other.
 * Encoding is all or nothing: one malformed or unmappable character discards the whole result.
 */
#include "backend/text/windows_1251.hpp"

#include <array>
#include <cstddef>

#include "zb/base/utf8.hpp"

namespace zb::text {
namespace {

// Bytes 0x80 to 0xBF; 0xC0 to 0xFF are U+0410 to U+044F in order.
constexpr std::array<char32_t, 64> kHighBytes = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 0x88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 0x98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // 0xA0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // 0xA8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // 0xB0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // 0xB8
};
constexpr std::uint8_t kFirstLetterByte = 0xC0;
constexpr char32_t kFirstLetter = 0x0410;
constexpr char32_t kLastLetter = 0x044F;

// "а" (U+0430) is 0x20 past the first letter and gives 0xE0. "Ё" (U+0401) lies outside the run of
// letters and is found at index 40 of the table, which gives 0xA8.
std::optional<std::uint8_t> windows_1251_byte(char32_t c) {
  if (c < 0x80) return static_cast<std::uint8_t>(c);
  if (c >= kFirstLetter && c <= kLastLetter) {
    return static_cast<std::uint8_t>(kFirstLetterByte + (c - kFirstLetter));
  }
  for (std::size_t i = 0; i < kHighBytes.size(); ++i) {
    if (kHighBytes[i] == c) return static_cast<std::uint8_t>(0x80 + i);
  }
  return std::nullopt;
}

}  // namespace

char32_t windows_1251_code_point(std::uint8_t byte) {
  if (byte < 0x80) return byte;
  if (byte >= kFirstLetterByte) return kFirstLetter + (byte - kFirstLetterByte);
  // The two tests above leave 0x80 to 0xBF, so the index stays between 0 and 63.
  return kHighBytes[byte - 0x80];
}

std::optional<std::string> encode_windows_1251(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) {
    const auto c = decode_code_point(utf8, pos);
    if (!c) return std::nullopt;
    const auto byte = windows_1251_byte(*c);
    if (!byte) return std::nullopt;
    out += static_cast<char>(*byte);
  }
  return out;
}

}  // namespace zb::text
