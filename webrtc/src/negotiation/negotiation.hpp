#pragma once

// The offer/answer rules of one peer connection (JSEP without provisional answers, rollback or
// renegotiation): the signalling state, the descriptions this side creates and applies, and
// what the peer's description gives the transports.

#include <cstdint>
#include <optional>
#include <string>

#include "media/media_engine.hpp"
#include "negotiation/offer_answer.hpp"
#include "negotiation/session_description.hpp"
#include "negotiation/transport_parameters.hpp"
#include "zb/base/error.hpp"
#include "zb/base/random.hpp"

namespace zb::webrtc {

enum class SignalingState : std::uint8_t { Stable, HaveLocalOffer, HaveRemoteOffer };

// "stable", "have-local-offer", "have-remote-offer".
std::string_view signaling_state_text(SignalingState state);

// The operations the signalling state rules allow or refuse.
enum class SignalingOperation : std::uint8_t {
  CreateOffer,
  CreateAnswer,
  SetLocalOffer,
  SetLocalAnswer,
  SetRemoteOffer,
  SetRemoteAnswer,
};
inline constexpr std::string_view kSignalingErrorDomain = "webrtc-signaling";

// The refusal of `operation` in `state`: "cannot apply a remote answer in state stable".
Error signaling_error(SignalingOperation operation, SignalingState state);

class Negotiation {
 public:
  // Fails only when the layer's identifiers cannot be drawn.
  static Result<Negotiation> create(const MediaEngine& engine, LocalAudioTrack track,
                                    RandomSource& random);

  SignalingState state() const { return state_; }
  // Controlling for the side that applied its own offer, controlled for the side that applied
  // the peer's; none before an offer is applied.
  std::optional<IceRole> ice_role() const { return ice_role_; }
  // What the peer's applied description gave, once there is one.
  const std::optional<RemoteTransport>& remote_transport() const { return remote_; }

  // In stable before any negotiation, and again in have-local-offer.
  Result<SessionDescription> create_offer(const LocalTransport& local);
  // In have-remote-offer only.
  Result<SessionDescription> create_answer(const LocalTransport& local);
  // The last created offer in stable (to have-local-offer), the last created answer in
  // have-remote-offer (to stable).
  Status set_local_description(const SessionDescription& description);
  // An offer in stable before any negotiation (to have-remote-offer), an answer in
  // have-local-offer (to stable). Returns what the description gives the transports.
  Result<RemoteTransport> set_remote_description(const SessionDescription& description);

  const LocalMedia& local_media() const { return media_; }

 private:
  explicit Negotiation(LocalMedia media) : media_(std::move(media)) {}

  // A refusal for `operation` in the current state: renegotiation after a completed exchange,
  // else the state rule.
  Error refused(SignalingOperation operation) const;
  SessionDescription describe(SdpType type, sdp::Session session);

  LocalMedia media_;
  SignalingState state_ = SignalingState::Stable;
  bool negotiated_ = false;
  std::uint64_t next_version_ = 1;
  std::optional<IceRole> ice_role_;
  std::optional<SessionDescription> created_offer_;
  std::optional<SessionDescription> created_answer_;
  std::optional<SessionDescription> local_offer_;
  std::optional<SessionDescription> remote_offer_;
  std::optional<AcceptedOffer> accepted_offer_;
  std::optional<RemoteTransport> remote_;
};

}  // namespace zb::webrtc
