#pragma once

// The remote audio track of the connection's one audio section: every RTP packet of the
// section that SRTP opened, whatever its SSRC, in arrival order, with the negotiated codec of
// its payload type. The queue is bounded and drops the oldest packet when nobody reads.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <vector>

#include "media/media_engine.hpp"
#include "rtp/drop_oldest_queue.hpp"
#include "rtp/rtp_packet.hpp"
#include "zb/base/error.hpp"

namespace zb::webrtc {

class RemoteTrack {
 public:
  static constexpr std::size_t kQueue = 64;

  explicit RemoteTrack(AudioCodec codec) : codec_(std::move(codec)) {}

  // The codec of the last packet's payload type (of the first, before any is read).
  const AudioCodec& codec() const { return codec_; }

  // The next packet, parsed, its payload without header, extensions and padding. Fails once
  // the receiver is stopped or the connection closed.
  boost::asio::awaitable<Result<RtpPacket>> read_rtp();

  std::uint64_t dropped() const { return packets_.dropped(); }

 private:
  friend class MediaSession;
  struct Arrival {
    RtpPacket packet;
    AudioCodec codec;
  };
  void deliver(RtpPacket packet, const AudioCodec& codec) {
    packets_.push({std::move(packet), codec});
  }
  void stop() { packets_.close(); }

  AudioCodec codec_;
  DropOldestQueue<Arrival> packets_{kQueue};
};

}  // namespace zb::webrtc
