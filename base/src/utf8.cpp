/*
 * Decodes, checks, cuts, measures and encodes UTF-8. The reading functions all advance through
 * decode_code_point, which moves `pos` past one code point or one malformed stretch, at least a
 * byte each time, so their loops end and they agree on where a bad sequence stops.
 */
#include "zb/base/utf8.hpp"

#include <cstdint>

namespace zb {
namespace {

struct Lead {
  std::size_t length;               // bytes of the whole sequence
  std::uint8_t second_low = 0x80;   // the range the second byte must lie in, which rules out
  std::uint8_t second_high = 0xBF;  // overlong forms, surrogates and values past U+10FFFF
};

// Gives nothing for continuation bytes, for 0xC0 and 0xC1, which could only begin overlong forms,
// and for 0xF5 and up. The test for 0xED must stay ahead of the range that contains it.
std::optional<Lead> lead_of(std::uint8_t byte) {
  if (byte >= 0xC2 && byte <= 0xDF) return Lead{2};
  if (byte == 0xE0) return Lead{3, 0xA0, 0xBF};
  if (byte == 0xED) return Lead{3, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return Lead{3};
  if (byte == 0xF0) return Lead{4, 0x90, 0xBF};
  if (byte == 0xF4) return Lead{4, 0x80, 0x8F};
  if (byte >= 0xF1 && byte <= 0xF3) return Lead{4};
  return std::nullopt;
}

}  // namespace

// `pos` must lie inside the text, as the first byte is read unchecked.
std::optional<char32_t> decode_code_point(std::string_view text, std::size_t& pos) {
  const auto first = static_cast<std::uint8_t>(text[pos]);
  if (first < 0x80) {
    ++pos;
    return first;
  }
  const auto lead = lead_of(first);
  if (!lead) {
    ++pos;
    return std::nullopt;
  }
  // The mask strips the length marker: for E2 82 AC it is 0x0F and leaves 2, and the two following
  // bytes add six bits each to make 0x20AC.
  char32_t value = first & (0x7F >> lead->length);
  for (std::size_t i = 1; i < lead->length; ++i) {
    if (pos + i >= text.size()) {
      pos += i;
      return std::nullopt;
    }
    const auto next = static_cast<std::uint8_t>(text[pos + i]);
    const std::uint8_t low = i == 1 ? lead->second_low : 0x80;
    const std::uint8_t high = i == 1 ? lead->second_high : 0xBF;
    if (next < low || next > high) {
      // The offending byte is not consumed, as it may start the next code point: E2 82 41 moves
      // past two bytes and leaves the A.
      pos += i;
      return std::nullopt;
    }
    value = (value << 6) | (next & 0x3F);
  }
  pos += lead->length;
  return value;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (!decode_code_point(text, pos)) return false;
  }
  return true;
}

// Puts one replacement character, U+FFFD, for each malformed stretch, not for each byte of it.
std::string decode_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t start = pos;
    if (decode_code_point(bytes, pos)) {
      out.append(bytes.substr(start, pos - start));
    } else {
      out.append(kReplacement);
    }
  }
  return out;
}

// A malformed stretch counts as one, and the cut never falls inside a code point.
std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken) {
    decode_code_point(text, pos);
  }
  return text.substr(0, pos);
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = decode_code_point(text, pos);
    // Code points above U+FFFF take a surrogate pair; a malformed stretch counts as the single
    // unit its replacement character would take.
    units += c && *c > 0xFFFF ? 2 : 1;
  }
  return units;
}

// Expects a valid code point and does not check it; 0x20AC comes out as E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace zb
