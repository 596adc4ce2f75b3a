#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zb::text {

// The code point that the byte `byte` stands for in windows-1251 as web browsers decode it:
// itself below 0x80, and 0x98, which the code page leaves unassigned, stands for U+0098.
char32_t windows_1251_code_point(std::uint8_t byte);

// `utf8` encoded in windows-1251 (the inverse of windows_1251_code_point); nothing when it is
// not well-formed UTF-8 or holds a character that the code page lacks.
std::optional<std::string> encode_windows_1251(std::string_view utf8);

}  // namespace zb::text
