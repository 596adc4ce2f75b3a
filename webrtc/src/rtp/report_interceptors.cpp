/*
 * Turns sent and received packets into RTCP reports. Each packet just updates the state of its
 * SSRC; `collect`, called repeatedly with monotonic time, decides when a report is due and appends
 * it. Due times, arrivals and delays use that monotonic time, while the NTP and RTP times of a
 * sender report follow the wall clock. Building a receiver block also resets the baseline for the
 * next loss fraction, so `block` must run once per report and not as a plain query.
 */
#include "rtp/report_interceptors.hpp"

#include <algorithm>
#include <cmath>

namespace zb::webrtc {
namespace {

// Seconds from 1900, where NTP time starts, to 1970: 25,567 days of 86,400 seconds.
constexpr std::uint64_t kNtpUnixOffsetSeconds = 2'208'988'800;

}  // namespace

// The high 32 bits hold seconds and the low 32 a binary fraction: 1,500 ms gives second
// 2,208,988,801 and fraction 0x80000000. Negative input counts as 0, and the shift drops seconds
// beyond 32 bits, so the result wraps as NTP time does.
std::uint64_t ntp_time_of_unix_ms(std::int64_t unix_ms) {
  const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(unix_ms, 0));
  const std::uint64_t seconds = ms / 1000 + kNtpUnixOffsetSeconds;
  const std::uint64_t fraction = ((ms % 1000) << 32) / 1000;
  return (seconds << 32) | fraction;
}

void SenderReportInterceptor::on_rtp_sent(const SentRtp& sent) {
  // The first packet of an SSRC creates its entry, so a stream that has sent nothing has no
  // report.
  Stream& stream = streams_[sent.header.ssrc];
  stream.last_rtp_time = sent.header.timestamp;
  stream.last_wall_ms = sent.sample_wall_ms;
  stream.clock_rate = sent.clock_rate;
  ++stream.packets;
  stream.octets += static_cast<std::uint32_t>(sent.payload_size);
}

SenderReport SenderReportInterceptor::report(std::uint32_t ssrc, const Stream& stream) const {
  const std::int64_t now_ms = now_unix_ms(wall_);
  // The RTP clock runs on from the last packet's sample; a wall clock set back holds it there.
  const auto elapsed_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
      now_ms - stream.last_wall_ms, 0));
  // At 48,000 Hz, 20 ms after the last sample adds 20 * 48,000 / 1000 = 960 units. The cast wraps
  // the sum at 32 bits, as RTP timestamps do.
  const auto rtp_time = static_cast<std::uint32_t>(
      stream.last_rtp_time + elapsed_ms * stream.clock_rate / 1000);
  return {ssrc,
          ntp_time_of_unix_ms(now_ms),
          rtp_time,
          stream.packets,
          stream.octets,
          {},
          {}};
}

void SenderReportInterceptor::collect(std::int64_t now_ns, std::vector<RtcpPacket>& out) {
  for (auto& [ssrc, stream] : streams_) {
    if (!stream.next_report_ns) stream.next_report_ns = now_ns + interval_;
    if (now_ns < *stream.next_report_ns) continue;
    out.push_back(report(ssrc, stream));
    // Counted from now and not from the old due time, so a late call is not followed by a burst of
    // reports that catch up.
    stream.next_report_ns = now_ns + interval_;
  }
}

void SenderReportInterceptor::on_stream_stopped(const LocalStream& local,
                                                std::vector<RtcpPacket>& out) {
  // The final report must precede the BYE and be made before the entry is erased. A stream without
  // packets gets the BYE alone.
  const auto found = streams_.find(local.ssrc);
  if (found != streams_.end()) {
    out.push_back(report(local.ssrc, found->second));
    streams_.erase(found);
  }
  out.push_back(Goodbye{{local.ssrc}, {}});
}

void ReceptionStatistics::on_packet(std::uint16_t sequence, std::uint32_t rtp_time,
                                    std::uint32_t clock_rate, std::int64_t arrival_ns) {
  if (!started_) {
    started_ = true;
    base_sequence_ = sequence;
    max_sequence_ = sequence;
  } else {
    // The 16-bit subtraction carries over the wrap: from 65,534 to 1 the step is 3, and since 1 is
    // the smaller number a cycle is counted. From 1 back to 65,534 the step is 65,533, so the
    // maximum stays.
    const auto step = static_cast<std::uint16_t>(sequence - max_sequence_);
    // A step forward of less than half the sequence space; later ones are late or repeated.
    if (step != 0 && step < 0x8000) {
      if (sequence < max_sequence_) ++cycles_;
      max_sequence_ = sequence;
    }
  }
  // Late and repeated packets count too, so the total can exceed the number expected and the loss
  // can turn negative.
  ++received_;

  // Interarrival jitter (A.8): the transit time in the codec's clock units.
  const std::int64_t arrival = static_cast<std::int64_t>(static_cast<long double>(arrival_ns) *
                                                         clock_rate / 1'000'000'000.0L);
  const std::int64_t transit = arrival - static_cast<std::int64_t>(rtp_time);
  if (last_transit_) {
    // The RTP times wrap at 32 bits; their differences are taken in the same width.
    const auto d = static_cast<std::int32_t>(static_cast<std::uint32_t>(transit - *last_transit_));
    // Each difference moves the estimate by a sixteenth of the gap: from 0, a difference of 160
    // gives 10, and a following 0 gives 9.375.
    jitter_ += (std::abs(static_cast<double>(d)) - jitter_) / 16.0;
  }
  last_transit_ = transit;
}

void ReceptionStatistics::on_sender_report(std::uint64_t ntp_time, std::int64_t arrival_ns) {
  // Keeps the middle 32 bits of the NTP time: the low 16 of the seconds and the high 16 of the
  // fraction.
  last_sender_report_ = static_cast<std::uint32_t>(ntp_time >> 16);
  last_sender_report_arrival_ns_ = arrival_ns;
}

ReportBlock ReceptionStatistics::block(std::uint32_t ssrc, std::int64_t now_ns) {
  const std::uint64_t extended_max = (std::uint64_t{cycles_} << 16) + max_sequence_;
  // Both ends count: base 100 and highest 109 make 10. This needs at least one packet, which holds
  // because sources are created just ahead of their first `on_packet`.
  const std::uint64_t expected = extended_max - base_sequence_ + 1;
  const std::int64_t lost =
      static_cast<std::int64_t>(expected) - static_cast<std::int64_t>(received_);

  const std::int64_t expected_interval = static_cast<std::int64_t>(expected - expected_prior_);
  const std::int64_t received_interval = static_cast<std::int64_t>(received_ - received_prior_);
  const std::int64_t lost_interval = expected_interval - received_interval;
  expected_prior_ = expected;
  received_prior_ = received_;

  ReportBlock block;
  block.ssrc = ssrc;
  // The fraction is in 256ths: 10 expected and 8 received give (2 << 8) / 10 = 51. The expected
  // count grows only when a packet arrives, so the loss stays below it and the result fits a byte.
  block.fraction_lost = expected_interval == 0 || lost_interval <= 0
                            ? 0
                            : static_cast<std::uint8_t>((lost_interval << 8) / expected_interval);
  // The wire field is a signed 24-bit number, and the RTCP writer refuses a value outside that
  // range.
  block.cumulative_lost =
      static_cast<std::int32_t>(std::clamp<std::int64_t>(lost, -0x800000, 0x7FFFFF));
  block.highest_sequence = static_cast<std::uint32_t>(extended_max);
  block.jitter = static_cast<std::uint32_t>(jitter_);
  if (last_sender_report_arrival_ns_) {
    block.last_sender_report = last_sender_report_;
    // The delay is in units of 1/65,536 second, so half a second becomes 32,768.
    const std::int64_t delay_ns =
        std::max<std::int64_t>(now_ns - *last_sender_report_arrival_ns_, 0);
    block.delay_since_last_sender_report =
        static_cast<std::uint32_t>((static_cast<std::uint64_t>(delay_ns) << 16) / 1'000'000'000);
  }
  return block;
}

void ReceiverReportInterceptor::on_rtp_received(const ReceivedRtp& received) {
  // A report holds 31 blocks: further sources are not followed, so the peer cannot make the
  // table grow without bound.
  if (sources_.size() >= kMaxReportBlocks && !sources_.contains(received.header.ssrc)) return;
  sources_[received.header.ssrc].on_packet(received.header.sequence, received.header.timestamp,
                                           received.clock_rate, received.arrival_ns);
  // The first interval runs from the first packet heard, so no report is made before there is a
  // source.
  if (!next_report_ns_) next_report_ns_ = received.arrival_ns + interval_;
}

void ReceiverReportInterceptor::on_rtcp_received(std::span<const RtcpPacket> packets,
                                                 std::int64_t arrival_ns) {
  for (const auto& packet : packets) {
    const auto* report = std::get_if<SenderReport>(&packet);
    if (report == nullptr) continue;
    const auto source = sources_.find(report->ssrc);
    // A sender report from an SSRC that has sent no followed RTP is ignored and creates no entry.
    if (source != sources_.end()) source->second.on_sender_report(report->ntp_time, arrival_ns);
  }
}

void ReceiverReportInterceptor::collect(std::int64_t now_ns, std::vector<RtcpPacket>& out) {
  if (!next_report_ns_ || now_ns < *next_report_ns_) return;
  next_report_ns_ = now_ns + interval_;
  ReceiverReport report{local_ssrc_, {}, {}};
  // A source that has gone quiet still gets a block; nothing new is expected of it, so its
  // fraction lost is 0.
  for (auto& [ssrc, statistics] : sources_) {
    report.reports.push_back(statistics.block(ssrc, now_ns));
  }
  out.push_back(std::move(report));
}

}  // namespace zb::webrtc
