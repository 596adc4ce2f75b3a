#pragma once

#include <string_view>

#include "sdp/sdp_model.hpp"
#include "zb/base/error.hpp"

namespace zb::webrtc::sdp {

// Reads a session description from the peer's text: lines end in CRLF or LF; v=, o=, s= come
// first in that order, t= before the first m=, and at least one m= line follows. Every field is
// checked; an audio section in use must carry an ICE username fragment and password, a
// fingerprint and a setup value, each at media or session level. The text is bounded by the
// limits of sdp_model.hpp. A failure is "invalid SDP: line N: <reason>" (webrtc_error.hpp).
Result<Session> parse_sdp(std::string_view text);

}  // namespace zb::webrtc::sdp
