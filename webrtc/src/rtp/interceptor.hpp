#pragma once

// Interceptors watch the RTP and RTCP of one peer connection and add RTCP of their own: the
// sender and receiver reports, transport-wide congestion-control feedback and the BYE. They
// run on the connection's run time; the media session asks them for their due packets on
// its tick, so their intervals follow the monotonic clock the session is given.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/media_engine.hpp"
#include "rtp/rtcp_packet.hpp"
#include "rtp/rtp_packet.hpp"
#include "zb/base/clock.hpp"

namespace zb::webrtc {

// One stream this side sends.
struct LocalStream {
  std::uint32_t ssrc = 0;
  std::uint32_t clock_rate = 0;
};

// One RTP packet this side sent: its header, the payload size and the wall-clock time in
// Unix milliseconds of the sample it carries.
struct SentRtp {
  const RtpHeader& header;
  std::size_t payload_size = 0;
  std::int64_t sample_wall_ms = 0;
  std::uint32_t clock_rate = 0;
};

// One RTP packet that arrived, after SRTP opened it: its header, the clock rate of its
// negotiated codec and the arrival time on the monotonic clock in nanoseconds.
struct ReceivedRtp {
  const RtpHeader& header;
  std::uint32_t clock_rate = 0;
  std::int64_t arrival_ns = 0;
};

class Interceptor {
 public:
  virtual ~Interceptor() = default;
  virtual void on_rtp_sent(const SentRtp&) {}
  virtual void on_rtp_received(const ReceivedRtp&) {}
  virtual void on_rtcp_received(std::span<const RtcpPacket>, std::int64_t /*arrival_ns*/) {}
  // The RTCP that is due at `now_ns` (monotonic), appended to `out`.
  virtual void collect(std::int64_t /*now_ns*/, std::vector<RtcpPacket>& /*out*/) {}
  // The local stream stops: what it sends last (the BYE), appended to `out`.
  virtual void on_stream_stopped(const LocalStream&, std::vector<RtcpPacket>& /*out*/) {}
};

// What an interceptor of one connection is built with.
struct InterceptorContext {
  // The SSRC this side's own RTCP is sent from: that of the local stream.
  std::uint32_t local_ssrc = 0;
  // The id negotiated for the transport-wide sequence-number extension, when there is one.
  std::optional<std::uint8_t> transport_wide_extension_id;
  // The wall clock that sender reports are stamped from.
  const Clock* wall = &SystemClock::instance();
};

using InterceptorFactory = std::function<std::unique_ptr<Interceptor>(const InterceptorContext&)>;

class InterceptorRegistry {
 public:
  void add(InterceptorFactory factory) { factories_.push_back(std::move(factory)); }
  std::vector<std::unique_ptr<Interceptor>> build(const InterceptorContext& context) const;
  std::size_t size() const { return factories_.size(); }

 private:
  std::vector<InterceptorFactory> factories_;
};

// The default interceptors of a connection, registered on `registry`, with what they register
// on `engine` (register_default_interceptors of the engine): a sender report and a receiver
// report about every second, transport-wide feedback of received packets every 100 ms, and
// the BYE of a stopped stream. NACK is for video only, so audio registers none.
void register_default_interceptors(MediaEngine& engine, InterceptorRegistry& registry);

}  // namespace zb::webrtc
