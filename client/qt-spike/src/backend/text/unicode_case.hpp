#pragma once

// Case-insensitive comparison of the system's texts: Unicode's full lower-case mapping.

#include <string>
#include <string_view>

namespace zb::text {

// `text` (UTF-8) with Unicode's full lower-case mapping in the root locale, so that one
// character may become several ("İ" gives "i̇"); a malformed unit becomes U+FFFD.
std::string lower_case(std::string_view text);

// `text` trimmed of Unicode White_Space at both ends, then lower-cased: the form in which
// searches compare a query.
std::string search_form(std::string_view text);

}  // namespace zb::text
