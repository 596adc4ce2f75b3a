#pragma once

// The three handlers a call session puts in its peer connection's slots: the connection's
// state becomes the call's flags, each local candidate becomes an "ice_candidate" signal for
// the peer, and an incoming Opus track gets a pump into the player's queue. Each handler keeps
// its own flag handles or queue producer, and every event's task takes further ones, so a task
// may outlive the handler that made it. None reports an error.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "peer/peer_connection.hpp"
#include "peer/peer_connection_state.hpp"
#include "peer/rtp_transceiver.hpp"
#include "webrtc_call/call_media.hpp"
#include "webrtc_call/media_pumps.hpp"
#include "zb/base/async/channel.hpp"
#include "zb/wire/value.hpp"

namespace zb::call {

// The flags the state handler writes. `peer_failed` marks an end by a media, ICE or DTLS
// failure, so that the session reports it as a failure rather than as a hang-up.
struct PeerStateFlags {
  SharedFlag keep_running;
  SharedFlag call_connected;
  SharedFlag peer_connected;
  SharedFlag peer_failed;
};

// One signal object for the peer, members in the byte order of their keys.
using OutgoingSignal = wire::Value;

// Logs and stores what `state` means for the call: Connected sets `call_connected` then
// `peer_connected`; Disconnected clears `peer_connected`; Failed sets `peer_failed`, then
// clears `keep_running` and `peer_connected`; Closed clears the last two; the others change
// nothing. Connected, Failed and Closed are logged before the stores.
boost::asio::awaitable<void> on_peer_state_change(webrtc::PeerConnectionState state,
                                                  PeerStateFlags flags);
webrtc::PeerConnection::StateHandler peer_state_handler(PeerStateFlags flags);

// {"candidate", "kind": "ice_candidate", "sdp_mid" (null when absent), "sdp_mline_index" (0
// when absent)}; the username fragment is not sent.
OutgoingSignal ice_candidate_signal(const webrtc::IceCandidateInit& init);

// Sends the signal of `candidate` into `outgoing_signals`, waiting for room; the end of
// gathering (no candidate) sends nothing, and a signal whose queue has lost its consumer is
// dropped quietly.
boost::asio::awaitable<void> on_local_ice_candidate(
    std::optional<webrtc::IceCandidate> candidate, ChannelSender<OutgoingSignal> outgoing_signals);
webrtc::PeerConnection::CandidateHandler local_candidate_handler(
    ChannelSender<OutgoingSignal> outgoing_signals);

// Whether `mime_type` is "audio/opus", the letters A to Z taken as lower case.
bool is_opus_mime_type(std::string_view mime_type);

// Releases the receiver and transceiver at once; an Opus track gets a detached
// pump_remote_track on the current run time with the producer, any other track is released
// unread.
template <RtpTrack Track>
boost::asio::awaitable<void> on_remote_track(std::shared_ptr<Track> track,
                                             std::shared_ptr<webrtc::RtpReceiver> receiver,
                                             std::shared_ptr<webrtc::RtpTransceiver> transceiver,
                                             ChannelSender<OpusPacket> remote_packets) {
  receiver.reset();
  transceiver.reset();
  if (!is_opus_mime_type(track->codec().mime_type)) co_return;
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                        pump_remote_track(std::move(track), std::move(remote_packets)),
                        boost::asio::detached);
}
webrtc::PeerConnection::TrackHandler remote_track_handler(ChannelSender<OpusPacket> remote_packets);

}  // namespace zb::call
