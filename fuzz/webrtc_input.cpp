/*
 * Parses the input as a session description and, if it is accepted, takes it through three stages:
 * writing it back, applying it as the peer's offer and applying it as the peer's answer. Each
 * negotiation stage builds its own Negotiation from one shared engine and a fixed seed, so neither
 * inherits signalling state from the other. Refusal by the negotiation is allowed, but it must
 * leave the signalling state as it was.
 */
#include "webrtc_input.hpp"

#include <string_view>

#include "negotiation/negotiation.hpp"
#include "sdp/sdp_parser.hpp"
#include "sdp/sdp_writer.hpp"
#include "zb/base/random.hpp"

namespace zb::fuzz {
namespace {

using namespace zb::webrtc;

// The engine is built on the first call and is constant afterwards, which spares each input the
// registration of codecs and interceptors.
const MediaEngine& default_engine() {
  static const MediaEngine engine = [] {
    MediaEngine built;
    register_default_codecs(built);
    register_default_interceptors(built);
    return built;
  }();
  return engine;
}

// Fixed credentials and a fingerprint of fixed bytes keep the local side the same for every input.
LocalTransport local_transport() {
  return {"fuzzUfragFuzzUfr",
          "fuzzPasswordFuzzPasswordFuzzPass",
          sha256_fingerprint(std::vector<std::uint8_t>{1, 2, 3}),
          {},
          true};
}

std::optional<std::string> check_written(const sdp::Session& session) {
  if (session.media.size() > sdp::kMaxMediaSections) return "more media sections than the bound";
  std::size_t candidates = 0;
  // The bound on candidate lines applies to the whole description, so the sections are added up.
  for (const auto& section : session.media) candidates += section.candidates.size();
  if (candidates > sdp::kMaxCandidateLines) return "more candidate lines than the bound";
  const std::string written = sdp::write_sdp(session);
  const auto back = sdp::parse_sdp(written);
  if (!back) return "the written description is refused: " + back.error().to_string();
  // The two written texts are compared, not the input, which may be laid out differently from what
  // the writer produces.
  if (sdp::write_sdp(*back) != written) return "the written description is not stable";
  return std::nullopt;
}

std::optional<std::string> check_as_offer(std::string_view text) {
  SeededRandom random(7);
  auto negotiation = Negotiation::create(default_engine(), LocalAudioTrack{}, random);
  if (!negotiation) return "no negotiation: " + negotiation.error().to_string();
  // The text has already passed parse_sdp, so a refusal here means that the two entry points
  // disagree.
  const auto offer = make_session_description(SdpType::Offer, text);
  if (!offer) return "an accepted text is refused as an offer";
  // An offer may be well-formed and still be unacceptable. That is no violation as long as the
  // negotiation stays in Stable.
  if (!negotiation->set_remote_description(*offer)) {
    if (negotiation->state() != SignalingState::Stable) return "a refused offer changed the state";
    return std::nullopt;
  }
  const auto answer = negotiation->create_answer(local_transport());
  if (!answer) return "no answer to an applied offer: " + answer.error().to_string();
  // Offer and answer sections are matched by position, so even a rejected section needs its
  // counterpart in the answer.
  if (answer->session.media.size() != offer->session.media.size()) {
    return "the answer does not mirror the offer's sections";
  }
  const auto read = make_session_description(SdpType::Answer, answer->sdp);
  if (!read) return "the answer is refused: " + read.error().to_string();
  return std::nullopt;
}

std::optional<std::string> check_as_answer(std::string_view text) {
  SeededRandom random(8);
  auto negotiation = Negotiation::create(default_engine(), LocalAudioTrack{}, random);
  if (!negotiation) return "no negotiation: " + negotiation.error().to_string();
  const auto offer = negotiation->create_offer(local_transport());
  // The own offer must be applied first: it moves the negotiation to HaveLocalOffer, the state in
  // which a peer's answer can be taken.
  if (!offer || !negotiation->set_local_description(*offer)) return "the own offer is refused";
  const auto answer = make_session_description(SdpType::Answer, text);
  if (!answer) return "an accepted text is refused as an answer";
  const auto applied = negotiation->set_remote_description(*answer);
  // An applied answer completes the exchange and returns to Stable, while a refused one must leave
  // the own offer pending.
  const auto expected = applied ? SignalingState::Stable : SignalingState::HaveLocalOffer;
  if (negotiation->state() != expected) return "the answer left a wrong state";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_webrtc_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto session = sdp::parse_sdp(text);
  if (!session) {
    // Even a refusal is checked: its cause must begin by pointing to a line of the text.
    if (!session.error().cause().starts_with("invalid SDP: line ")) {
      return "a refusal without the parser's form: " + session.error().cause();
    }
    return std::nullopt;
  }
  if (size > sdp::kMaxTextBytes) return "a text over the size bound is accepted";
  if (auto violation = check_written(*session)) return violation;
  if (auto violation = check_as_offer(text)) return violation;
  return check_as_answer(text);
}

}  // namespace zb::fuzz
