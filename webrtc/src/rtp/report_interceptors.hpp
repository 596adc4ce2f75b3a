#pragma once

// The RTCP reports of RFC 3550: a sender report about every second while the local stream
// sends (and a last one with the BYE when it stops), and a receiver report about every second
// with one block for every remote SSRC heard from.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "rtp/interceptor.hpp"

namespace zb::webrtc {

inline constexpr std::chrono::seconds kReportInterval{1};

// The 64-bit NTP time of a Unix time in milliseconds.
std::uint64_t ntp_time_of_unix_ms(std::int64_t unix_ms);

// A report carries the time it is made: the wall clock's, and the stream's RTP time carried
// on from its last packet to that instant (RFC 3550 6.4.1).
class SenderReportInterceptor final : public Interceptor {
 public:
  explicit SenderReportInterceptor(const Clock& wall,
                                   std::chrono::nanoseconds interval = kReportInterval)
      : wall_(wall), interval_(interval.count()) {}

  void on_rtp_sent(const SentRtp& sent) override;
  void collect(std::int64_t now_ns, std::vector<RtcpPacket>& out) override;
  void on_stream_stopped(const LocalStream& stream, std::vector<RtcpPacket>& out) override;

 private:
  struct Stream {
    std::uint32_t last_rtp_time = 0;
    std::int64_t last_wall_ms = 0;
    std::uint32_t clock_rate = 0;
    std::uint32_t packets = 0;
    std::uint32_t octets = 0;
    std::optional<std::int64_t> next_report_ns;
  };
  SenderReport report(std::uint32_t ssrc, const Stream& stream) const;

  const Clock& wall_;
  std::int64_t interval_;
  // A stream's first report falls due one interval after the first collect that sees it.
  std::map<std::uint32_t, Stream> streams_;
};

// The reception statistics of one remote SSRC (RFC 3550 A.1, A.3 and A.8).
class ReceptionStatistics {
 public:
  void on_packet(std::uint16_t sequence, std::uint32_t rtp_time, std::uint32_t clock_rate,
                 std::int64_t arrival_ns);
  void on_sender_report(std::uint64_t ntp_time, std::int64_t arrival_ns);
  // The report block at `now_ns`; the fraction lost counts since the previous block.
  ReportBlock block(std::uint32_t ssrc, std::int64_t now_ns);

 private:
  bool started_ = false;
  std::uint32_t base_sequence_ = 0;
  std::uint16_t max_sequence_ = 0;
  std::uint32_t cycles_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t expected_prior_ = 0;
  std::uint64_t received_prior_ = 0;
  double jitter_ = 0;
  std::optional<std::int64_t> last_transit_;
  std::uint32_t last_sender_report_ = 0;
  std::optional<std::int64_t> last_sender_report_arrival_ns_;
};

class ReceiverReportInterceptor final : public Interceptor {
 public:
  static constexpr std::size_t kMaxReportBlocks = 31;

  explicit ReceiverReportInterceptor(std::uint32_t local_ssrc,
                                     std::chrono::nanoseconds interval = kReportInterval)
      : local_ssrc_(local_ssrc), interval_(interval.count()) {}

  void on_rtp_received(const ReceivedRtp& received) override;
  void on_rtcp_received(std::span<const RtcpPacket> packets, std::int64_t arrival_ns) override;
  void collect(std::int64_t now_ns, std::vector<RtcpPacket>& out) override;

 private:
  std::uint32_t local_ssrc_;
  std::int64_t interval_;
  std::map<std::uint32_t, ReceptionStatistics> sources_;
  std::optional<std::int64_t> next_report_ns_;
};

}  // namespace zb::webrtc
