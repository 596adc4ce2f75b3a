#pragma once

// The one white-space rule of the system's texts: Unicode's White_Space property.

#include <string_view>

namespace zb {

// Whether `c` has Unicode's White_Space property.
bool is_unicode_whitespace(char32_t c);

// Whether `text` holds nothing but White_Space code points (true for the empty text). A
// malformed UTF-8 sequence is never white space.
bool is_unicode_whitespace_only(std::string_view text);

// `text` without the White_Space code points at both ends; a malformed sequence is never
// trimmed.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace zb
