/*
 * Moves media between one transport and its users: a local sender, a remote track and a list of
 * interceptors. `start` must come before `run`, which returns at once when no transport is bound.
 * The loop in `run` waits on the transport, the tick and the stop channel together and handles one
 * event at a time, so received packets reach the interceptors and then the track or sender in
 * arrival order. The shared path's `closed` flag is set in `end`, which both `run` and `close`
 * reach.
 */
#include "rtp/media_session.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include "rtp/rtcp_packet.hpp"
#include "webrtc_error.hpp"
#include "zb/base/async/select.hpp"

namespace zb::webrtc {
namespace {

template <class T>
T random_value(RandomSource& random) {
  // The bytes are joined high byte first: for a 16-bit type, 0x12 then 0x34 gives 0x1234.
  std::array<std::uint8_t, sizeof(T)> bytes{};
  random.fill(bytes);
  T value = 0;
  for (const std::uint8_t byte : bytes) value = static_cast<T>((value << 8) | byte);
  return value;
}

bool addressed_to(const std::vector<RtcpPacket>& packets, std::uint32_t ssrc) {
  bool names_any = false;
  for (const auto& packet : packets) {
    const auto ssrcs = rtcp_destination_ssrcs(packet);
    // One match is enough, even when other packets of the compound name other streams. A compound
    // that names just foreign SSRCs falls through with `names_any` set and is refused.
    if (std::ranges::find(ssrcs, ssrc) != ssrcs.end()) return true;
    names_any = names_any || !ssrcs.empty();
  }
  // A compound that names no stream (a report without blocks, a CNAME) is the peer's word to
  // the connection's one sender.
  return !names_any;
}

}  // namespace

MediaSession::MediaSession(const InterceptorRegistry& registry, const MonotonicClock& clock,
                           const Clock& wall, RandomSource& random, std::uint32_t ssrc,
                           std::string cname)
    : registry_(registry), random_(random), path_(std::make_shared<MediaPath>(clock, wall)) {
  path_->local_ssrc = ssrc;
  path_->cname = std::move(cname);
}

Result<std::shared_ptr<RtpSender>> MediaSession::add_track(
    std::shared_ptr<LocalStaticSampleTrack> track) {
  if (sender_) return std::unexpected(media_error(WebrtcFault::SecondAudioTrack));
  if (path_->closed) return std::unexpected(media_error(WebrtcFault::SenderStopped));
  const auto sequence = random_value<std::uint16_t>(random_);
  const auto timestamp = random_value<std::uint32_t>(random_);
  sender_ = std::make_shared<RtpSender>(path_, track, path_->local_ssrc, sequence, timestamp);
  track->sender_ = sender_;
  return sender_;
}

void MediaSession::start(std::shared_ptr<RtpTransport> transport,
                         const RemoteTransport& negotiated) {
  // A second call, or one after the end, changes nothing, so transport and interceptors are bound
  // at most once.
  if (path_->closed || path_->transport) return;
  receive_codecs_ = negotiated.receive_codecs;
  InterceptorContext context;
  context.local_ssrc = path_->local_ssrc;
  context.wall = &path_->wall;
  for (const auto& extension : negotiated.header_extensions) {
    // The id has to fit the context's 8-bit field, so values outside 1 to 255 are passed over. If
    // several entries match, the last one wins.
    if (extension.uri == kTransportWideCcUri && extension.id >= 1 && extension.id <= 255) {
      context.transport_wide_extension_id = static_cast<std::uint8_t>(extension.id);
    }
  }
  path_->interceptors = registry_.build(context);
  path_->transport = std::move(transport);
  if (sender_) sender_->bind(negotiated.send_codec.payload_type);
}

boost::asio::awaitable<void> MediaSession::run() {
  if (!path_->transport) co_return;
  const auto& clock = path_->clock;
  std::int64_t next_tick = clock.now() + std::chrono::nanoseconds(kTick).count();
  while (!path_->closed) {
    auto event = co_await select(random_, path_->transport->receive(), clock.sleep_until(next_tick),
                                 stop_.receiver.receive());
    // The index follows the order of the arguments to `select`: 0 is the transport, 1 the tick, 2
    // the stop channel.
    if (event.index() == 0) {
      auto packet = std::get<0>(std::move(event));
      if (!packet) break;  // the transport has ended
      if (packet->rtcp) {
        on_rtcp(std::move(packet->bytes));
      } else {
        on_rtp(std::move(packet->bytes));
      }
    } else if (event.index() == 1) {
      // The deadline advances from its own last value and not from the present time, so a wake-up
      // at 105 ms still leaves the next tick at 200 ms.
      next_tick += std::chrono::nanoseconds(kTick).count();
      co_await send_due();
    } else {
      break;
    }
  }
  end();
}

boost::asio::awaitable<void> MediaSession::send_due() {
  std::vector<RtcpPacket> due;
  const std::int64_t now = path_->clock.now();
  for (const auto& interceptor : path_->interceptors) interceptor->collect(now, due);
  // A failed send is counted and the loop goes on; it does not end the session.
  if (!(co_await path_->send_rtcp(std::move(due)))) ++counters_.rtcp_send_failures;
}

void MediaSession::on_rtp(std::vector<std::uint8_t> bytes) {
  auto packet = parse_rtp(bytes);
  if (!packet) {
    ++counters_.malformed_rtp;
    return;
  }
  const auto codec =
      std::ranges::find(receive_codecs_, packet->header.payload_type, &AudioCodec::payload_type);
  // Unknown payload types are dropped before the interceptors run, because the clock rate they are
  // given comes from the codec found here.
  if (codec == receive_codecs_.end()) {
    ++counters_.unknown_payload_type;
    return;
  }
  const ReceivedRtp received{packet->header, codec->clock_rate, path_->clock.now()};
  for (const auto& interceptor : path_->interceptors) interceptor->on_rtp_received(received);
  const bool first = !remote_;
  if (first) remote_ = std::make_shared<RemoteTrack>(*codec);
  remote_->deliver(std::move(*packet), *codec);
  // The packet is queued before the handler runs, so a handler that starts reading finds it. A
  // handler set after the first packet is not called.
  if (first && on_remote_track_) on_remote_track_(remote_);
}

void MediaSession::on_rtcp(std::vector<std::uint8_t> bytes) {
  auto packets = parse_rtcp(bytes);
  if (!packets) {
    ++counters_.malformed_rtcp;
    return;
  }
  const std::int64_t now = path_->clock.now();
  for (const auto& interceptor : path_->interceptors) interceptor->on_rtcp_received(*packets, now);
  // This step comes last because it moves the packets the interceptors have just read.
  if (sender_ && !packets->empty() && addressed_to(*packets, sender_->ssrc())) {
    sender_->deliver({std::move(bytes), std::move(*packets)});
  }
}

boost::asio::awaitable<void> MediaSession::close() {
  if (path_->closed) co_return;
  // The sender stops while `closed` is still false. If `run` ends the session during this wait,
  // the `end` below does nothing.
  if (sender_) co_await sender_->stop();
  end();
}

void MediaSession::end() {
  if (path_->closed) return;
  path_->closed = true;
  stop_.sender.reset();
  if (sender_) sender_->end();
  if (remote_) remote_->stop();
}

}  // namespace zb::webrtc
