#pragma once

#include <string_view>

namespace zb::store::detail {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF).
bool is_valid_utf8(std::string_view text);
// Whether valid UTF-8 `text` holds nothing but code points of Unicode's White_Space property
// (true for the empty text).
bool is_unicode_whitespace_only(std::string_view text);

}  // namespace zb::store::detail
