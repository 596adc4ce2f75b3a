#pragma once

// The static-sample local track: the call writes one encoded Opus packet per sample, and the
// RTP sender that adding the track gave packetises it (RFC 7587: one Opus packet per RTP
// packet, the RTP timestamp at 48 kHz).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "media/media_engine.hpp"
#include "zb/base/error.hpp"

namespace zb::webrtc {

class RtpSender;

struct MediaSample {
  std::vector<std::uint8_t> data;
  std::chrono::nanoseconds duration{0};
  // The wall-clock time of the sample in Unix milliseconds; the time of the write when none.
  std::optional<std::int64_t> timestamp_ms;
};

class LocalStaticSampleTrack {
 public:
  explicit LocalStaticSampleTrack(LocalAudioTrack description = {})
      : description_(std::move(description)) {}

  const AudioCodec& codec() const { return description_.codec; }
  const std::string& id() const { return description_.track_id; }
  const std::string& stream_id() const { return description_.stream_id; }

  // Before the track's sender is negotiated and connected a write succeeds and sends nothing;
  // once the track, its sender or the connection is closed it fails.
  boost::asio::awaitable<Status> write_sample(MediaSample sample);
  void close() { closed_ = true; }
  bool closed() const { return closed_; }

 private:
  friend class MediaSession;
  LocalAudioTrack description_;
  std::weak_ptr<RtpSender> sender_;
  bool closed_ = false;
};

}  // namespace zb::webrtc
