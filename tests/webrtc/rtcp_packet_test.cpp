// The RTCP codec: each packet this side reads parses and writes back byte-identical, lengths
// are checked against the compound, and types it does not read are skipped.

#include "rtp/rtcp_packet.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "webrtc_error.hpp"

namespace zb::webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Puts sample RTCP packets through write_rtcp and parse_rtcp and compares both the values and the
// bytes. A table of packets covers the round trip, hand-written bytes pin the wire layout that a
// round trip alone can't prove, and malformed input must fail with a given fault. The last two
// tests turn arrival times in microseconds into transport-wide feedback and back. write_rtcp
// appends to its buffer, which is how compounds are put together here.
ReportBlock report_block(std::uint32_t ssrc) {
  // The loss total of -3 takes the signed field through the codec; on the wire it has only 24
  // bits, so its sign has to be extended on reading.
  return {ssrc, 12, -3, 0x0001FFFF, 480, 0x12345678, 0x00010000};
}

std::vector<std::pair<std::string, RtcpPacket>> every_packet() {
  // Arrivals are multiples of 250 µs, the resolution of the feedback, so nothing is lost to
  // rounding. The step from 1'040'000 to 2'000'000 is 3840 units, too many for a one-byte delta,
  // and the last step is negative (-40 units), so both need the two-byte form.
  const std::vector<std::optional<std::int64_t>> arrivals = {1'000'000, std::nullopt, 1'020'250,
                                                             1'040'000, 2'000'000,    1'990'000};
  return {
      {"SR with two report blocks", SenderReport{0xAABBCCDD,
                                                 0xE1234567'89ABCDEF,
                                                 96000,
                                                 100,
                                                 16000,
                                                 {report_block(1), report_block(2)},
                                                 {}}},
      {"RR", ReceiverReport{0x11, {report_block(7)}, {}}},
      {"RR without blocks", ReceiverReport{0x11, {}, {}}},
      {"SDES CNAME", SourceDescription{{{0x22, {{kSdesCname, "zembrik-cname"}}},
                                        {0x23, {{kSdesCname, "abc"}, {6, "tool"}}}}}},
      {"BYE with a reason", Goodbye{{0x33, 0x34}, "stopped"}},
      {"APP", ApplicationDefined{5, 0x44, {'Z', 'B', 'K', '1'}, {1, 2, 3, 4}}},
      {"NACK", GenericNack{0x55, 0x56, {{100, 0x8001}, {300, 0}}}},
      {"PLI", PictureLossIndication{0x66, 0x67}},
      {"REMB", Remb{0x77, 5, 0x3FFFF, {0x78, 0x79}}},
      {"transport-wide feedback", make_transport_feedback(0x88, 0x89, 3, 65530, arrivals)},
  };
}

TEST(RtcpPacket, EveryPacketParsesAndWritesBackByteIdentical) {
  for (const auto& [name, packet] : every_packet()) {
    SCOPED_TRACE(name);
    Bytes bytes;
    ASSERT_TRUE(write_rtcp(packet, bytes));
    // The length field counts 32-bit words, so texts such as the BYE reason must be padded to a
    // whole word.
    EXPECT_EQ(bytes.size() % 4, 0u);
    const auto parsed = parse_rtcp(bytes);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    ASSERT_EQ(parsed->size(), 1u);
    EXPECT_EQ(parsed->front(), packet);
    // A fresh buffer, because write_rtcp would append to the bytes already in the first one.
    Bytes again;
    ASSERT_TRUE(write_rtcp(parsed->front(), again));
    EXPECT_EQ(again, bytes);
  }
}

TEST(RtcpPacket, KnownBytesOfAReceiverReportAndNack) {
  // 0x81 is version 2 with one report block, and length 7 means 8 words, the 32 bytes given. In
  // the block, 0x20 is the fraction lost and FF FF FE the 24-bit loss total, -2.
  const Bytes rr = {0x81, 201, 0, 7, 0, 0, 0, 1,    0, 0, 0, 2, 0x20, 0xFF, 0xFF, 0xFE,
                    0,    0,   1, 0, 0, 0, 0, 0x10, 1, 2, 3, 4, 0,    0,    0,    5};
  const auto parsed = parse_rtcp(rr);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  const auto& report = std::get<ReceiverReport>(parsed->front());
  ASSERT_EQ(report.reports.size(), 1u);
  EXPECT_EQ(report.reports[0].ssrc, 2u);
  EXPECT_EQ(report.reports[0].fraction_lost, 0x20);
  EXPECT_EQ(report.reports[0].cumulative_lost, -2);
  EXPECT_EQ(report.reports[0].highest_sequence, 0x100u);
  EXPECT_EQ(report.reports[0].delay_since_last_sender_report, 5u);

  // Bit n of the mask stands for the sequence number n + 1 after the first: 0b101 has bits 0 and 2
  // set, so 10 is followed by 11 and 13.
  const GenericNack nack{1, 2, {{10, 0b101}}};
  EXPECT_EQ(nack.lost_sequences(), (std::vector<std::uint16_t>{10, 11, 13}));
}

TEST(RtcpPacket, UnknownTypesAreSkippedByTheirLength) {
  std::vector<RtcpPacket> known = {ReceiverReport{1, {}, {}}, Goodbye{{1}, ""}};
  Bytes compound;
  ASSERT_TRUE(write_rtcp(known[0], compound));
  // An extended report (207) and an RTPFB of an unread format between the two known ones.
  const Bytes unknown = {0x80, 207, 0, 2, 0, 0, 0, 1, 9, 9, 9, 9,
                         0x83, 205, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2};
  compound.insert(compound.end(), unknown.begin(), unknown.end());
  ASSERT_TRUE(write_rtcp(known[1], compound));
  const auto parsed = parse_rtcp(compound);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  // Skipped packets leave no placeholder: the result holds just the two known packets, in order.
  EXPECT_EQ(*parsed, known);
}

TEST(RtcpPacket, MalformedCompoundsAreRefused) {
  Bytes sr;
  ASSERT_TRUE(write_rtcp(SenderReport{1, 2, 3, 4, 5, {report_block(9)}, {}}, sr));
  Bytes truncated_block = sr;
  truncated_block[0] = 0x82;  // two report blocks announced, one present
  Bytes beyond = sr;
  beyond[3] += 1;  // one word more than the compound holds
  Bytes version = sr;
  // 0x41 keeps the count of one report block and changes only the version bits, from 2 to 1.
  version[0] = 0x41;
  Bytes padding = {0xA0, 201, 0, 1, 0, 0, 0, 9};  // padding count 9 in a 4-byte body
  // Length 3 matches the 16 bytes, so the length check passes; the body ends after the base
  // sequence and a status count of 1.
  Bytes short_twcc = {0x8F, 205, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 1};
  // One word longer than the case above: one status is announced, but the body ends where the
  // first chunk would begin.
  Bytes zero_run = {0x8F, 205, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 1, 0, 0, 0, 0};
  struct Case {
    std::string name;
    Bytes bytes;
    WebrtcFault fault;
  };
  // Each row expects its own fault, so a packet refused for some other reason fails the test. The
  // lone 0x80 after a whole packet counts as a header cut short.
  const std::vector<Case> cases = {
      {"empty", {}, WebrtcFault::RtcpTooShort},
      {"header cut", Bytes(sr.begin(), sr.begin() + 3), WebrtcFault::RtcpTooShort},
      {"trailing bytes after a packet",
       [&] {
         Bytes b = sr;
         b.push_back(0x80);
         return b;
       }(),
       WebrtcFault::RtcpTooShort},
      {"truncated report block", truncated_block, WebrtcFault::RtcpBlockTruncated},
      {"length beyond the compound", beyond, WebrtcFault::RtcpLengthPastEnd},
      {"version 1", version, WebrtcFault::RtcpVersion},
      {"padding beyond the packet", padding, WebrtcFault::RtcpPaddingInvalid},
      {"feedback cut before its chunks", short_twcc, WebrtcFault::RtcpBlockTruncated},
      {"feedback with a run of no packets", zero_run, WebrtcFault::RtcpBlockTruncated},
  };
  for (const auto& [name, bytes, fault] : cases) {
    SCOPED_TRACE(name);
    const auto parsed = parse_rtcp(bytes);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(is_webrtc_fault(parsed.error(), fault)) << parsed.error().to_string();
  }
}

TEST(RtcpPacket, ZeroLengthHeadersEndTheWalk) {
  // Length 0 means the 4-byte header alone: each moves the walk on by one word.
  const Bytes headers = {0x80, 210, 0, 0, 0x80, 211, 0, 0, 0x80, 212, 0, 0};
  const auto parsed = parse_rtcp(headers);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  // A compound of unread types alone is a success with no packets, unlike the empty buffer, which
  // is refused as too short.
  EXPECT_TRUE(parsed->empty());
}

// Twenty packets, two of them lost, with arrival steps that are not multiples of 250 µs.
TEST(TransportWideFeedback, ArrivalsDecodeWithinTheResolution) {
  std::vector<std::optional<std::int64_t>> arrivals;
  std::int64_t now = 5'123'456;
  for (int i = 0; i < 20; ++i) {
    // At i == 9 the step is 20'000 + 0 - 30'000 = -10'000, so that packet arrives 10 ms before the
    // one sent ahead of it.
    now += 20'000 + (i % 3) * 1'337 - (i == 9 ? 30'000 : 0);  // one arrives out of order
    // The clock moves on for a lost packet too, so the next delta spans two steps.
    arrivals.push_back(i == 4 || i == 13 ? std::nullopt : std::optional(now));
  }
  // From 65530 the sequence numbers wrap within the run: the packet at i == 6 has number 0.
  const auto feedback = make_transport_feedback(1, 2, 0, 65530, arrivals);
  Bytes bytes;
  ASSERT_TRUE(write_rtcp(feedback, bytes));
  const auto parsed = parse_rtcp(bytes);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  const auto decoded =
      transport_feedback_arrivals(std::get<TransportWideFeedback>(parsed->front()));
  ASSERT_EQ(decoded.size(), 20u);
  // The first arrival is 5'143'456; rounded down to a multiple of 64'000 it gives 5'120'000.
  const std::int64_t reference_us = (5'123'456 + 20'000) / 64'000 * 64'000;
  for (std::size_t i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(decoded[i].sequence, static_cast<std::uint16_t>(65530 + i));
    ASSERT_EQ(decoded[i].arrival_us.has_value(), arrivals[i].has_value());
    if (!arrivals[i]) continue;
    // The decoded time is on the feedback's base: the first arrival's 64 ms step.
    const std::int64_t expected = *arrivals[i] - reference_us;
    // The reference cancels out, so this compares absolute times: 5'143'456 may decode to
    // 5'143'206 through 5'143'706. The bound is the same for the last packet as for the first, so
    // rounding errors must not add up from delta to delta.
    EXPECT_LE(std::abs(*decoded[i].arrival_us - reference_us - expected), 250);
  }
}

TEST(TransportWideFeedback, LongRunsAndLargeDeltasPickTheirChunks) {
  std::vector<std::optional<std::int64_t>> arrivals(30, std::nullopt);
  arrivals[0] = 0;
  // 3'000'000 µs are 12'000 units of 250 µs, beyond one byte but within a signed 16-bit delta.
  arrivals[29] = 3'000'000;  // three seconds later: a large delta
  const auto feedback = make_transport_feedback(1, 2, 0, 0, arrivals);
  EXPECT_EQ(feedback.statuses().size(), 30u);
  EXPECT_EQ(feedback.statuses()[29], PacketStatus::LargeDelta);
  // A chunk with its top bit clear is a run-length chunk, which the 28 losses in a row should
  // produce.
  EXPECT_TRUE(std::ranges::any_of(feedback.chunks, [](std::uint16_t c) { return c < 0x8000; }));
  Bytes bytes;
  ASSERT_TRUE(write_rtcp(feedback, bytes));
  const auto parsed = parse_rtcp(bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::get<TransportWideFeedback>(parsed->front()), feedback);
  EXPECT_EQ(transport_feedback_arrivals(feedback).back().arrival_us, 3'000'000);
}

}  // namespace
}  // namespace zb::webrtc
