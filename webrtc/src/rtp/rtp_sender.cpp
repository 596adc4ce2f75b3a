#include "rtp/rtp_sender.hpp"

#include <algorithm>

#include "rtp/rtp_packet.hpp"
#include "webrtc_error.hpp"

namespace zb::webrtc {
namespace {

// One Opus packet per RTP packet (RFC 7587), so a sample must fit one datagram of the
// connection with the RTP header and the SRTP trailer.
constexpr std::size_t kMaxPayload = 1200;

}  // namespace

boost::asio::awaitable<Status> LocalStaticSampleTrack::write_sample(MediaSample sample) {
  if (closed_) co_return std::unexpected(media_error(WebrtcFault::TrackClosed));
  const auto sender = sender_.lock();
  if (!sender) co_return Status{};
  co_return co_await sender->send_sample(sample);
}

boost::asio::awaitable<Status> RtpSender::send_sample(const MediaSample& sample) {
  if (stopped()) co_return std::unexpected(media_error(WebrtcFault::SenderStopped));
  // Not yet negotiated and connected: the capture pump runs ahead of the offer and answer.
  if (!payload_type_ || !path_->transport) co_return Status{};
  if (sample.data.empty() || sample.data.size() > kMaxPayload) {
    co_return std::unexpected(media_error(WebrtcFault::RtpNotWritable));
  }
  const std::uint32_t clock_rate = track_->codec().clock_rate;
  RtpPacket packet;
  packet.header.payload_type = *payload_type_;
  packet.header.sequence = sequence_;
  packet.header.timestamp = timestamp_;
  packet.header.ssrc = ssrc_;
  packet.payload = sample.data;
  const auto bytes = write_rtp(packet);
  if (!bytes) co_return std::unexpected(bytes.error());

  // The numbers move on whether or not the send succeeds, so a packet is never repeated.
  ++sequence_;
  timestamp_ += static_cast<std::uint32_t>(sample.duration.count() *
                                           static_cast<std::int64_t>(clock_rate) / 1'000'000'000);
  const std::int64_t wall_ms = sample.timestamp_ms.value_or(now_unix_ms(path_->wall));
  for (const auto& interceptor : path_->interceptors) {
    interceptor->on_rtp_sent({packet.header, packet.payload.size(), wall_ms, clock_rate});
  }
  co_return co_await path_->transport->send_rtp(*bytes);
}

boost::asio::awaitable<Result<std::vector<RtcpPacket>>> RtpSender::read_rtcp(
    std::span<std::uint8_t> buffer) {
  for (;;) {
    auto received = co_await rtcp_.pop();
    if (!received || stopped()) {
      co_return std::unexpected(media_error(WebrtcFault::SenderStopped));
    }
    if (received->bytes.size() > buffer.size()) continue;
    std::ranges::copy(received->bytes, buffer.begin());
    co_return std::move(received->packets);
  }
}

boost::asio::awaitable<void> RtpSender::stop() {
  if (stopped_) co_return;
  const bool connected = path_->transport && !path_->closed && payload_type_;
  end();
  if (!connected) co_return;
  std::vector<RtcpPacket> last;
  const LocalStream stream{ssrc_, track_->codec().clock_rate};
  for (const auto& interceptor : path_->interceptors) interceptor->on_stream_stopped(stream, last);
  // A BYE that cannot be sent changes nothing: the sender is stopped either way.
  (void)co_await path_->send_rtcp(std::move(last));
}

}  // namespace zb::webrtc
