#pragma once

// Comparison of protocol texts (header names, URL schemes, media types) whose letters are
// ASCII and compared without regard to case; other bytes compare as they are.

#include <algorithm>
#include <string_view>

namespace zb {

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace zb
