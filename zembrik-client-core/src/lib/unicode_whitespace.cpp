/*
 * Walks UTF-8 text one code point at a time for validation, trimming, cutting and repair. The
 * functions that take text loop over decode_code_point, which always advances by at least one
 * byte, so the loops end on malformed input too. They differ only in how they treat a malformed
 * unit.
 */
#include "unicode_whitespace.hpp"

#include <cstdint>

namespace zb::store::detail {
namespace {

struct Lead {
  std::size_t length;             // bytes of the whole sequence
  std::uint8_t second_low = 0x80;  // the range the second byte must lie in, which rules out
  std::uint8_t second_high = 0xBF; // overlong forms, surrogates and values past U+10FFFF
};

// Continuation bytes, 0xC0, 0xC1 and everything above 0xF4 can't begin a sequence and give
// nothing. 0xED must be tested before the range 0xE1 to 0xEF, which contains it, or surrogates
// would get through.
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
  // The shift leaves the lead byte's payload bits: mask 0x1F for two bytes, 0x0F for three, 0x07
  // for four. For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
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
      // Stops at the offending byte without consuming it, so it is decoded afresh: E2 82 41 gives
      // one malformed unit of two bytes and then the letter A.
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
    // text.size() marks "nothing found yet", as no code point starts there. For " a b " this gives
    // begin 1 and end 4; for white space alone, begin stays above end and the result is empty.
    if (begin == text.size()) begin = start;
    end = pos;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

// A count beyond the end gives the whole text, and 0 gives an empty view.
std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken) {
    decode_code_point(text, pos);
  }
  return text.substr(0, pos);
}

std::string decode_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t start = pos;
    // This tests whether a code point was decoded, not its value, so U+0000 is copied like any
    // other.
    if (decode_code_point(bytes, pos)) {
      out.append(bytes.substr(start, pos - start));
    } else {
      out.append(kReplacement);
    }
  }
  return out;
}

}  // namespace zb::store::detail
