#pragma once

// The codecs, RTCP feedback and RTP header extensions that the media layer offers and answers
// with: what the call registers on it before building the peer connection.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zb/base/error.hpp"

namespace zb::webrtc {

struct RtcpFeedbackType {
  std::string type;
  std::string parameter;
  friend bool operator==(const RtcpFeedbackType&, const RtcpFeedbackType&) = default;
};

// One audio codec: its MIME type ("audio/opus"), payload type, clock rate, channel count (0 when
// the codec names none), format parameters and RTCP feedback types.
struct AudioCodec {
  std::string mime_type;
  std::uint8_t payload_type = 0;
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
  std::string format_parameters;
  std::vector<RtcpFeedbackType> feedback;
  friend bool operator==(const AudioCodec&, const AudioCodec&) = default;

  // The encoding name of the rtpmap line: the MIME subtype, "opus" for "audio/opus".
  std::string_view encoding_name() const;
  // Whether `other` is the same codec, whatever its payload type, format parameters and
  // feedback: the MIME type ignoring ASCII case, the clock rate and the channel count (an
  // absent count is one channel).
  bool same_codec(const AudioCodec& other) const;
};

inline constexpr std::string_view kTransportWideCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

class MediaEngine {
 public:
  // Adds a codec after those registered before; the order is the order of an offer. A payload
  // type that another codec has already is refused.
  Status register_audio_codec(AudioCodec codec);
  // Adds a feedback type to every audio codec, those registered later included.
  void register_audio_feedback(RtcpFeedbackType feedback);
  // Adds an RTP header extension for audio; offered with ids from 1 in registration order.
  void register_audio_header_extension(std::string uri);

  std::vector<AudioCodec> audio_codecs() const;
  const std::vector<std::string>& audio_header_extensions() const { return extensions_; }

 private:
  std::vector<AudioCodec> codecs_;
  std::vector<RtcpFeedbackType> feedback_;
  std::vector<std::string> extensions_;
};

// The default audio codecs, in this order: Opus (111, 48000 Hz, 2 channels,
// "minptime=10;useinbandfec=1"), G.722 (9, 8000 Hz), PCMU (0, 8000 Hz) and PCMA (8, 8000 Hz).
// No video codec is registered: a call has no video track and answers a video section with port 0.
// Fails when one of their payload types is taken by a codec registered before.
Status register_default_codecs(MediaEngine& engine);
// What the default interceptors register for audio: the RTCP feedback "transport-cc" and the
// transport-wide sequence-number header extension (congestion-control feedback on the
// receiving side). NACK feedback is registered for video codecs only, so audio has none.
void register_default_interceptors(MediaEngine& engine);

// The call's local track: a static-sample Opus track.
struct LocalAudioTrack {
  AudioCodec codec{"audio/opus", 0, 48000, 2, "", {}};
  std::string track_id = "audio";
  std::string stream_id = "zembrik";
};

}  // namespace zb::webrtc
