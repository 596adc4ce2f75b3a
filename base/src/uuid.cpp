/*
 * Parses, generates and prints UUIDs, kept as bytes in the order of their text. Parsing chooses
 * the form by length alone, then checks the wrapping and hands the hyphenated part to one helper.
 * That helper indexes its text unchecked and relies on being given exactly 36 characters.
 */
#include "zb/base/uuid.hpp"

#include <fmt/format.h>

namespace zb {
namespace {

// The -1 for anything else must be tested before the value is shifted into a byte.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 digits in all, which with the four hyphens make the 36 characters.
constexpr std::array<std::size_t, 5> kGroupLengths{8, 4, 4, 4, 12};

// Reads the hyphenated 36-character form. `offset` is where it starts inside the whole text,
// so that a bad character is reported at its position in what the caller gave.
Result<Uuid> parse_hyphenated(std::string_view text, std::size_t offset) {
  Uuid id;
  std::size_t pos = 0;
  // Counts digits only, while `pos` also counts the hyphens, so the two drift apart by one with
  // each group.
  std::size_t nibble = 0;
  for (std::size_t group = 0; group < kGroupLengths.size(); ++group) {
    if (group > 0) {
      if (text[pos] != '-') {
        return fail(fmt::format("invalid group separator: expected `-`, found `{}` at {}",
                                text[pos], offset + pos));
      }
      ++pos;
    }
    for (std::size_t i = 0; i < kGroupLengths[group]; ++i, ++pos, ++nibble) {
      const int v = hex_value(text[pos]);
      if (v < 0) {
        return fail(fmt::format("invalid character: expected a hexadecimal digit, found `{}` at {}",
                                text[pos], offset + pos));
      }
      // The first digit of a pair goes into the high half: a7 gives 0xA0, then 0xA7. Combining
      // with OR needs bytes that start at zero.
      id.bytes[nibble / 2] |= static_cast<std::uint8_t>(nibble % 2 == 0 ? v << 4 : v);
    }
  }
  return id;
}

}  // namespace

Result<Uuid> Uuid::parse(std::string_view text) {
  switch (text.size()) {
    case 32: {
      Uuid id;
      for (std::size_t i = 0; i < 32; ++i) {
        const int v = hex_value(text[i]);
        if (v < 0) {
          return fail(fmt::format(
              "invalid character: expected a hexadecimal digit, found `{}` at {}", text[i], i));
        }
        id.bytes[i / 2] |= static_cast<std::uint8_t>(i % 2 == 0 ? v << 4 : v);
      }
      return id;
    }
    case 36:
      return parse_hyphenated(text, 0);
    case 38:
      if (text.front() != '{' || text.back() != '}') {
        return fail("invalid format: a 38-character UUID must be enclosed in braces");
      }
      // The offset makes up for the brace cut off, so a bad first digit is reported at 1, not 0.
      return parse_hyphenated(text.substr(1, 36), 1);
    case 45:
      if (!text.starts_with("urn:uuid:")) {
        return fail("invalid format: a 45-character UUID must begin with `urn:uuid:`");
      }
      return parse_hyphenated(text.substr(9), 9);
    default:
      return fail(fmt::format(
          "invalid length: expected 32, 36, 38 or 45 characters, found {}", text.size()));
  }
}

Uuid Uuid::random(RandomSource& random) {
  Uuid id;
  random.fill(id.bytes);
  // Marks version 4 in the high half of byte 6 and the standard variant in the top two bits of
  // byte 8; the other 122 bits stay random. A drawn 0xFF becomes 0x4F in the first and 0xBF in the
  // second.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return text;
}

bool Uuid::is_nil() const {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace zb
