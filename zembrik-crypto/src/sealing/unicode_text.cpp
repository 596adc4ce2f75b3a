/*
 * Decodes UTF-8 strictly and answers questions about white space and control characters on the
 * decoded values. Decoding and trimming both step through the text with next_code_point, so they
 * accept exactly the same input. One malformed sequence anywhere makes either return nothing.
 */
#include "unicode_text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace zb::crypto::sealing {
namespace {

// One code point starting at `text[pos]`; advances `pos` past it.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
  // `char` may be signed; without the cast, bytes from 0x80 up could compare as negative.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos);
  std::size_t length = 0;
  char32_t c = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    // `minimum` is the smallest value that needs this length. It exposes overlong forms: C0 AF
    // decodes to 0x2F, below 0x80, and is refused.
    length = 2, c = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, c = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, c = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - pos < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    c = (c << 6) | (byte(pos + i) & 0x3F);
  }
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  pos += length;
  return c;
}

}  // namespace

std::optional<std::vector<char32_t>> decode_utf8(std::string_view text) {
  std::vector<char32_t> code_points;
  // Each code point takes at least one byte, so this is enough room.
  code_points.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = next_code_point(text, pos);
    if (!c) return std::nullopt;
    code_points.push_back(*c);
  }
  return code_points;
}

bool is_unicode_white_space(char32_t c) {
  static constexpr std::array<char32_t, 9> kSingles = {0x0020, 0x0085, 0x00A0, 0x1680, 0x2028,
                                                       0x2029, 0x202F, 0x205F, 0x3000};
  return (c >= 0x0009 && c <= 0x000D) || (c >= 0x2000 && c <= 0x200A) ||
         std::ranges::find(kSingles, c) != kSingles.end();
}

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

std::optional<std::string_view> trim_unicode_white_space(std::string_view text) {
  // Starting values that no character has touched: for empty or all-blank text `begin` stays at or
  // above `end`, and the result is empty.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const auto c = next_code_point(text, pos);
    if (!c) return std::nullopt;
    // For " a b " this ends with begin 1 and end 4, giving "a b" with its inner space. The scan
    // runs to the end, so malformed bytes are found wherever they are.
    if (!is_unicode_white_space(*c)) {
      begin = std::min(begin, start);
      end = pos;
    }
  }
  if (begin >= end) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

}  // namespace zb::crypto::sealing
