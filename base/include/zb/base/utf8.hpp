#pragma once

// UTF-8 decoding and encoding: one rule for what is well-formed (no overlong forms, surrogates
// or code points past U+10FFFF) and one for what a replacement character stands for.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zb {

// Decodes the code point at `pos` (which must lie inside `text`) and moves `pos` past it. For
// a malformed sequence it gives nothing and moves `pos` past the longest prefix that could
// have begun a well-formed one (at least one byte): the unit that one U+FFFD replaces.
std::optional<char32_t> decode_code_point(std::string_view text, std::size_t& pos);

// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// `bytes` as UTF-8 with every malformed unit replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// The first `count` code points of `text` (a malformed unit counts as one), never cut inside
// a character.
std::string_view first_code_points(std::string_view text, std::size_t count);

// The length of `text` in UTF-16 code units: two for a code point past U+FFFF, one for any
// other and for each malformed unit (which U+FFFD would stand for).
std::size_t utf16_length(std::string_view text);

// Appends the UTF-8 form of the scalar value `c`.
void append_utf8(std::string& out, char32_t c);

}  // namespace zb
