#pragma once

// The media of one peer connection over its secure transport: the local track's sender, the
// remote track and the interceptors. Once the peer's description is applied and the transport
// connected, `start` binds them, and `run` reads the transport until it ends: RTP goes to the
// remote track and RTCP to the sender, each after the interceptors have seen it, and every
// 100 ms on the monotonic clock the interceptors' due RTCP leaves through SRTCP. Nothing here
// waits on a reader: sends go straight to the transport and the queues drop their oldest.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "negotiation/transport_parameters.hpp"
#include "rtp/interceptor.hpp"
#include "rtp/local_track.hpp"
#include "rtp/media_path.hpp"
#include "rtp/remote_track.hpp"
#include "rtp/rtp_sender.hpp"
#include "rtp/rtp_transport.hpp"
#include "zb/base/async/channel.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/error.hpp"
#include "zb/base/random.hpp"

namespace zb::webrtc {

// Packets the session could not use, by reason.
struct MediaCounters {
  std::uint64_t malformed_rtp = 0;
  std::uint64_t unknown_payload_type = 0;
  std::uint64_t malformed_rtcp = 0;
  std::uint64_t rtcp_send_failures = 0;
};

class MediaSession {
 public:
  static constexpr std::chrono::milliseconds kTick{100};

  // The clocks, the random source and the registry must outlive the session. The local stream
  // is sent, and this side's RTCP comes, from `ssrc` with `cname`: those the descriptions
  // announce.
  MediaSession(const InterceptorRegistry& registry, const MonotonicClock& clock, const Clock& wall,
               RandomSource& random, std::uint32_t ssrc, std::string cname);

  // Adds the one local track: its sender has the session's SSRC and a random first sequence
  // number and first timestamp. A second track is refused.
  Result<std::shared_ptr<RtpSender>> add_track(std::shared_ptr<LocalStaticSampleTrack> track);

  // Called once for the remote track, when its first packet arrives.
  void set_on_remote_track(std::function<void(std::shared_ptr<RemoteTrack>)> handler) {
    on_remote_track_ = std::move(handler);
  }

  // Binds the negotiated codecs and header extensions and the connected transport, and
  // builds the interceptors.
  void start(std::shared_ptr<RtpTransport> transport, const RemoteTransport& negotiated);

  // Reads the transport and runs the interceptors' tick until the transport ends or `close`.
  boost::asio::awaitable<void> run();

  // Stops the sender (its BYE goes out while the transport lasts) and the remote track; every
  // later write and read fails.
  boost::asio::awaitable<void> close();

  const MediaCounters& counters() const { return counters_; }
  const std::shared_ptr<RtpSender>& sender() const { return sender_; }

 private:
  boost::asio::awaitable<void> send_due();
  void on_rtp(std::vector<std::uint8_t> bytes);
  void on_rtcp(std::vector<std::uint8_t> bytes);
  void end();

  const InterceptorRegistry& registry_;
  RandomSource& random_;
  std::shared_ptr<MediaPath> path_;
  std::shared_ptr<RtpSender> sender_;
  std::shared_ptr<RemoteTrack> remote_;
  std::vector<AudioCodec> receive_codecs_;
  std::function<void(std::shared_ptr<RemoteTrack>)> on_remote_track_;
  MediaCounters counters_;
  // Ends `run` when `close` drops its sender.
  Channel<bool> stop_{1};
};

}  // namespace zb::webrtc
