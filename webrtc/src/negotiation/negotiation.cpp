/*
 * Runs one offer/answer exchange as a state machine. Each operation checks the state first and
 * changes members only once its work has succeeded, so a refused call leaves the negotiation as it
 * was. The offering side calls create_offer, set_local_description and set_remote_description; the
 * answering side calls set_remote_description, create_answer and set_local_description. Both paths
 * end in the stable state with negotiated_ set, and from then on no operation is accepted.
 */
#include "negotiation/negotiation.hpp"

#include <fmt/format.h>

#include "sdp/sdp_writer.hpp"
#include "webrtc_error.hpp"

namespace zb::webrtc {
namespace {

std::string_view operation_text(SignalingOperation operation) {
  switch (operation) {
    case SignalingOperation::CreateOffer:
      return "create an offer";
    case SignalingOperation::CreateAnswer:
      return "create an answer";
    case SignalingOperation::SetLocalOffer:
      return "apply a local offer";
    case SignalingOperation::SetLocalAnswer:
      return "apply a local answer";
    case SignalingOperation::SetRemoteOffer:
      return "apply a remote offer";
    case SignalingOperation::SetRemoteAnswer:
      return "apply a remote answer";
  }
  return "negotiate";
}

bool is_offer_operation(SignalingOperation operation) {
  return operation == SignalingOperation::CreateOffer ||
         operation == SignalingOperation::SetLocalOffer ||
         operation == SignalingOperation::SetRemoteOffer;
}

}  // namespace

std::string_view signaling_state_text(SignalingState state) {
  switch (state) {
    case SignalingState::Stable:
      return "stable";
    case SignalingState::HaveLocalOffer:
      return "have-local-offer";
    case SignalingState::HaveRemoteOffer:
      return "have-remote-offer";
  }
  return "stable";
}

Error signaling_error(SignalingOperation operation, SignalingState state) {
  // The code carries the operation and the state as numbers, so reordering either enumeration
  // changes the codes that callers see.
  return std::move(Error(fmt::format("cannot {} in state {}", operation_text(operation),
                                     signaling_state_text(state)))
                       .set_code({kSignalingErrorDomain, static_cast<int>(operation),
                                  static_cast<std::int64_t>(state)}));
}

Result<Negotiation> Negotiation::create(const MediaEngine& engine, LocalAudioTrack track,
                                        RandomSource& random) {
  auto media = make_local_media(engine, std::move(track), random);
  if (!media) return std::unexpected(std::move(media.error()));
  return Negotiation(std::move(*media));
}

Error Negotiation::refused(SignalingOperation operation) const {
  // After a completed exchange the state is stable again, and the plain state error would read
  // "cannot create an offer in state stable". Answer operations still get that state error.
  if (negotiated_ && state_ == SignalingState::Stable && is_offer_operation(operation)) {
    return negotiation_error(WebrtcFault::RenegotiationUnsupported);
  }
  return signaling_error(operation, state_);
}

SessionDescription Negotiation::describe(SdpType type, sdp::Session session) {
  std::string text = sdp::write_sdp(session);
  // The session passed in was built with the value before this step: the first description has
  // version 1, the next one 2. Created descriptions count whether or not they are applied.
  ++next_version_;
  return SessionDescription{type, std::move(text), std::move(session)};
}

Result<SessionDescription> Negotiation::create_offer(const LocalTransport& local) {
  // A further offer may be created while one is pending. It replaces created_offer_, but
  // local_offer_ stays the applied one until set_local_description is called again.
  const bool allowed = (state_ == SignalingState::Stable && !negotiated_) ||
                       state_ == SignalingState::HaveLocalOffer;
  if (!allowed) return std::unexpected(refused(SignalingOperation::CreateOffer));
  created_offer_ = describe(SdpType::Offer, write_offer(media_, local, next_version_));
  return *created_offer_;
}

Result<SessionDescription> Negotiation::create_answer(const LocalTransport& local) {
  if (state_ != SignalingState::HaveRemoteOffer) {
    return std::unexpected(refused(SignalingOperation::CreateAnswer));
  }
  // Both optionals are dereferenced without a check because have-remote-offer is entered only
  // after set_remote_description has filled them.
  created_answer_ = describe(SdpType::Answer, write_answer(remote_offer_->session, *accepted_offer_,
                                                           media_, local, next_version_));
  return *created_answer_;
}

Status Negotiation::set_local_description(const SessionDescription& description) {
  if (description.type == SdpType::Offer) {
    const bool allowed = (state_ == SignalingState::Stable && !negotiated_) ||
                         state_ == SignalingState::HaveLocalOffer;
    if (!allowed) return std::unexpected(refused(SignalingOperation::SetLocalOffer));
    // The comparison is by text with the latest result of create_offer, so an edited description
    // is refused.
    if (!created_offer_ || created_offer_->sdp != description.sdp) {
      return std::unexpected(negotiation_error(WebrtcFault::NotLastCreatedOffer));
    }
    // Kept for set_remote_description, which checks the peer's answer against this offer's
    // sections.
    local_offer_ = description;
    state_ = SignalingState::HaveLocalOffer;
    ice_role_ = IceRole::Controlling;
    return {};
  }
  if (state_ != SignalingState::HaveRemoteOffer) {
    return std::unexpected(refused(SignalingOperation::SetLocalAnswer));
  }
  if (!created_answer_ || created_answer_->sdp != description.sdp) {
    return std::unexpected(negotiation_error(WebrtcFault::NotLastCreatedAnswer));
  }
  // remote_ was already filled when the peer's offer was applied, so the local answer only closes
  // the exchange.
  state_ = SignalingState::Stable;
  negotiated_ = true;
  return {};
}

Result<RemoteTransport> Negotiation::set_remote_description(const SessionDescription& description) {
  if (description.type == SdpType::Offer) {
    if (state_ != SignalingState::Stable || negotiated_) {
      return std::unexpected(refused(SignalingOperation::SetRemoteOffer));
    }
    // Runs before any member changes: after a rejected offer the state is still stable and another
    // offer can be applied.
    auto accepted = accept_offer(description.session, media_);
    if (!accepted) return std::unexpected(std::move(accepted.error()));
    // Copied before accepted_offer_ takes the object over, since create_answer needs the remote
    // part there as well.
    remote_ = accepted->remote;
    accepted_offer_ = std::move(*accepted);
    remote_offer_ = description;
    state_ = SignalingState::HaveRemoteOffer;
    ice_role_ = IceRole::Controlled;
    return *remote_;
  }
  if (state_ != SignalingState::HaveLocalOffer) {
    return std::unexpected(refused(SignalingOperation::SetRemoteAnswer));
  }
  // A rejected answer leaves have-local-offer in place, so another answer can still be applied.
  auto remote = accept_answer(description.session, local_offer_->session, media_);
  if (!remote) return std::unexpected(std::move(remote.error()));
  remote_ = std::move(*remote);
  state_ = SignalingState::Stable;
  negotiated_ = true;
  return *remote_;
}

}  // namespace zb::webrtc
