#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "zb/base/error.hpp"
#include "zb/base/random.hpp"

namespace zb {

// A 16-byte identifier. Text forms read: 32 hex digits, the hyphenated 8-4-4-4-12 form, the
// hyphenated form in braces, and the hyphenated form behind "urn:uuid:"; written hyphenated in
// lower case.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static Result<Uuid> parse(std::string_view text);
  // A random version-4 identifier.
  static Uuid random(RandomSource& random);

  std::string to_string() const;
  bool is_nil() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace zb
