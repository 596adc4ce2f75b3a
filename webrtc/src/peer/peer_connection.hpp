#pragma once

// The peer connection a call drives: one audio transceiver over the connection's own ICE
// agent, DTLS-SRTP and RTP. Offer and answer embed the agent's local candidates; the first
// local description starts gathering, whose candidates trickle to the candidate handler; once
// both descriptions are applied the transport starts as a task of its own (ICE checks, then
// DTLS, SRTP and the media session), so that applying a description never waits for it.
// Everything runs on the run time the connection was made on, handlers included.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/agent_state.hpp"
#include "dtls/demux.hpp"
#include "dtls/dtls_certificate.hpp"
#include "dtls/dtls_transport.hpp"
#include "negotiation/negotiation.hpp"
#include "negotiation/session_description.hpp"
#include "peer/event_queue.hpp"
#include "peer/ice_gatherer.hpp"
#include "peer/peer_connection_state.hpp"
#include "peer/rtp_transceiver.hpp"
#include "peer/setting_engine.hpp"
#include "rtp/interceptor.hpp"
#include "rtp/local_track.hpp"
#include "rtp/media_session.hpp"
#include "zb/base/async/channel.hpp"
#include "zb/base/error.hpp"

namespace zb::webrtc {

// What the connections of one API object share.
struct PeerConnectionParts {
  MediaEngine engine;
  InterceptorRegistry registry;
  SettingEngine settings;
};

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  using TrackHandler = std::function<boost::asio::awaitable<void>(
      std::shared_ptr<RemoteTrack>, std::shared_ptr<RtpReceiver>, std::shared_ptr<RtpTransceiver>)>;
  using StateHandler = std::function<boost::asio::awaitable<void>(PeerConnectionState)>;
  using CandidateHandler = std::function<boost::asio::awaitable<void>(std::optional<IceCandidate>)>;

  // Made by the API object.
  static Result<std::shared_ptr<PeerConnection>> create(
      std::shared_ptr<const PeerConnectionParts> parts, ice::IceAgentConfig agent_config,
      boost::asio::any_io_executor executor);
  ~PeerConnection();

  // The one audio transceiver's sender; refused once closed or for a second track.
  Result<std::shared_ptr<RtpSender>> add_track(std::shared_ptr<LocalStaticSampleTrack> track);

  // Each replaces the previous handler.
  void on_track(TrackHandler handler) { track_events_->set_handler(std::move(handler)); }
  void on_peer_connection_state_change(StateHandler handler) {
    state_events_->set_handler(std::move(handler));
  }
  void on_ice_candidate(CandidateHandler handler) {
    candidate_events_->set_handler(std::move(handler));
  }

  boost::asio::awaitable<Result<SessionDescription>> create_offer();
  boost::asio::awaitable<Result<SessionDescription>> create_answer();
  boost::asio::awaitable<Status> set_local_description(SessionDescription description);
  boost::asio::awaitable<Status> set_remote_description(SessionDescription description);
  // A candidate the peer trickled: "" and "candidate:" add nothing; the media section must be
  // the audio one (mid "", absent or "0", index absent or 0); a remote description must be set.
  boost::asio::awaitable<Status> add_ice_candidate(IceCandidateInit candidate);

  // Idempotent: a second close succeeds at once. Stops the media, sends close_notify, ends a
  // connect still waiting, closes the agent, reports Closed, then drops the handlers.
  boost::asio::awaitable<Status> close();

  PeerConnectionState connection_state() const { return state_; }

 private:
  PeerConnection(std::shared_ptr<const PeerConnectionParts> parts, ice::IceAgentConfig config,
                 boost::asio::any_io_executor executor, Negotiation negotiation,
                 std::shared_ptr<const DtlsCertificate> certificate);

  boost::asio::awaitable<Result<LocalTransport>> local_transport();
  boost::asio::awaitable<Status> add_remote_candidate_text(std::string text);
  void maybe_start_transport();
  // Runs `task` as a task of the connection's run time that holds the connection until it ends.
  void spawn_held(boost::asio::awaitable<void> (PeerConnection::*task)());
  static boost::asio::awaitable<void> run_held(std::shared_ptr<PeerConnection> self,
                                               boost::asio::awaitable<void> (PeerConnection::*task)());
  static boost::asio::awaitable<void> deliver_local_candidate(std::weak_ptr<PeerConnection> weak,
                                                              ice::CandidateItem candidate);
  static boost::asio::awaitable<void> deliver_ice_state(std::weak_ptr<PeerConnection> weak,
                                                        ice::IceConnectionState state);
  boost::asio::awaitable<void> run_transport();
  boost::asio::awaitable<void> run_demux();
  boost::asio::awaitable<void> serve_dtls();
  boost::asio::awaitable<void> run_media();
  void fail_transport();

  void on_ice_state(ice::IceConnectionState state);
  void on_dtls_state(DtlsTransportState state);
  void on_local_candidate(ice::CandidateItem candidate);
  void on_remote_track(std::shared_ptr<RemoteTrack> track);
  // Reports the aggregate state when it has changed.
  void update_state();
  PeerConnectionState aggregate_state() const;

  const std::shared_ptr<const PeerConnectionParts> parts_;
  const SettingEngine& settings_;
  boost::asio::any_io_executor executor_;
  Negotiation negotiation_;
  std::shared_ptr<const DtlsCertificate> certificate_;
  IceGatherer gatherer_;
  MediaSession media_;
  std::shared_ptr<LocalStaticSampleTrack> track_;
  std::shared_ptr<RtpTransceiver> transceiver_ = std::make_shared<RtpTransceiver>();

  std::shared_ptr<EventQueue<std::shared_ptr<RemoteTrack>, std::shared_ptr<RtpReceiver>,
                             std::shared_ptr<RtpTransceiver>>>
      track_events_;
  std::shared_ptr<EventQueue<PeerConnectionState>> state_events_;
  std::shared_ptr<EventQueue<std::optional<IceCandidate>>> candidate_events_;

  bool local_applied_ = false;
  bool remote_applied_ = false;
  bool transport_started_ = false;
  // The ICE transport's cancel: a connect still waiting ends when it yields.
  std::optional<ChannelSender<ice::Signal>> cancel_;
  std::unique_ptr<Demultiplexer> demux_;
  std::unique_ptr<DtlsTransport> dtls_;

  ice::IceConnectionState ice_state_ = ice::IceConnectionState::New;
  DtlsTransportState dtls_state_ = DtlsTransportState::New;
  bool transport_failed_ = false;
  bool closed_ = false;
  PeerConnectionState state_ = PeerConnectionState::New;
};

}  // namespace zb::webrtc
