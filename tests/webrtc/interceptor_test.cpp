// The default interceptors: receiver reports by RFC 3550 (loss, extended sequence, jitter by
// A.8, LSR and DLSR), sender reports and the BYE, and transport-wide feedback of the packets
// that carry the sequence-number extension.

#include "rtp/interceptor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "rtp/report_interceptors.hpp"
#include "rtp/transport_feedback_interceptor.hpp"
#include "zb/base/clock.hpp"

namespace zb::webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Arrival and collection times are in nanoseconds; this is one millisecond.
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kStart = 5'000 * kMs;

// Each call starts from an empty vector, so a test sees only what the interceptor produced at that
// moment.
std::vector<RtcpPacket> collect(Interceptor& interceptor, std::int64_t now) {
  std::vector<RtcpPacket> out;
  interceptor.collect(now, out);
  return out;
}

// A stream of 201 packets 20 ms apart from sequence 65500 (so it wraps), every 20th missing,
// arriving with a repeating network delay of 0, 3, 1 and 5 ms.
struct SyntheticStream {
  static constexpr std::uint32_t kSsrc = 0xCAFE;
  static constexpr std::int64_t kDelays[] = {0, 3 * kMs, 1 * kMs, 5 * kMs};

  // Feeds the stream to `interceptor`; returns the jitter that RFC 3550 A.8 gives for it.
  double feed(Interceptor& interceptor) const {
    // The running estimate by A.8, kept in floating point as a reference independent of the
    // interceptor's arithmetic.
    double jitter = 0;
    std::optional<double> last_transit;
    for (int i = 0; i <= 200; ++i) {
      // Leaves out i = 19, 39, ... 199, ten packets in all. The last packet, i = 200, does arrive,
      // so each gap is followed by a higher sequence number and can be counted.
      if (i % 20 == 19) continue;
      RtpHeader header;
      header.ssrc = kSsrc;
      // Wraps at i = 36, where 65536 becomes 0; the last packet has sequence 65700 - 65536 = 164.
      header.sequence = static_cast<std::uint16_t>(65500 + i);
      // 20 ms at 48 kHz is 960 timestamp units.
      header.timestamp = 1000 + 960u * static_cast<std::uint32_t>(i);
      const std::int64_t arrival = kStart + i * 20 * kMs + kDelays[i % 4];
      interceptor.on_rtp_received({header, 48000, arrival});
      // Transit is arrival time in RTP units minus the timestamp. Its absolute value means
      // nothing, since the two clocks have unrelated origins, but the origin cancels in the
      // difference of two transits. From packet 0 to packet 1 the delay grows by 3 ms, or 144
      // units, so the jitter becomes 144 / 16 = 9.
      const double transit = static_cast<double>(arrival) * 48000 / 1e9 - header.timestamp;
      if (last_transit) jitter += (std::abs(transit - *last_transit) - jitter) / 16;
      last_transit = transit;
    }
    return jitter;
  }
  // When the last packet arrives: i = 200 is a multiple of 4, so its delay is 0.
  static constexpr std::int64_t kEnd = kStart + 200 * 20 * kMs;
};

TEST(ReceiverReportInterceptor, ReportsLossSequenceAndJitterOfTheStream) {
  ReceiverReportInterceptor interceptor(0x1111);
  const double expected_jitter = SyntheticStream{}.feed(interceptor);
  const auto packets = collect(interceptor, SyntheticStream::kEnd + 5 * kMs);
  ASSERT_EQ(packets.size(), 1u);
  const auto& report = std::get<ReceiverReport>(packets.front());
  EXPECT_EQ(report.ssrc, 0x1111u);
  ASSERT_EQ(report.reports.size(), 1u);
  const ReportBlock& block = report.reports.front();
  EXPECT_EQ(block.ssrc, SyntheticStream::kSsrc);
  // The fraction is in 1/256 and rounded down: 10 * 256 / 201 = 12.7, so 12.
  EXPECT_EQ(block.fraction_lost, 12);  // 10 of 201
  EXPECT_EQ(block.cumulative_lost, 10);
  // The upper 16 bits count the wraps and the lower 16 hold the last sequence number: 65536 + 164
  // = 65700.
  EXPECT_EQ(block.highest_sequence, (1u << 16) + static_cast<std::uint16_t>(65500 + 200));
  // The report carries jitter as a whole number, hence the tolerance of one unit.
  EXPECT_NEAR(static_cast<double>(block.jitter), expected_jitter, 1.0);
  EXPECT_GT(block.jitter, 0u);
  // Both fields stay zero while no sender report has arrived from this source.
  EXPECT_EQ(block.last_sender_report, 0u);
  EXPECT_EQ(block.delay_since_last_sender_report, 0u);
}

TEST(ReceiverReportInterceptor, LastSenderReportAndItsDelayFollowTheSendersReports) {
  ReceiverReportInterceptor interceptor(0x1111);
  SyntheticStream{}.feed(interceptor);
  const std::uint64_t ntp = 0xE1234567'89ABCDEF;
  const std::int64_t arrival = SyntheticStream::kEnd;
  const std::vector<RtcpPacket> sr = {SenderReport{SyntheticStream::kSsrc, ntp, 0, 0, 0, {}, {}}};
  interceptor.on_rtcp_received(sr, arrival);
  const auto packets = collect(interceptor, arrival + 500 * kMs);
  const ReportBlock& block = std::get<ReceiverReport>(packets.front()).reports.front();
  // LSR is the middle 32 bits of the NTP time: the low half of the seconds, 4567, then the high
  // half of the fraction, 89AB.
  EXPECT_EQ(block.last_sender_report, 0x456789ABu);
  EXPECT_EQ(block.delay_since_last_sender_report, 32768u);  // half a second in 1/65536 s
  // The next block counts loss since this one: none in between.
  interceptor.on_rtp_received({RtpHeader{false,
                                         0,
                                         static_cast<std::uint16_t>(65500 + 201),
                                         0,
                                         SyntheticStream::kSsrc,
                                         {},
                                         {},
                                         {},
                                         {}},
                               48000, arrival + 600 * kMs});
  // Sequence 201 follows directly on 200, so one packet was expected and one came. The ten earlier
  // losses belong to the previous report's interval and must not enter this fraction.
  const auto next = collect(interceptor, arrival + 2'000 * kMs);
  EXPECT_EQ(std::get<ReceiverReport>(next.front()).reports.front().fraction_lost, 0);
}

TEST(ReceiverReportInterceptor, ReportsAboutEverySecondOnceAPacketArrived) {
  ReceiverReportInterceptor interceptor(1);
  // With no source heard there is nothing to report, however often collect is called.
  EXPECT_TRUE(collect(interceptor, kStart).empty());
  RtpHeader header;
  header.ssrc = 9;
  interceptor.on_rtp_received({header, 48000, kStart});
  EXPECT_TRUE(collect(interceptor, kStart + 900 * kMs).empty());
  EXPECT_EQ(collect(interceptor, kStart + 1'000 * kMs).size(), 1u);
  // The interval counts from the previous report, made at 1000 ms, so 500 ms later nothing is due.
  EXPECT_TRUE(collect(interceptor, kStart + 1'500 * kMs).empty());
  EXPECT_EQ(collect(interceptor, kStart + 2'000 * kMs).size(), 1u);

  // Sources beyond what one report holds are not followed.
  for (std::uint32_t ssrc = 100; ssrc < 140; ++ssrc) {
    // Forty new sources on top of SSRC 9 exceed what one report can hold, since RTCP counts the
    // blocks in a five-bit field. The rest must neither overflow the report nor cause a second
    // one.
    header.ssrc = ssrc;
    interceptor.on_rtp_received({header, 48000, kStart + 2'100 * kMs});
  }
  const auto full = collect(interceptor, kStart + 3'000 * kMs);
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(std::get<ReceiverReport>(full.front()).reports.size(),
            ReceiverReportInterceptor::kMaxReportBlocks);
}

TEST(SenderReportInterceptor, ReportsItsOwnSendTimeAndTheCountsThenSaysGoodbye) {
  // Two clocks are in play: this wall clock, in Unix milliseconds, gives the NTP time, while the
  // nanosecond value passed to collect decides when a report is due.
  ManualClock wall(1'700'000'000'000);
  SenderReportInterceptor interceptor(wall);
  EXPECT_TRUE(collect(interceptor, kStart).empty());
  RtpHeader header;
  header.ssrc = 0x77;
  for (std::uint32_t i = 0; i < 10; ++i) {
    // The last packet gets timestamp 4000 + 8640 = 12640 and sample time ...180 ms. header keeps
    // that timestamp after the loop, and the final part of the test relies on it.
    header.timestamp = 4000 + 960 * i;
    interceptor.on_rtp_sent({header, 60, 1'700'000'000'000 + 20 * std::int64_t{i}, 48000});
  }
  EXPECT_TRUE(collect(interceptor, kStart + 100 * kMs).empty());
  // Made 920 ms after the last packet's sample: the RTP time runs on by 920 ms at 48 kHz.
  wall.set(1'700'000'001'100);
  const auto packets = collect(interceptor, kStart + 1'100 * kMs);
  ASSERT_EQ(packets.size(), 1u);
  const auto& report = std::get<SenderReport>(packets.front());
  EXPECT_EQ(report.ssrc, 0x77u);
  EXPECT_EQ(report.ntp_time, ntp_time_of_unix_ms(1'700'000'001'100));
  // 1100 - 180 = 920 ms at 48 units each is 44160, so the RTP time is 12640 + 44160 = 56800.
  EXPECT_EQ(report.rtp_time, 4000u + 960 * 9 + 920 * 48);
  EXPECT_EQ(report.packet_count, 10u);
  // Ten payloads of 60 bytes; RTP headers are not counted.
  EXPECT_EQ(report.octet_count, 600u);
  // 1970 is NTP second 2208988800; 500 ms is half of the fraction's range.
  EXPECT_EQ(ntp_time_of_unix_ms(500), (2'208'988'800ull << 32) | 0x80000000ull);

  // The last report, with the BYE, long after the stream stopped sending.
  wall.set(1'700'000'002'000);
  std::vector<RtcpPacket> last;
  // Stopping a stream takes no collection time and does not wait for the interval: the sender
  // report comes at once, followed by the BYE.
  interceptor.on_stream_stopped({0x77, 48000}, last);
  ASSERT_EQ(last.size(), 2u);
  const auto& final_report = std::get<SenderReport>(last[0]);
  EXPECT_EQ(final_report.ntp_time, ntp_time_of_unix_ms(1'700'000'002'000));
  // Now 1820 ms after the last sample: 12640 + 87360 = 100000.
  EXPECT_EQ(final_report.rtp_time, 4000u + 960 * 9 + 1820 * 48);
  EXPECT_EQ(std::get<Goodbye>(last[1]).sources, std::vector<std::uint32_t>{0x77});

  // A wall clock set back before the last sample holds the RTP time at the last packet's.
  SenderReportInterceptor behind(wall);
  // The sample lies 1000 ms ahead of the wall clock. Running the RTP time back by 48000 units
  // would take it below zero and wrap it to a huge value.
  behind.on_rtp_sent({header, 60, 1'700'000'003'000, 48000});
  std::vector<RtcpPacket> held;
  behind.on_stream_stopped({0x77, 48000}, held);
  EXPECT_EQ(std::get<SenderReport>(held[0]).rtp_time, header.timestamp);
}

TEST(TransportFeedbackInterceptor, FeedbackOfTwentyPacketsWithTwoLost) {
  constexpr std::uint8_t kExtension = 5;
  TransportFeedbackInterceptor interceptor(0x1111, kExtension);
  std::vector<std::optional<std::int64_t>> sent_arrivals_us;
  for (int i = 0; i < 20; ++i) {
    // Wraps at i = 6, so the feedback must cross from 65535 to 0. The missing packets are
    // sequences 65533 (i = 3) and 5 (i = 11), one on each side of the wrap.
    const std::uint16_t sequence = static_cast<std::uint16_t>(65530 + i);
    if (i == 3 || i == 11) {
      sent_arrivals_us.push_back(std::nullopt);
      continue;
    }
    RtpHeader header;
    header.ssrc = 0xABC;
    // The extension holds the sequence number as two bytes, high byte first: 65531 is 0xFF, 0xFB.
    header.set_extension(kExtension, {static_cast<std::uint8_t>(sequence >> 8),
                                      static_cast<std::uint8_t>(sequence)});
    // Odd packets come 0.777 ms late, so the gaps alternate between 5.098 and 3.544 ms around the
    // losses and none falls on a 250 µs step. The last arrival is at about 82.9 ms, before the
    // collection at 100 ms.
    const std::int64_t arrival = kStart + i * 4'321'000 + (i % 2) * 777'000;
    interceptor.on_rtp_received({header, 48000, arrival});
    sent_arrivals_us.push_back(arrival / 1000);
  }
  // A packet without the extension is not reported on.
  interceptor.on_rtp_received({RtpHeader{}, 48000, kStart});
  EXPECT_TRUE(collect(interceptor, kStart + 50 * kMs).empty());

  auto packets = collect(interceptor, kStart + 100 * kMs);
  ASSERT_EQ(packets.size(), 1u);
  Bytes bytes;
  // Writing and parsing the packet puts the feedback through its wire form, so the check below
  // covers the encoding of the losses and deltas too.
  ASSERT_TRUE(write_rtcp(packets.front(), bytes));
  const auto parsed = parse_rtcp(bytes);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  const auto& feedback = std::get<TransportWideFeedback>(parsed->front());
  EXPECT_EQ(feedback.media_ssrc, 0xABCu);
  EXPECT_EQ(feedback.sender_ssrc, 0x1111u);
  const auto decoded = transport_feedback_arrivals(feedback);
  ASSERT_EQ(decoded.size(), 20u);
  // Only differences from the first arrival are compared, since the decoded times need not share
  // the origin of the local ones. Packet 0 was not lost, so both values exist.
  const std::int64_t first_us = *sent_arrivals_us[0];
  const std::int64_t decoded_first = *decoded[0].arrival_us;
  for (std::size_t i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(decoded[i].sequence, static_cast<std::uint16_t>(65530 + i));
    // A lost packet must appear in the feedback without an arrival time, not be left out, or later
    // entries would shift.
    ASSERT_EQ(decoded[i].arrival_us.has_value(), sent_arrivals_us[i].has_value());
    if (!decoded[i].arrival_us) continue;
    const std::int64_t expected_delta = *sent_arrivals_us[i] - first_us;
    // Deltas travel in steps of 250 µs, so a decoded time may be off by up to one step.
    EXPECT_LE(std::abs(*decoded[i].arrival_us - decoded_first - expected_delta), 250);
  }
  // Nothing new: no feedback; the next one starts after the last reported.
  EXPECT_TRUE(collect(interceptor, kStart + 200 * kMs).empty());
}

TEST(DefaultInterceptors, RegisterReportsAndFeedbackButNoNackForAudio) {
  MediaEngine engine;
  register_default_codecs(engine);
  InterceptorRegistry registry;
  register_default_interceptors(engine, registry);
  // Without an extension id there is no sequence number to read, so only the two report
  // interceptors are built; an id adds the feedback one.
  EXPECT_EQ(registry.build({1, std::nullopt}).size(), 2u);
  EXPECT_EQ(registry.build({1, std::uint8_t{3}}).size(), 3u);
  // Read after both registrations, so a nack entry added by either of them would be found.
  for (const auto& codec : engine.audio_codecs()) {
    for (const auto& feedback : codec.feedback) EXPECT_NE(feedback.type, "nack") << codec.mime_type;
  }
}

}  // namespace
}  // namespace zb::webrtc
