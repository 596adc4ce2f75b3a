#pragma once

#include <string>
#include <string_view>

#include "zb/device_trust/error.hpp"

namespace zb::device_trust {

// The one accepted spelling of a server origin: "https://", a lower-case host of dot-separated
// labels, an optional port other than 443 in canonical decimal, nothing else, at most 255 ASCII
// bytes. Returns the same text, or NonCanonicalOrigin; it never repairs an origin.
TrustResult<std::string> check_canonical_origin(std::string_view origin);

}  // namespace zb::device_trust
