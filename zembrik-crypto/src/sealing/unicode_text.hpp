#pragma once

// The few Unicode facts that the file-name and MIME-type rules need.

#include <optional>
#include <string_view>
#include <vector>

namespace zb::crypto::sealing {

// The code points of well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF), or nothing when `text` is not well-formed.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view text);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c);
// C0 controls and DEL through the C1 controls (U+0000-U+001F, U+007F-U+009F).
bool is_control(char32_t c);

// `text` without leading and trailing Unicode white space, or nothing when `text` is not
// well-formed UTF-8.
std::optional<std::string_view> trim_unicode_white_space(std::string_view text);

}  // namespace zb::crypto::sealing
