/*
 * Carries the negotiation from the server's text to the peer connection: a text is filtered by its
 * envelope, decrypted, logged and dispatched by its kind to a step that drives the peer and queues
 * any reply through the loop. The steps share the loop's NegotiationState, whose flags let the
 * offer and the remote description happen once and decide whether a candidate is added or waits. A
 * returned failure ends the loop, so whatever is merely ignored returns success.
 */
#include "webrtc_call/signal_reception.hpp"

#include <cstdint>
#include <vector>

#include "backend/logs/backend_log.hpp"
#include "webrtc_call/signal_frames.hpp"
#include "zb/base/base64.hpp"
#include "zb/wire/records/voice_and_call.hpp"
#include "zb/wire/wire.hpp"

namespace zb::call {
namespace {

namespace asio = boost::asio;

// The largest value that fits the 16-bit index of a candidate.
constexpr std::uint64_t kMostMediaLineIndex = 65535;

// Whether `envelope` carries a signal of this call from the peer device to this one.
bool is_for_this_call(const wire::RtcSignalEnvelope& envelope, const SignallingCall& call) {
  // The sender compared here is the same device whose id later opens the frame, and both ends of
  // the call have to match, so a device's own signals are not taken for the peer's.
  return envelope.type == "webrtc" && envelope.version == 1 &&
         envelope.call_id == call.offer.call_id &&
         envelope.conversation_id == call.offer.conversation_id &&
         envelope.sender_device_id == call.peer_device_id &&
         envelope.target_device_id == call.own_device_id;
}

// Null stands for a missing member and for one of another type alike. The pointer leads into
// `signal`, which must outlive its use.
const std::string* string_member(const wire::Value& signal, std::string_view name) {
  const wire::Value* member = signal.find(name);
  return member ? member->get_if<std::string>() : nullptr;
}

OutgoingSignal description_signal(std::string_view kind, std::string sdp) {
  return wire::Value::Object{{"kind", std::string(kind)}, {"sdp", std::move(sdp)}};
}

// Hands one of the peer's candidates to the peer connection, or drops it past the cap.
asio::awaitable<Status> add_remote_candidate(SignallingLoop& loop, NegotiatingPeer& peer,
                                             webrtc::IceCandidateInit candidate) {
  NegotiationState& negotiation = loop.negotiation();
  // Early and late candidates share this one count. It rises before the wait, so a refused
  // candidate uses up a place too. With 103 candidates, 100 are handed over and 3 are counted as
  // dropped, and the call goes on.
  if (negotiation.candidates_added == kMostRemoteCandidates) {
    ++negotiation.candidates_dropped;
    co_return Status{};
  }
  ++negotiation.candidates_added;
  Status added = co_await peer.add_ice_candidate(std::move(candidate));
  if (!added) co_return fail(added.error().to_string());
  co_return Status{};
}

// Adds the candidates that came before the remote description, in their order; the first
// refusal drops the rest.
asio::awaitable<Status> flush_pending_candidates(SignallingLoop& loop, NegotiatingPeer& peer) {
  // The list is taken out before the first wait, so the loop runs over a vector that nothing else
  // can reach or change.
  std::vector<webrtc::IceCandidateInit> pending = std::move(loop.negotiation().pending_candidates);
  loop.negotiation().pending_candidates.clear();
  for (webrtc::IceCandidateInit& candidate : pending) {
    Status added = co_await add_remote_candidate(loop, peer, std::move(candidate));
    if (!added) co_return added;
  }
  co_return Status{};
}

// The initiator's step: creates the offer, applies it locally and only then queues it for the
// peer.
asio::awaitable<Status> start_offer(SignallingLoop& loop, NegotiatingPeer& peer) {
  // Set before the first wait, so that a further "ready" cannot start a second offer. The tick
  // reads it too: once it is set, a set-up timeout is a failure and no longer an unanswered call.
  loop.negotiation().offer_sent = true;
  Result<webrtc::SessionDescription> offer = co_await peer.create_offer();
  if (!offer) co_return fail(offer.error().to_string());
  // Copied now, because the description itself is moved into the peer connection before the signal
  // is built.
  std::string sdp = offer->sdp;
  Status applied = co_await peer.set_local_description(std::move(*offer));
  if (!applied) co_return fail(applied.error().to_string());
  OutgoingSignal offer_signal = description_signal("offer", std::move(sdp));
  // When the queue is full, put_without_drop sends the oldest signal itself to make room, so the
  // offer is not lost.
  co_return co_await loop.put_without_drop(std::move(offer_signal));
}

// Applies the peer's offer or answer as the remote description and adds the early candidates.
asio::awaitable<Status> apply_remote_description(SignallingLoop& loop, NegotiatingPeer& peer,
                                                 webrtc::SdpType type, const std::string& sdp) {
  Result<webrtc::SessionDescription> description = webrtc::make_session_description(type, sdp);
  if (!description) co_return fail(description.error().to_string());
  Status applied = co_await peer.set_remote_description(std::move(*description));
  if (!applied) co_return fail(applied.error().to_string());
  // Set only after the description was accepted and before the flush: from here on new candidates
  // skip the waiting list, and a repeated offer or answer is ignored.
  loop.negotiation().remote_description_set = true;
  co_return co_await flush_pending_candidates(loop, peer);
}

// The answerer's step. The remote offer has to be applied before an answer can be created from it,
// and the early candidates are added in between.
asio::awaitable<Status> accept_remote_offer(const wire::Value& signal, SignallingLoop& loop,
                                            NegotiatingPeer& peer) {
  const std::string* sdp = string_member(signal, "sdp");
  if (!sdp) co_return fail(std::string(kNoSdpOffer));
  Status applied = co_await apply_remote_description(loop, peer, webrtc::SdpType::Offer, *sdp);
  if (!applied) co_return applied;
  Result<webrtc::SessionDescription> answer = co_await peer.create_answer();
  if (!answer) co_return fail(answer.error().to_string());
  std::string answer_sdp = answer->sdp;
  Status answered = co_await peer.set_local_description(std::move(*answer));
  if (!answered) co_return fail(answered.error().to_string());
  OutgoingSignal answer_signal = description_signal("answer", std::move(answer_sdp));
  co_return co_await loop.put_without_drop(std::move(answer_signal));
}

// The initiator's last description step; nothing is sent back.
asio::awaitable<Status> accept_remote_answer(const wire::Value& signal, SignallingLoop& loop,
                                             NegotiatingPeer& peer) {
  const std::string* sdp = string_member(signal, "sdp");
  if (!sdp) co_return fail(std::string(kNoSdpAnswer));
  co_return co_await apply_remote_description(loop, peer, webrtc::SdpType::Answer, *sdp);
}

asio::awaitable<Status> take_remote_candidate(const wire::Value& signal, SignallingLoop& loop,
                                              NegotiatingPeer& peer) {
  Result<webrtc::IceCandidateInit> candidate = remote_candidate_of(signal);
  if (!candidate) co_return std::unexpected(std::move(candidate.error()));
  NegotiationState& negotiation = loop.negotiation();
  // A candidate cannot be added before the remote description exists, so until then it is kept for
  // flush_pending_candidates.
  if (negotiation.remote_description_set) {
    co_return co_await add_remote_candidate(loop, peer, std::move(*candidate));
  }
  // Unlike the cap on added candidates, a full waiting list is a failure and ends the call: the
  // 129th early candidate does it.
  if (negotiation.pending_candidates.size() >= kMostPendingCandidates) {
    co_return fail(std::string(kTooManyEarlyCandidates));
  }
  negotiation.pending_candidates.push_back(std::move(*candidate));
  co_return Status{};
}

}  // namespace

Result<webrtc::IceCandidateInit> remote_candidate_of(const wire::Value& signal) {
  const std::string* text = string_member(signal, "candidate");
  if (!text) return fail(std::string(kNoIceCandidate));
  webrtc::IceCandidateInit candidate{*text, std::nullopt, std::nullopt, std::nullopt};
  if (const std::string* mid = string_member(signal, "sdp_mid")) candidate.sdp_mid = *mid;
  const wire::Value* index = signal.find("sdp_mline_index");
  // Integers written with a fraction part or an exponent are read as doubles, negative ones
  // as Negative: only an unsigned value qualifies.
  const std::uint64_t* number = index ? index->get_if<std::uint64_t>() : nullptr;
  // Compared before the cast, which would turn 70000 into 4464. An index out of range is left
  // unset and the candidate is still used.
  if (number && *number <= kMostMediaLineIndex) {
    candidate.sdp_mline_index = static_cast<std::uint16_t>(*number);
  }
  return candidate;
}

asio::awaitable<Status> receive_call_signal(std::string text, SignallingLoop& loop,
                                            NegotiatingPeer& peer) {
  auto envelope = wire::read<wire::RtcSignalEnvelope>(text);
  // Success here means dropped: the loop goes on to the next item.
  if (!envelope || !is_for_this_call(*envelope, loop.call())) co_return Status{};
  const auto& ciphertext = std::get<wire::RtcSignalPayload::Opaque>(envelope->payload.variant);
  auto sealed = base64_decode(ciphertext.ciphertext, Base64::std_padded);
  // The envelope has matched this call by now, so from here on a text that cannot be decoded or
  // opened ends the call.
  if (!sealed) co_return fail(std::string(kCorruptSignal));
  auto signal = open_call_signal(loop.call().offer, loop.call().peer_device_id, *sealed);
  if (!signal) co_return std::unexpected(std::move(signal.error()));
  const std::string* kind = string_member(*signal, "kind");
  // A signal without a string kind is logged with an empty one. Logging comes before the dispatch,
  // so a signal whose handling fails can still have its line.
  if (auto line = loop.negotiation().received_log.line_for(kind ? *kind : std::string_view(),
                                                           loop.clock().now())) {
    backend::write_log_line(*line);
  }
  // The signal lives in this coroutine's frame, which keeps the references passed down valid
  // through every wait of the dispatch.
  co_return co_await dispatch_call_signal(*signal, loop, peer);
}

asio::awaitable<Status> dispatch_call_signal(const wire::Value& signal, SignallingLoop& loop,
                                             NegotiatingPeer& peer) {
  const std::string* found = string_member(signal, "kind");
  const std::string_view kind = found ? std::string_view(*found) : std::string_view();
  const bool initiator = loop.call().initiator;
  const NegotiationState& negotiation = loop.negotiation();
  // Only the initiator reacts, so the answerer's repeated "ready" signals cost nothing once the
  // offer is under way.
  if (kind == "ready") {
    if (initiator && !negotiation.offer_sent) co_return co_await start_offer(loop, peer);
  } else if (kind == "offer") {
    if (!initiator && !negotiation.remote_description_set) {
      co_return co_await accept_remote_offer(signal, loop, peer);
    }
  } else if (kind == "answer") {
    if (initiator && !negotiation.remote_description_set) {
      co_return co_await accept_remote_answer(signal, loop, peer);
    }
  } else if (kind == "ice_candidate") {
    // Both roles take candidates, and repeatedly, so there is no role or once-only check.
    co_return co_await take_remote_candidate(signal, loop, peer);
  } else if (kind == "media_state") {
    const wire::Value* muted = signal.find("muted");
    const bool* value = muted ? muted->get_if<bool>() : nullptr;
    // A missing or non-boolean "muted" counts as not muted.
    loop.flags().peer_muted->store(value && *value);
  } else if (kind == "hangup") {
    // Only the flag changes here. The loop finds it cleared at its next turn and then says its own
    // goodbye and closes the socket.
    loop.flags().keep_running->store(false);
  }
  co_return Status{};
}

}  // namespace zb::call
