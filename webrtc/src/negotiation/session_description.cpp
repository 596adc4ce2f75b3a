/*
 * Parses the peer's SDP text and, on success, keeps a copy of the text beside the parsed model.
 */
#include "negotiation/session_description.hpp"

#include "sdp/sdp_parser.hpp"

namespace zb::webrtc {

Result<SessionDescription> make_session_description(SdpType type, std::string_view sdp) {
  auto session = sdp::parse_sdp(sdp);
  if (!session) return std::unexpected(std::move(session.error()));
  return SessionDescription{type, std::string(sdp), std::move(*session)};
}

}  // namespace zb::webrtc
