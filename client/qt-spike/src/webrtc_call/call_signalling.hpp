#pragma once

// One call between the moment its peer connection exists and the call's end: the local Opus
// track on the connection, the audio threads and tasks with their queues, the connection's
// three handlers, the call's own signalling socket, and the signalling loop. What was started
// here outlives the loop and stops on `keep_running`, which the session clears afterwards.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <concepts>
#include <memory>
#include <string>
#include <utility>

#include "backend/platform/audio_devices.hpp"
#include "peer/peer_connection.hpp"
#include "rtp/local_track.hpp"
#include "webrtc_call/audio_bodies.hpp"
#include "webrtc_call/call_media.hpp"
#include "webrtc_call/media_pumps.hpp"
#include "webrtc_call/peer_callbacks.hpp"
#include "webrtc_call/send_sequence.hpp"
#include "webrtc_call/signal_reception.hpp"
#include "webrtc_call/signalling_loop.hpp"
#include "webrtc_call/signalling_socket.hpp"
#include "zb/base/async/channel.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/error.hpp"
#include "zb/base/random.hpp"

namespace zb::call {

// The flags of one call session, each a handle of its own.
struct CallSessionFlags {
  SharedFlag keep_running;
  SharedFlag local_muted;
  SharedFlag peer_speaking;
  SharedFlag call_connected;
  SharedFlag peer_muted;
  SharedFlag peer_connected;
  SharedFlag peer_failed;
};

struct CallSignallingInputs {
  std::string server_origin;
  std::string access_token;
  SignallingCall call;
  CallSessionFlags flags;
};

// What the call runs on: the sound devices, this device's signal counters, the way to the
// signalling server, the monotonic clock and the random source of the loop's choices. Without
// a reception of its own, the peer's signals go to the negotiation on the peer connection.
// `bodies`, when given, counts the audio bodies while they run.
struct CallSignallingSeams {
  platform::AudioHost& audio;
  SendSequenceRegistry& sequences;
  SignallingConnector connect;
  const MonotonicClock& clock;
  RandomSource& random;
  TextReception reception;
  CallAudioBodies* bodies = nullptr;
};

// The call's outgoing track: Opus at 48 kHz announced with 2 channels, no format parameters
// and no RTCP feedback, track "audio" in stream "zembrik".
webrtc::LocalAudioTrack call_audio_track();

// The peer connection as the call uses it: the media layer's, or a stand-in with the same
// operations whose sender's RTCP can be drained.
using DescriptionTask = boost::asio::awaitable<Result<webrtc::SessionDescription>>;
using StatusTask = boost::asio::awaitable<Status>;
template <class Peer>
concept CallPeerConnection = requires(Peer& peer,
                                      std::shared_ptr<webrtc::LocalStaticSampleTrack> track,
                                      webrtc::PeerConnection::TrackHandler on_track,
                                      webrtc::PeerConnection::StateHandler on_state,
                                      webrtc::PeerConnection::CandidateHandler on_candidate,
                                      webrtc::SessionDescription description,
                                      webrtc::IceCandidateInit candidate) {
  { *peer.add_track(track).value() } -> RtcpReadable;
  peer.on_track(std::move(on_track));
  peer.on_peer_connection_state_change(std::move(on_state));
  peer.on_ice_candidate(std::move(on_candidate));
  { peer.create_offer() } -> std::same_as<DescriptionTask>;
  { peer.create_answer() } -> std::same_as<DescriptionTask>;
  { peer.set_local_description(description) } -> std::same_as<StatusTask>;
  { peer.set_remote_description(description) } -> std::same_as<StatusTask>;
  { peer.add_ice_candidate(candidate) } -> std::same_as<StatusTask>;
};

// Starts the capture thread and pump for `track` and the playback thread, on the blocking
// pool and the run time of `executor`; returns the producer of the player's queue. Each body
// holds a share of `bodies` (when given) until it has returned and let go of its queue's end.
ChannelSender<OpusPacket> start_call_audio(const boost::asio::any_io_executor& executor,
                                           std::shared_ptr<webrtc::LocalStaticSampleTrack> track,
                                           const CallSessionFlags& flags,
                                           platform::AudioHost& audio,
                                           CallAudioBodies* bodies = nullptr);

// Opens the signalling socket for `inputs` (the address from the server origin, the bearer
// header, the 10 s connect bound), logs "WebRTC signaling socket connected" and runs the loop
// on `outgoing` to its end.
boost::asio::awaitable<Status> connect_and_run_signalling(CallSignallingInputs inputs,
                                                          CallSignallingSeams seams,
                                                          Channel<OutgoingSignal> outgoing);

// The whole call's signalling on `peer`. A track the connection refuses ends it at once with
// the media layer's text and nothing started.
template <CallPeerConnection Peer>
boost::asio::awaitable<Status> run_call_signalling(std::shared_ptr<Peer> peer,
                                                   CallSignallingInputs inputs,
                                                   CallSignallingSeams seams) {
  auto track = std::make_shared<webrtc::LocalStaticSampleTrack>(call_audio_track());
  auto sender = peer->add_track(track);
  if (!sender) co_return fail(sender.error().to_string());
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, drain_sender_rtcp(std::move(*sender)), boost::asio::detached);
  ChannelSender<OpusPacket> remote_packets =
      start_call_audio(executor, std::move(track), inputs.flags, seams.audio, seams.bodies);
  peer->on_track(remote_track_handler(std::move(remote_packets)));
  const CallSessionFlags& flags = inputs.flags;
  PeerStateFlags state_flags{flags.keep_running, flags.call_connected, flags.peer_connected,
                             flags.peer_failed};
  peer->on_peer_connection_state_change(peer_state_handler(std::move(state_flags)));
  Channel<OutgoingSignal> outgoing(kOutgoingSignalsCapacity);
  peer->on_ice_candidate(local_candidate_handler(outgoing.sender));
  if (!seams.reception) seams.reception = signal_reception(std::move(peer));
  co_return co_await connect_and_run_signalling(std::move(inputs), std::move(seams),
                                                std::move(outgoing));
}

}  // namespace zb::call
