#pragma once

// The overall state of a peer connection (the W3C connection state), and a local candidate as
// the connection hands it to its candidate handler with its initialisation record.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "candidate/candidate.hpp"

namespace zb::webrtc {

enum class PeerConnectionState : std::uint8_t {
  Unspecified = 0,
  New = 1,
  Connecting = 2,
  Connected = 3,
  Disconnected = 4,
  Failed = 5,
  Closed = 6,
};

// "Unspecified", "New", "Connecting", "Connected", "Disconnected", "Failed", "Closed".
std::string_view peer_connection_state_text(PeerConnectionState state);

// The W3C RTCIceCandidateInit record.
struct IceCandidateInit {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  friend bool operator==(const IceCandidateInit&, const IceCandidateInit&) = default;
};

// A local candidate of the connection's agent.
struct IceCandidate {
  std::shared_ptr<ice::Candidate> candidate;

  // "candidate:" and the attribute text, for the one audio section: media stream
  // identification "" and index 0, no username fragment.
  IceCandidateInit to_json() const;
};

}  // namespace zb::webrtc
