/*
 * Keeps codecs, feedback types and header extensions as separate lists in registration order.
 * Feedback is merged into the codecs only when audio_codecs builds its copy, which is why it also
 * reaches codecs registered later. The two default functions fill an engine through the same
 * public calls.
 */
#include "media/media_engine.hpp"

#include <algorithm>
#include <utility>

#include "webrtc_error.hpp"
#include "zb/base/ascii_case.hpp"

namespace zb::webrtc {

std::string_view AudioCodec::encoding_name() const {
  const std::string_view mime = mime_type;
  const std::size_t slash = mime.find('/');
  // The view points into mime_type, so it must not outlive the codec; without a slash the whole
  // text is returned.
  return slash == std::string_view::npos ? mime : mime.substr(slash + 1);
}

bool AudioCodec::same_codec(const AudioCodec& other) const {
  const auto count = [](std::uint16_t channels) { return channels == 0 ? 1 : channels; };
  return equals_ignoring_ascii_case(mime_type, other.mime_type) && clock_rate == other.clock_rate &&
         count(channels) == count(other.channels);
}

Status MediaEngine::register_audio_codec(AudioCodec codec) {
  const auto taken = std::ranges::find(codecs_, codec.payload_type, &AudioCodec::payload_type);
  // Registering an identical codec again succeeds and adds nothing. A codec on a taken payload
  // type that differs in any field, even only in its feedback, is refused.
  if (taken != codecs_.end() && *taken != codec) {
    return std::unexpected(negotiation_error(WebrtcFault::PayloadTypeTaken));
  }
  if (taken == codecs_.end()) codecs_.push_back(std::move(codec));
  return {};
}

void MediaEngine::register_audio_feedback(RtcpFeedbackType feedback) {
  feedback_.push_back(std::move(feedback));
}

void MediaEngine::register_audio_header_extension(std::string uri) {
  if (std::ranges::find(extensions_, uri) == extensions_.end())
    extensions_.push_back(std::move(uri));
}

std::vector<AudioCodec> MediaEngine::audio_codecs() const {
  std::vector<AudioCodec> codecs = codecs_;
  for (auto& codec : codecs) {
    for (const auto& feedback : feedback_) {
      // A codec registered with this type and parameter already does not get it twice.
      if (std::ranges::find(codec.feedback, feedback) == codec.feedback.end()) {
        codec.feedback.push_back(feedback);
      }
    }
  }
  return codecs;
}

Status register_default_codecs(MediaEngine& engine) {
  for (AudioCodec codec : {AudioCodec{"audio/opus", 111, 48000, 2, "minptime=10;useinbandfec=1", {}},
                           AudioCodec{"audio/G722", 9, 8000, 0, "", {}},
                           AudioCodec{"audio/PCMU", 0, 8000, 0, "", {}},
                           AudioCodec{"audio/PCMA", 8, 8000, 0, "", {}}}) {
    // Stops at the first refusal; the codecs added before it stay in the engine.
    if (auto registered = engine.register_audio_codec(std::move(codec)); !registered) {
      return registered;
    }
  }
  return {};
}

void register_default_interceptors(MediaEngine& engine) {
  engine.register_audio_feedback({"transport-cc", ""});
  engine.register_audio_header_extension(std::string(kTransportWideCcUri));
}

}  // namespace zb::webrtc
