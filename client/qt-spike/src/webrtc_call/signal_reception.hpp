#pragma once

// What the signalling loop does with a text from the server: it reads it as a call signal
// envelope, keeps only those of this call from the peer device to this one, opens the sealed
// signal under the call key and acts on its kind. The initiator offers on the first "ready";
// the answerer applies the offer, adds the candidates that came early and answers; the
// initiator applies the answer; candidates go to the peer connection, or wait (at most 128)
// until a remote description exists; "media_state" and "hangup" set the call's flags.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "negotiation/session_description.hpp"
#include "peer/peer_connection_state.hpp"
#include "webrtc_call/signalling_loop.hpp"
#include "zb/base/error.hpp"
#include "zb/wire/value.hpp"

namespace zb::call {

inline constexpr std::size_t kMostPendingCandidates = 128;
// The most of the peer's candidates that a call hands to its peer connection; later ones are
// dropped, and their number is logged once when the loop ends.
inline constexpr std::size_t kMostRemoteCandidates = 100;

inline constexpr std::string_view kNoSdpOffer = "Нет SDP offer";
inline constexpr std::string_view kNoSdpAnswer = "Нет SDP answer";
inline constexpr std::string_view kNoIceCandidate = "Нет ICE candidate";
inline constexpr std::string_view kTooManyEarlyCandidates =
    "Слишком много ICE-кандидатов до установки соединения";

// The operations of the peer connection that the negotiation awaits; each failure carries the
// media layer's text.
class NegotiatingPeer {
 public:
  virtual ~NegotiatingPeer() = default;
  virtual boost::asio::awaitable<Result<webrtc::SessionDescription>> create_offer() = 0;
  virtual boost::asio::awaitable<Result<webrtc::SessionDescription>> create_answer() = 0;
  virtual boost::asio::awaitable<Status> set_local_description(
      webrtc::SessionDescription description) = 0;
  virtual boost::asio::awaitable<Status> set_remote_description(
      webrtc::SessionDescription description) = 0;
  virtual boost::asio::awaitable<Status> add_ice_candidate(webrtc::IceCandidateInit candidate) = 0;
};

// The peer connection of the media layer, or anything with its operations.
template <class Peer>
class PeerNegotiation final : public NegotiatingPeer {
 public:
  explicit PeerNegotiation(std::shared_ptr<Peer> peer) : peer_(std::move(peer)) {}
  boost::asio::awaitable<Result<webrtc::SessionDescription>> create_offer() override {
    return peer_->create_offer();
  }
  boost::asio::awaitable<Result<webrtc::SessionDescription>> create_answer() override {
    return peer_->create_answer();
  }
  boost::asio::awaitable<Status> set_local_description(
      webrtc::SessionDescription description) override {
    return peer_->set_local_description(std::move(description));
  }
  boost::asio::awaitable<Status> set_remote_description(
      webrtc::SessionDescription description) override {
    return peer_->set_remote_description(std::move(description));
  }
  boost::asio::awaitable<Status> add_ice_candidate(webrtc::IceCandidateInit candidate) override {
    return peer_->add_ice_candidate(std::move(candidate));
  }

 private:
  std::shared_ptr<Peer> peer_;
};

// The candidate that an "ice_candidate" signal names: "candidate" must be a string (else
// kNoIceCandidate); "sdp_mid" is kept when it is a string, "sdp_mline_index" when it is an
// integer written without fraction or exponent from 0 to 65535; no username fragment.
Result<webrtc::IceCandidateInit> remote_candidate_of(const wire::Value& signal);

// One text from the server, on `loop`: an unreadable text or an envelope of another call,
// type, version, sender or target is dropped without a word; a ciphertext that is not padded
// standard base64 ends the call with kCorruptSignal, one that does not open with the opening's
// text; every opened signal is logged as "WebRTC signal received: " and its kind (escaped, cut
// and rate-limited by the loop's SignalLog), then acted on.
boost::asio::awaitable<Status> receive_call_signal(std::string text, SignallingLoop& loop,
                                                   NegotiatingPeer& peer);

// What one opened signal does, by its kind; other kinds, and kinds that come in the wrong role
// or a second time, do nothing.
boost::asio::awaitable<Status> dispatch_call_signal(const wire::Value& signal, SignallingLoop& loop,
                                                    NegotiatingPeer& peer);

// The reception of a call on `peer`, for the loop.
template <class Peer>
TextReception signal_reception(std::shared_ptr<Peer> peer) {
  auto negotiation = std::make_shared<PeerNegotiation<Peer>>(std::move(peer));
  return [negotiation](std::string text, SignallingLoop& loop) {
    return receive_call_signal(std::move(text), loop, *negotiation);
  };
}

}  // namespace zb::call
