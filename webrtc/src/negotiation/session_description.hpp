#pragma once

#include <string>
#include <string_view>

#include "sdp/sdp_model.hpp"
#include "zb/base/error.hpp"

namespace zb::webrtc {

enum class SdpType : std::uint8_t { Offer, Answer };

// A session description of type offer or answer: its text as sent or received and the model
// read from it.
struct SessionDescription {
  SdpType type = SdpType::Offer;
  std::string sdp;
  sdp::Session session;
};

// A description of `type` from the peer's SDP text; fails with the parser's text on invalid SDP.
Result<SessionDescription> make_session_description(SdpType type, std::string_view sdp);

}  // namespace zb::webrtc
