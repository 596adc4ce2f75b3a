#pragma once

// Transport-wide congestion-control feedback on the receiving side: every packet that
// carries the transport-wide sequence-number extension is noted with its arrival time, and
// every 100 ms the packets since the last feedback go back to the sender, the missing ones
// as lost. Packets without the extension are not counted.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "rtp/interceptor.hpp"

namespace zb::webrtc {

inline constexpr std::chrono::milliseconds kTransportFeedbackInterval{100};

class TransportFeedbackInterceptor final : public Interceptor {
 public:
  // At most this many packets in one feedback; older ones are left out.
  static constexpr std::size_t kMaxPackets = 1024;

  TransportFeedbackInterceptor(std::uint32_t local_ssrc, std::uint8_t extension_id,
                               std::chrono::nanoseconds interval = kTransportFeedbackInterval)
      : local_ssrc_(local_ssrc), extension_id_(extension_id), interval_(interval.count()) {}

  void on_rtp_received(const ReceivedRtp& received) override;
  void collect(std::int64_t now_ns, std::vector<RtcpPacket>& out) override;

 private:
  std::uint32_t local_ssrc_;
  std::uint8_t extension_id_;
  std::int64_t interval_;
  std::uint32_t media_ssrc_ = 0;
  // Unwrapped transport-wide sequence numbers and their arrival times in µs.
  std::map<std::int64_t, std::int64_t> arrivals_;
  std::optional<std::int64_t> last_unwrapped_;
  // The first sequence number the next feedback covers.
  std::optional<std::int64_t> next_sequence_;
  std::optional<std::int64_t> next_feedback_ns_;
  std::uint8_t feedback_count_ = 0;
};

}  // namespace zb::webrtc
