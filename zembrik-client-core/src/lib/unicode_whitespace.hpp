#pragma once

// UTF-8 and white-space helpers of the store's text rules: validity, Unicode White_Space
// trimming, cuts by code point and lossy decoding.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zb::store::detail {

// Decodes the code point at `pos` and moves `pos` past it. For a malformed sequence it gives
// nothing and moves `pos` past the longest prefix that could have begun a well-formed one
// (at least one byte), the unit that one U+FFFD replaces.
std::optional<char32_t> decode_code_point(std::string_view text, std::size_t& pos);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF).
bool is_valid_utf8(std::string_view text);
// Whether `c` has Unicode's White_Space property.
bool is_unicode_whitespace(char32_t c);
// Whether valid UTF-8 `text` holds nothing but code points of Unicode's White_Space property
// (true for the empty text).
bool is_unicode_whitespace_only(std::string_view text);
// `text` without the White_Space code points at both ends; a malformed sequence is never
// trimmed.
std::string_view trim_unicode_whitespace(std::string_view text);
// The first `count` code points of `text` (a malformed unit counts as one), never cut inside
// a character.
std::string_view first_code_points(std::string_view text, std::size_t count);
// `bytes` as UTF-8 with every malformed unit replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace zb::store::detail
