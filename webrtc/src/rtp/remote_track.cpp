/*
 * Hands queued packets to the reader in turn; the current codec changes when a packet is read, not
 * when it arrives.
 */
#include "rtp/remote_track.hpp"

#include "webrtc_error.hpp"

namespace zb::webrtc {

boost::asio::awaitable<Result<RtpPacket>> RemoteTrack::read_rtp() {
  auto arrival = co_await packets_.pop();
  if (!arrival) co_return std::unexpected(media_error(WebrtcFault::ReceiverStopped));
  codec_ = std::move(arrival->codec);
  co_return std::move(arrival->packet);
}

}  // namespace zb::webrtc
