/*
 * Turns events of the peer connection into flag changes, outgoing signals and queued audio. The
 * handler factories bind the flags or a queue's sender into a closure. The state and candidate
 * closures copy these into a new coroutine for each event, so a running coroutine does not depend
 * on the closure staying alive.
 */
#include "webrtc_call/peer_callbacks.hpp"

#include <cstdint>
#include <string>

#include "backend/logs/backend_log.hpp"
#include "zb/base/ascii_case.hpp"

namespace zb::call {

using webrtc::PeerConnectionState;

boost::asio::awaitable<void> on_peer_state_change(PeerConnectionState state,
                                                  PeerStateFlags flags) {
  const auto log_state = [state] {
    backend::write_log_line(std::string("WebRTC peer state: ") +
                            std::string(webrtc::peer_connection_state_text(state)));
  };
  switch (state) {
    case PeerConnectionState::Connected:
      backend::write_log_line("WebRTC peer state: connected");
      // Never cleared here: it records that the call was connected at some time, while
      // `peer_connected` follows the present state.
      flags.call_connected->store(true, std::memory_order_release);
      flags.peer_connected->store(true, std::memory_order_release);
      break;
    // A disconnected peer may come back, so `keep_running` stays set and the call goes on.
    case PeerConnectionState::Disconnected:
      flags.peer_connected->store(false, std::memory_order_release);
      break;
    case PeerConnectionState::Failed:
      log_state();
      // Stored before `keep_running` is cleared: whoever sees the stop with an acquiring load also
      // sees that it was a failure.
      flags.peer_failed->store(true, std::memory_order_release);
      flags.keep_running->store(false, std::memory_order_release);
      flags.peer_connected->store(false, std::memory_order_release);
      break;
    case PeerConnectionState::Closed:
      log_state();
      // `peer_failed` is left alone, which tells a closed connection from a failed one.
      flags.keep_running->store(false, std::memory_order_release);
      flags.peer_connected->store(false, std::memory_order_release);
      break;
    case PeerConnectionState::Unspecified:
    case PeerConnectionState::New:
    case PeerConnectionState::Connecting:
      break;
  }
  // Nothing is awaited above; this statement makes the function a coroutine, as its return type
  // needs.
  co_return;
}

webrtc::PeerConnection::StateHandler peer_state_handler(PeerStateFlags flags) {
  return [flags = std::move(flags)](PeerConnectionState state) {
    return on_peer_state_change(state, flags);
  };
}

OutgoingSignal ice_candidate_signal(const webrtc::IceCandidateInit& init) {
  wire::Value::Object signal;
  signal.emplace("kind", "ice_candidate");
  signal.emplace("candidate", init.candidate);
  // An absent mid is sent as an explicit null, so the key is present in every signal; an absent
  // line index is sent as 0.
  signal.emplace("sdp_mid", init.sdp_mid ? wire::Value(*init.sdp_mid) : wire::Value(nullptr));
  signal.emplace("sdp_mline_index", std::uint64_t{init.sdp_mline_index.value_or(0)});
  return signal;
}

boost::asio::awaitable<void> on_local_ice_candidate(
    std::optional<webrtc::IceCandidate> candidate, ChannelSender<OutgoingSignal> outgoing_signals) {
  // An empty candidate marks the end of gathering and is not signalled.
  if (!candidate) co_return;
  // Named: the compiler destroys a temporary argument of a coroutine twice.
  OutgoingSignal signal = ice_candidate_signal(candidate->to_json());
  // A refused send hands the signal back: the loop that would send it is gone.
  (void)co_await outgoing_signals.send(std::move(signal));
}

webrtc::PeerConnection::CandidateHandler local_candidate_handler(
    ChannelSender<OutgoingSignal> outgoing_signals) {
  return [outgoing_signals = std::move(outgoing_signals)](
             std::optional<webrtc::IceCandidate> candidate) {
    // The sender is copied, not moved, because the handler is called again for the next candidate.
    return on_local_ice_candidate(std::move(candidate), outgoing_signals);
  };
}

bool is_opus_mime_type(std::string_view mime_type) {
  // MIME types ignore case, so "audio/OPUS" matches too.
  return equals_ignoring_ascii_case(mime_type, "audio/opus");
}

webrtc::PeerConnection::TrackHandler remote_track_handler(ChannelSender<OpusPacket> remote_packets) {
  // The closure keeps a sender of its own, so the player's queue does not lose its last sender
  // when one track ends.
  return [remote_packets = std::move(remote_packets)](
             std::shared_ptr<webrtc::RemoteTrack> track,
             std::shared_ptr<webrtc::RtpReceiver> receiver,
             std::shared_ptr<webrtc::RtpTransceiver> transceiver) {
    return on_remote_track(std::move(track), std::move(receiver), std::move(transceiver),
                           remote_packets);
  };
}

}  // namespace zb::call
