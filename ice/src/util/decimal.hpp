#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace zb::ice {

// Why an unsigned decimal text was refused.
struct IntParseError {
  enum class Kind : std::uint8_t { Empty, InvalidDigit, PosOverflow };
  Kind kind;

  // "cannot parse integer from empty string", "invalid digit found in string" or "number too
  // large to fit in target type".
  std::string_view message() const;
  // The kind's name: "Empty", "InvalidDigit" or "PosOverflow".
  std::string_view debug_form() const;

  friend bool operator==(const IntParseError&, const IntParseError&) = default;
};

// Unsigned decimals: one optional leading "+", then ASCII digits only (no white space, no
// sign "-"); read from the left, the first fault met is the one reported.
std::expected<std::uint16_t, IntParseError> parse_u16(std::string_view text);
std::expected<std::uint32_t, IntParseError> parse_u32(std::string_view text);

}  // namespace zb::ice
