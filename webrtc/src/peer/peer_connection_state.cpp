/*
 * Turns a connection state into its display text and a local candidate into the record sent to the
 * peer.
 */
#include "peer/peer_connection_state.hpp"

namespace zb::webrtc {

std::string_view peer_connection_state_text(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::New:
      return "New";
    case PeerConnectionState::Connecting:
      return "Connecting";
    case PeerConnectionState::Connected:
      return "Connected";
    case PeerConnectionState::Disconnected:
      return "Disconnected";
    case PeerConnectionState::Failed:
      return "Failed";
    case PeerConnectionState::Closed:
      return "Closed";
    case PeerConnectionState::Unspecified:
      // Shares the final return with values outside the enumerators.
      break;
  }
  return "Unspecified";
}

IceCandidateInit IceCandidate::to_json() const {
  // The mid is present but empty, not absent; `candidate` must be non-null.
  return {"candidate:" + candidate->marshal(), std::string(), 0, std::nullopt};
}

}  // namespace zb::webrtc
