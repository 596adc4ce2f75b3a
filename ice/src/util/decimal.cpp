/*
 * Reads unsigned decimal text through one template that both public parsers share, differing only
 * in the width that sets the overflow limit. A refusal carries a kind, which can be shown as a
 * sentence or as a bare name.
 */
#include "util/decimal.hpp"

#include <limits>

namespace zb::ice {
namespace {

template <class Unsigned>
std::expected<Unsigned, IntParseError> parse_unsigned(std::string_view text) {
  using Kind = IntParseError::Kind;
  if (text.empty()) return std::unexpected(IntParseError{Kind::Empty});
  if (text.front() == '+') text.remove_prefix(1);
  // A lone "+" is InvalidDigit, while text empty from the start is Empty.
  if (text.empty()) return std::unexpected(IntParseError{Kind::InvalidDigit});
  constexpr Unsigned kMax = std::numeric_limits<Unsigned>::max();
  Unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(IntParseError{Kind::InvalidDigit});
    const auto digit = static_cast<Unsigned>(c - '0');
    // Tested before multiplying, so `value` never wraps. For 16 bits and last digit 6 the limit is
    // (65535 - 6) / 10 = 6552, so 6553 is refused and 65536 fails; with last digit 5 it is 6553,
    // and 65535 passes.
    if (value > (kMax - digit) / 10) return std::unexpected(IntParseError{Kind::PosOverflow});
    value = static_cast<Unsigned>(value * 10 + digit);
  }
  return value;
}

}  // namespace

std::string_view IntParseError::message() const {
  switch (kind) {
    case Kind::Empty:
      return "cannot parse integer from empty string";
    case Kind::InvalidDigit:
      return "invalid digit found in string";
    case Kind::PosOverflow:
      break;
  }
  return "number too large to fit in target type";
}

std::string_view IntParseError::debug_form() const {
  switch (kind) {
    case Kind::Empty:
      return "Empty";
    case Kind::InvalidDigit:
      return "InvalidDigit";
    case Kind::PosOverflow:
      break;
  }
  return "PosOverflow";
}

std::expected<std::uint16_t, IntParseError> parse_u16(std::string_view text) {
  return parse_unsigned<std::uint16_t>(text);
}

std::expected<std::uint32_t, IntParseError> parse_u32(std::string_view text) {
  return parse_unsigned<std::uint32_t>(text);
}

}  // namespace zb::ice
