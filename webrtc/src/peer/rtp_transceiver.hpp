#pragma once

// The connection's one audio transceiver: the sender of the local track and, once the peer's
// first packet has arrived, the receiver of its track.

#include <memory>
#include <string>

#include "rtp/remote_track.hpp"
#include "rtp/rtp_sender.hpp"

namespace zb::webrtc {

class RtpReceiver {
 public:
  explicit RtpReceiver(std::shared_ptr<RemoteTrack> track) : track_(std::move(track)) {}
  const std::shared_ptr<RemoteTrack>& track() const { return track_; }

 private:
  std::shared_ptr<RemoteTrack> track_;
};

struct RtpTransceiver {
  std::string mid;
  std::shared_ptr<RtpSender> sender;
  std::shared_ptr<RtpReceiver> receiver;
};

}  // namespace zb::webrtc
