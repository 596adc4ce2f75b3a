#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zb::text {

// The text to open for a link that may leave the program, or nothing when it may not. A link
// may leave when, after Unicode white space is trimmed from both ends, it is not empty, holds
// no control character (below U+0020, or U+007F to U+009F), parses as a URI with a scheme,
// and is either "http" or "https" with a non-empty host and neither a user name nor a
// password, or "mailto" with an "@" in its address. A host with non-ASCII characters is
// mapped to ASCII by IDNA (UTS #46, non-transitional) and other non-ASCII characters are
// percent-encoded before the parse. The text given back is that ASCII form with the scheme
// and the host in lower case and percent escapes in upper-case hexadecimal, otherwise as
// written.
//
// Forms that only a browser's forgiving parser repairs (no "//" after "https:", backslashes,
// spaces or stray "%" signs) do not parse here: such a link is refused.
std::optional<std::string> normalized_external_url(std::string_view link);

// Whether `link` may leave the program: whether normalized_external_url gives a text.
inline bool is_safe_external_url(std::string_view link) {
  return normalized_external_url(link).has_value();
}

}  // namespace zb::text
