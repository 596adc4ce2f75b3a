#pragma once

#include <string>
#include <string_view>

#include "sdp/sdp_model.hpp"

namespace zb::webrtc::sdp {

// The text of a description, every line ending in CRLF, in the order of RFC 8866: session
// lines, then each media section. Within a section: c=, the other lines, then mid, transport,
// header extensions, direction, msid, rtcp-mux, for each format its rtpmap, fmtp and rtcp-fb,
// the wildcard rtcp-fb, ssrc, the kept attributes, the candidates and end-of-candidates.
std::string write_sdp(const Session& session);

std::string_view setup_text(Setup setup);
// The value of a fingerprint attribute: "sha-256 AA:BB:...", the digest in upper-case hex.
std::string fingerprint_text(const Fingerprint& fingerprint);
std::string_view direction_text(Direction direction);

}  // namespace zb::webrtc::sdp
