#pragma once

// The RTP sender of the local track: it numbers the track's packets under one random SSRC
// from a random first sequence number and timestamp, sends them through the connection's
// transport and hands the RTCP addressed to it to its reader, after the interceptors.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "rtp/drop_oldest_queue.hpp"
#include "rtp/local_track.hpp"
#include "rtp/media_path.hpp"
#include "rtp/rtcp_packet.hpp"
#include "zb/base/error.hpp"

namespace zb::webrtc {

struct ReceivedRtcp {
  std::vector<std::uint8_t> bytes;
  std::vector<RtcpPacket> packets;
};

class RtpSender {
 public:
  // Compounds waiting for the reader before the oldest is dropped.
  static constexpr std::size_t kRtcpQueue = 64;

  RtpSender(std::shared_ptr<MediaPath> path, std::shared_ptr<LocalStaticSampleTrack> track,
            std::uint32_t ssrc, std::uint16_t first_sequence, std::uint32_t first_timestamp)
      : path_(std::move(path)),
        track_(std::move(track)),
        ssrc_(ssrc),
        sequence_(first_sequence),
        timestamp_(first_timestamp) {}

  std::uint32_t ssrc() const { return ssrc_; }
  const std::shared_ptr<LocalStaticSampleTrack>& track() const { return track_; }

  // The next compound addressed to this sender, copied into `buffer`, parsed; one longer
  // than `buffer` is dropped and the next one waited for. Fails once the sender is stopped.
  boost::asio::awaitable<Result<std::vector<RtcpPacket>>> read_rtcp(std::span<std::uint8_t> buffer);

  // Sends the final reports and the BYE when connected, then fails every later write and read.
  boost::asio::awaitable<void> stop();
  bool stopped() const { return stopped_ || path_->closed; }

 private:
  friend class MediaSession;
  friend class LocalStaticSampleTrack;

  // Binds the negotiated payload type: from then on samples are sent.
  void bind(std::uint8_t payload_type) { payload_type_ = payload_type; }
  boost::asio::awaitable<Status> send_sample(const MediaSample& sample);
  void deliver(ReceivedRtcp rtcp) { rtcp_.push(std::move(rtcp)); }
  void end() {
    stopped_ = true;
    rtcp_.close();
  }

  std::shared_ptr<MediaPath> path_;
  std::shared_ptr<LocalStaticSampleTrack> track_;
  const std::uint32_t ssrc_;
  std::uint16_t sequence_;
  std::uint32_t timestamp_;
  std::optional<std::uint8_t> payload_type_;
  DropOldestQueue<ReceivedRtcp> rtcp_{kRtcpQueue};
  bool stopped_ = false;
};

}  // namespace zb::webrtc
