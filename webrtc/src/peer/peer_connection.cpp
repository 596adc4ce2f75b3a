/*
 * Carries one call from its descriptions to running media. Descriptions go through negotiation_,
 * and once a local and a remote one are applied, run_transport() connects ICE, does the DTLS
 * handshake and starts the media with the resulting keys. ICE and DTLS changes are folded into one
 * connection state, and events leave through queues. close() can run while another coroutine
 * waits, so closed_ is tested again after the longer waits.
 */
#include "peer/peer_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <utility>

#include "agent/agent.hpp"
#include "agent/agent_transport.hpp"
#include "candidate/candidate_text.hpp"
#include "srtp/srtp_session.hpp"
#include "srtp/srtp_transport.hpp"
#include "webrtc_error.hpp"

namespace zb::webrtc {
namespace {

using boost::asio::awaitable;
using ice::IceConnectionState;

std::unexpected<Error> refused(WebrtcFault fault) {
  return std::unexpected(negotiation_error(fault));
}

// The selection itself is the connect's business; nothing else waits for it.
awaitable<void> ignore_selected_pair(std::shared_ptr<ice::Candidate>,
                                     std::shared_ptr<ice::Candidate>) {
  co_return;
}

}  // namespace

// The steps that can fail are done here, before the constructor, which has no way to return an
// error.
Result<std::shared_ptr<PeerConnection>> PeerConnection::create(
    std::shared_ptr<const PeerConnectionParts> parts, ice::IceAgentConfig agent_config,
    boost::asio::any_io_executor executor) {
  const SettingEngine& settings = parts->settings;
  auto negotiation = Negotiation::create(parts->engine, LocalAudioTrack{}, *settings.random);
  if (!negotiation) return std::unexpected(std::move(negotiation.error()));
  // One certificate serves the whole connection: local_transport() puts its fingerprint in the
  // descriptions and run_transport() gives the same certificate to DTLS, so what the peer was told
  // matches what it meets.
  auto certificate = DtlsCertificate::generate(*settings.random, *settings.wall);
  if (!certificate) return std::unexpected(std::move(certificate.error()));
  return std::shared_ptr<PeerConnection>(new PeerConnection(
      std::move(parts), std::move(agent_config), std::move(executor), std::move(*negotiation),
      std::make_shared<const DtlsCertificate>(std::move(*certificate))));
}

// The later initialisers read parts_, settings_, executor_ and negotiation_ rather than the
// moved-from parameters, so those members must be declared before the ones built from them.
PeerConnection::PeerConnection(std::shared_ptr<const PeerConnectionParts> parts,
                               ice::IceAgentConfig config, boost::asio::any_io_executor executor,
                               Negotiation negotiation,
                               std::shared_ptr<const DtlsCertificate> certificate)
    : parts_(std::move(parts)),
      settings_(parts_->settings),
      executor_(std::move(executor)),
      negotiation_(std::move(negotiation)),
      certificate_(std::move(certificate)),
      gatherer_(std::move(config), settings_.candidate_context()),
      media_(parts_->registry, *settings_.clock, *settings_.wall, *settings_.random,
             negotiation_.local_media().ssrc, negotiation_.local_media().cname),
      track_events_(std::make_shared<std::remove_reference_t<decltype(*track_events_)>>(executor_)),
      state_events_(std::make_shared<EventQueue<PeerConnectionState>>(executor_)),
      candidate_events_(std::make_shared<EventQueue<std::optional<IceCandidate>>>(executor_)) {
  // weak_from_this() is still empty inside a constructor, so the callback captures plain this;
  // media_ is a member and ends with the connection.
  media_.set_on_remote_track([this](std::shared_ptr<RemoteTrack> track) {
    on_remote_track(std::move(track));
  });
}

PeerConnection::~PeerConnection() = default;

Result<std::shared_ptr<RtpSender>> PeerConnection::add_track(
    std::shared_ptr<LocalStaticSampleTrack> track) {
  if (closed_) return refused(WebrtcFault::ConnectionClosed);
  auto sender = media_.add_track(track);
  if (!sender) return sender;
  // Kept so that close() can close the track; a track that media_ refused never gets here.
  track_ = std::move(track);
  transceiver_->sender = *sender;
  return sender;
}

// A snapshot for the description about to be written. The gatherer creates the agent on first use,
// so even a create_offer() made before any description has credentials to show.
awaitable<Result<LocalTransport>> PeerConnection::local_transport() {
  auto parameters = co_await gatherer_.local_parameters();
  if (!parameters) co_return std::unexpected(std::move(parameters.error()));
  auto candidates = co_await gatherer_.local_candidates();
  if (!candidates) co_return std::unexpected(std::move(candidates.error()));
  co_return LocalTransport{std::move(parameters->ufrag), std::move(parameters->pwd),
                           certificate_->fingerprint(), std::move(*candidates),
                           gatherer_.complete()};
}

awaitable<Result<SessionDescription>> PeerConnection::create_offer() {
  if (closed_) co_return refused(WebrtcFault::ConnectionClosed);
  auto local = co_await local_transport();
  if (!local) co_return std::unexpected(std::move(local.error()));
  // close() may have run while the local transport was being read.
  if (closed_) co_return refused(WebrtcFault::ConnectionClosed);
  co_return negotiation_.create_offer(*local);
}

awaitable<Result<SessionDescription>> PeerConnection::create_answer() {
  if (closed_) co_return refused(WebrtcFault::ConnectionClosed);
  auto local = co_await local_transport();
  if (!local) co_return std::unexpected(std::move(local.error()));
  if (closed_) co_return refused(WebrtcFault::ConnectionClosed);
  co_return negotiation_.create_answer(*local);
}

awaitable<Status> PeerConnection::set_local_description(SessionDescription description) {
  if (closed_) co_return refused(WebrtcFault::ConnectionClosed);
  if (auto applied = negotiation_.set_local_description(description); !applied) co_return applied;
  const bool first = !local_applied_;
  // Set before the wait below, so a second local description applied meanwhile does not count as
  // first and gathering is asked for once.
  local_applied_ = true;
  if (first) {
    // The agent keeps this handler and the connection keeps the agent; a shared pointer here would
    // close the circle and neither would be freed.
    const auto weak = weak_from_this();
    ice::CandidateHandler handler = [weak](ice::CandidateItem candidate) {
      return deliver_local_candidate(weak, std::move(candidate));
    };
    auto gathering = co_await gatherer_.gather(std::move(handler));
    if (!gathering) co_return gathering;
  }
  maybe_start_transport();
  co_return Status{};
}

awaitable<Status> PeerConnection::set_remote_description(SessionDescription description) {
  if (closed_) co_return refused(WebrtcFault::ConnectionClosed);
  auto remote = negotiation_.set_remote_description(description);
  if (!remote) co_return std::unexpected(std::move(remote.error()));
  transceiver_->mid = remote->mid;
  remote_applied_ = true;
  // Candidates are added one at a time; the first failure is returned, and those before it stay
  // with the agent.
  for (const std::string& text : remote->candidates) {
    if (auto added = co_await add_remote_candidate_text(text); !added) co_return added;
  }
  maybe_start_transport();
  co_return Status{};
}

awaitable<Status> PeerConnection::add_ice_candidate(IceCandidateInit init) {
  if (closed_) co_return refused(WebrtcFault::ConnectionClosed);
  std::string_view text = init.candidate;
  if (text.starts_with("candidate:")) text.remove_prefix(std::string_view("candidate:").size());
  // An empty text, or a bare "candidate:", adds nothing and succeeds, even before there is a
  // remote description.
  if (text.empty()) co_return Status{};
  const auto& remote = negotiation_.remote_transport();
  // With a remote mid of "audio", the mids "audio" and "0" pass, as does a missing or empty one,
  // while "video" is refused. An index other than 0 is refused whatever the mid.
  const bool audio_mid = !init.sdp_mid || init.sdp_mid->empty() || *init.sdp_mid == "0" ||
                         (remote && *init.sdp_mid == remote->mid);
  if (!audio_mid || init.sdp_mline_index.value_or(0) != 0) {
    co_return refused(WebrtcFault::UnknownMediaSection);
  }
  // Tested after the section, so a wrong section is reported as such even when no remote
  // description is set.
  if (!remote) co_return refused(WebrtcFault::NoRemoteDescription);
  std::string attribute(text);
  co_return co_await add_remote_candidate_text(std::move(attribute));
}

awaitable<Status> PeerConnection::add_remote_candidate_text(std::string text) {
  // The peer's offer can bring candidates before anything local has been asked for, in which case
  // the agent is created here.
  auto agent = co_await gatherer_.agent();
  if (!agent) co_return std::unexpected(std::move(agent.error()));
  auto candidate = ice::unmarshal_candidate(text, settings_.candidate_context());
  if (!candidate) co_return std::unexpected(Error(std::move(candidate.error())));
  auto added = co_await ice::add_remote_candidate(**agent, std::move(*candidate));
  if (!added) co_return std::unexpected(Error(std::move(added.error())));
  co_return Status{};
}

// Both description setters end here, and the one that completes the pair starts the transport. The
// started flag stays set, so later descriptions do not start a second one.
void PeerConnection::maybe_start_transport() {
  if (transport_started_ || !local_applied_ || !remote_applied_ || closed_) return;
  transport_started_ = true;
  spawn_held(&PeerConnection::run_transport);
}

void PeerConnection::spawn_held(awaitable<void> (PeerConnection::*task)()) {
  // Named: the compiler destroys a temporary argument of a coroutine twice.
  auto self = shared_from_this();
  boost::asio::co_spawn(executor_, run_held(std::move(self), task), boost::asio::detached);
}

// The coroutine's frame owns `self`, so the connection lives at least until the task ends, even if
// its user has let go of it.
awaitable<void> PeerConnection::run_held(std::shared_ptr<PeerConnection> self,
                                         awaitable<void> (PeerConnection::*task)()) {
  co_await ((*self).*task)();
}

// As a parameter the weak pointer is copied into the coroutine's frame; a coroutine lambda would
// read it from a closure that may already be gone.
awaitable<void> PeerConnection::deliver_local_candidate(std::weak_ptr<PeerConnection> weak,
                                                        ice::CandidateItem candidate) {
  if (auto self = weak.lock()) self->on_local_candidate(std::move(candidate));
  co_return;
}

awaitable<void> PeerConnection::deliver_ice_state(std::weak_ptr<PeerConnection> weak,
                                                  IceConnectionState state) {
  if (auto self = weak.lock()) self->on_ice_state(state);
  co_return;
}

awaitable<void> PeerConnection::run_demux() { co_await demux_->run(); }
awaitable<void> PeerConnection::serve_dtls() { co_await dtls_->serve(); }
awaitable<void> PeerConnection::run_media() { co_await media_.run(); }

awaitable<void> PeerConnection::run_transport() {
  auto agent = co_await gatherer_.agent();
  if (!agent) {
    // An agent that is missing because of close() is not a transport failure.
    if (!closed_) fail_transport();
    co_return;
  }
  if (closed_) co_return;
  const auto weak = weak_from_this();
  // The handlers' operations reach the connection only while it lives.
  ice::set_on_connection_state_change(**agent, [weak](IceConnectionState state) {
    return deliver_ice_state(weak, state);
  });
  ice::set_on_selected_pair_change(**agent, ignore_selected_pair);

  // A copy, because this coroutine waits several times and a later description could change the
  // negotiation's value meanwhile.
  const RemoteTransport remote = *negotiation_.remote_transport();
  // One slot lets close() leave its signal without waiting for the connect to take it. The sender
  // is stored before the connect begins, so close() can reach it from the start.
  Channel<ice::Signal> cancel(1);
  cancel_.emplace(std::move(cancel.sender));
  // One co_await per statement: the compiler mishandles them inside a conditional expression.
  const bool controlling =
      negotiation_.ice_role().value_or(IceRole::Controlled) == IceRole::Controlling;
  // Only the chosen branch is evaluated, so the receiver is moved once. The awaitable is lazy:
  // connecting begins at the co_await below.
  auto connect = controlling ? ice::connect_controlling(**agent, std::move(cancel.receiver),
                                                        remote.ice_ufrag, remote.ice_pwd)
                             : ice::connect_controlled(**agent, std::move(cancel.receiver),
                                                       remote.ice_ufrag, remote.ice_pwd);
  auto conn = co_await std::move(connect);
  // Tested before the result, since a connect cancelled by close() is not a failure to report.
  if (closed_) co_return;
  if (!conn) {
    fail_transport();
    co_return;
  }

  demux_ = std::make_unique<Demultiplexer>(*conn, settings_.receive_size);
  DtlsSettings dtls_settings;
  dtls_settings.handshake_limit = settings_.dtls_handshake_limit;
  auto dtls = DtlsTransport::create({certificate_, remote.dtls_role, remote.fingerprints, *conn,
                                     demux_->take_dtls(), std::move(dtls_settings)},
                                    *settings_.clock, *settings_.random);
  if (!dtls) {
    fail_transport();
    co_return;
  }
  dtls_ = std::move(*dtls);
  dtls_->set_on_state_change([weak](DtlsTransportState state) {
    if (auto self = weak.lock()) self->on_dtls_state(state);
  });
  // The handshake reads the packets that the demultiplexer sorts out for DTLS, so this must be
  // running before the handshake is awaited.
  spawn_held(&PeerConnection::run_demux);

  auto secrets = co_await dtls_->handshake();
  if (!secrets || closed_) co_return;
  spawn_held(&PeerConnection::serve_dtls);
  auto session = SrtpSession::create(*secrets);
  if (!session) {
    fail_transport();
    co_return;
  }
  // The media gets its SRTP transport and the negotiated values before its run task is spawned.
  media_.start(
      std::make_shared<SrtpTransport>(std::move(*session), *conn, demux_->take_srtp()), remote);
  spawn_held(&PeerConnection::run_media);
}

void PeerConnection::fail_transport() {
  // Nothing here clears the flag, so the state stays Failed until close().
  transport_failed_ = true;
  update_state();
}

void PeerConnection::on_ice_state(IceConnectionState state) {
  ice_state_ = state;
  update_state();
}

void PeerConnection::on_dtls_state(DtlsTransportState state) {
  dtls_state_ = state;
  update_state();
}

void PeerConnection::on_local_candidate(ice::CandidateItem candidate) {
  // Null marks the end of gathering. It is recorded before the event is posted, so a handler that
  // then writes a description finds gathering complete.
  if (!candidate) gatherer_.mark_complete();
  if (closed_) return;
  candidate_events_->post(candidate ? std::optional<IceCandidate>(IceCandidate{std::move(candidate)})
                                    : std::nullopt);
}

void PeerConnection::on_remote_track(std::shared_ptr<RemoteTrack> track) {
  if (closed_) return;
  // Set before the event is posted, so the handler sees the receiver on the transceiver too.
  transceiver_->receiver = std::make_shared<RtpReceiver>(track);
  track_events_->post(std::move(track), transceiver_->receiver, transceiver_);
}

// The order of the tests decides: Closed wins over Failed, and Failed over Disconnected. ICE
// Completed with DTLS still in its handshake gives Connecting, and Connected once DTLS is; if ICE
// then turns Disconnected, so does the whole, whatever DTLS says.
PeerConnectionState PeerConnection::aggregate_state() const {
  if (closed_) return PeerConnectionState::Closed;
  if (transport_failed_ || ice_state_ == IceConnectionState::Failed ||
      dtls_state_ == DtlsTransportState::Failed) {
    return PeerConnectionState::Failed;
  }
  if (ice_state_ == IceConnectionState::Disconnected) return PeerConnectionState::Disconnected;
  const bool ice_connected =
      ice_state_ == IceConnectionState::Connected || ice_state_ == IceConnectionState::Completed;
  // A peer's close_notify ends the DTLS transport without ending the call.
  if (ice_connected &&
      (dtls_state_ == DtlsTransportState::Connected || dtls_state_ == DtlsTransportState::Closed)) {
    return PeerConnectionState::Connected;
  }
  // Until DTLS is connected over a connected pair, the connection is still on its way.
  if (ice_state_ == IceConnectionState::Checking || ice_connected) {
    return PeerConnectionState::Connecting;
  }
  return PeerConnectionState::New;
}

void PeerConnection::update_state() {
  if (closed_) return;
  const PeerConnectionState next = aggregate_state();
  // Only changes are posted: ICE going from Connected to Completed under a connected DTLS reports
  // nothing new.
  if (next == state_) return;
  state_ = next;
  state_events_->post(next);
}

awaitable<Status> PeerConnection::close() {
  if (closed_) co_return Status{};
  // Set before the first wait, so a second close() returns at once and the callbacks stop changing
  // the state.
  closed_ = true;
  // The tasks below may hold the last other reference.
  const auto self = shared_from_this();
  if (track_) track_->close();
  co_await media_.close();
  // DTLS closes while the ICE path beneath it is still open, as the agent is closed further down.
  if (dtls_) co_await dtls_->close();
  // The cancel goes first: closing the agent alone does not end a connect that waits.
  if (cancel_) {
    (void)cancel_->try_send(ice::Signal{});
    cancel_.reset();
  }
  // The agent's error is kept for the end, so that the steps below run even when its close fails.
  Status outcome = co_await gatherer_.close();
  // update_state() does nothing once closed_ is set, so Closed is stored and posted by hand.
  state_ = PeerConnectionState::Closed;
  state_events_->post(PeerConnectionState::Closed);
  // Without this wait the handler could be cleared before it has had Closed, and the queue would
  // pass the event over.
  co_await state_events_->idle();
  // What the handlers hold goes now: the call's remote-packet channel closes only with them.
  track_events_->set_handler(nullptr);
  state_events_->set_handler(nullptr);
  candidate_events_->set_handler(nullptr);
  co_return outcome;
}

}  // namespace zb::webrtc
