#include "zb/base/unicode_whitespace.hpp"

#include <cstddef>

#include "zb/base/utf8.hpp"

namespace zb {

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_unicode_whitespace_only(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = decode_code_point(text, pos);
    if (!c || !is_unicode_whitespace(*c)) return false;
  }
  return true;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  // The start of the first code point that is not white space, and the end of the last one.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const auto c = decode_code_point(text, pos);
    if (c && is_unicode_whitespace(*c)) continue;
    if (begin == text.size()) begin = start;
    end = pos;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

}  // namespace zb
