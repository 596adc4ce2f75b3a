#pragma once

// RTCP (RFC 3550, RFC 4585) in compound packets: sender and receiver reports, source
// descriptions, BYE and APP, the transport-layer feedback of generic NACK and transport-wide
// congestion control, and the payload-specific PLI and REMB. Types and feedback formats this
// side does not read are skipped by their length; every length is checked against the
// compound before it is read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zb/base/error.hpp"

namespace zb::webrtc {

inline constexpr std::uint8_t kRtcpSenderReport = 200;
inline constexpr std::uint8_t kRtcpReceiverReport = 201;
inline constexpr std::uint8_t kRtcpSourceDescription = 202;
inline constexpr std::uint8_t kRtcpGoodbye = 203;
inline constexpr std::uint8_t kRtcpApplication = 204;
inline constexpr std::uint8_t kRtcpTransportFeedback = 205;  // RTPFB
inline constexpr std::uint8_t kRtcpPayloadFeedback = 206;    // PSFB
inline constexpr std::uint8_t kSdesCname = 1;

struct ReportBlock {
  std::uint32_t ssrc = 0;
  std::uint8_t fraction_lost = 0;      // of 256
  std::int32_t cumulative_lost = 0;    // 24-bit signed
  std::uint32_t highest_sequence = 0;  // extended
  std::uint32_t jitter = 0;
  std::uint32_t last_sender_report = 0;              // the middle 32 bits of its NTP time
  std::uint32_t delay_since_last_sender_report = 0;  // in 1/65536 s
  friend bool operator==(const ReportBlock&, const ReportBlock&) = default;
};

struct SenderReport {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp_time = 0;
  std::uint32_t rtp_time = 0;
  std::uint32_t packet_count = 0;
  std::uint32_t octet_count = 0;
  std::vector<ReportBlock> reports;             // at most 31
  std::vector<std::uint8_t> profile_extension;  // whole words
  friend bool operator==(const SenderReport&, const SenderReport&) = default;
};

struct ReceiverReport {
  std::uint32_t ssrc = 0;
  std::vector<ReportBlock> reports;             // at most 31
  std::vector<std::uint8_t> profile_extension;  // whole words
  friend bool operator==(const ReceiverReport&, const ReceiverReport&) = default;
};

struct SdesItem {
  std::uint8_t type = 0;  // 1..255; 1 is the CNAME
  std::string text;       // at most 255 bytes
  friend bool operator==(const SdesItem&, const SdesItem&) = default;
};
struct SdesChunk {
  std::uint32_t source = 0;
  std::vector<SdesItem> items;
  friend bool operator==(const SdesChunk&, const SdesChunk&) = default;
};
struct SourceDescription {
  std::vector<SdesChunk> chunks;  // at most 31
  friend bool operator==(const SourceDescription&, const SourceDescription&) = default;
};

struct Goodbye {
  std::vector<std::uint32_t> sources;  // at most 31
  std::string reason;                  // at most 255 bytes
  friend bool operator==(const Goodbye&, const Goodbye&) = default;
};

struct ApplicationDefined {
  std::uint8_t subtype = 0;  // 0..31
  std::uint32_t ssrc = 0;
  std::array<std::uint8_t, 4> name{};
  std::vector<std::uint8_t> data;  // whole words
  friend bool operator==(const ApplicationDefined&, const ApplicationDefined&) = default;
};

// Generic NACK (RFC 4585): each pair names a lost packet and, in its bitmask, up to 16 more.
struct NackPair {
  std::uint16_t packet_id = 0;
  std::uint16_t lost_bitmask = 0;
  friend bool operator==(const NackPair&, const NackPair&) = default;
};
struct GenericNack {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::vector<NackPair> pairs;
  // Every sequence number the pairs name, in order.
  std::vector<std::uint16_t> lost_sequences() const;
  friend bool operator==(const GenericNack&, const GenericNack&) = default;
};

// Transport-wide congestion-control feedback: the status of every packet from the base
// sequence number, in packet chunks, and the arrival delta of each received one in 250 µs.
enum class PacketStatus : std::uint8_t { NotReceived = 0, SmallDelta = 1, LargeDelta = 2 };
struct TransportWideFeedback {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::uint16_t base_sequence = 0;
  std::uint16_t status_count = 0;
  std::int32_t reference_time = 0;  // 24-bit signed, in 64 ms
  std::uint8_t feedback_count = 0;
  std::vector<std::uint16_t> chunks;
  std::vector<std::int16_t> deltas;  // one for every received packet, in 250 µs

  // The statuses the chunks give for the `status_count` packets.
  std::vector<PacketStatus> statuses() const;
  friend bool operator==(const TransportWideFeedback&, const TransportWideFeedback&) = default;
};

// What a feedback says of one packet: its sequence number and, when it arrived, its arrival
// time in µs on the feedback's own time base (the reference time in 64 ms steps).
struct PacketArrival {
  std::uint16_t sequence = 0;
  std::optional<std::int64_t> arrival_us;
  friend bool operator==(const PacketArrival&, const PacketArrival&) = default;
};
std::vector<PacketArrival> transport_feedback_arrivals(const TransportWideFeedback& feedback);

// The feedback for `arrivals_us[i]` of packet `base_sequence + i` (none for a lost one), at
// least one of them received. Arrival times are µs on the receiver's clock; a gap between two
// received packets beyond the 16-bit delta (±8.19 s) is written as the largest delta.
TransportWideFeedback make_transport_feedback(
    std::uint32_t sender_ssrc, std::uint32_t media_ssrc, std::uint8_t feedback_count,
    std::uint16_t base_sequence, std::span<const std::optional<std::int64_t>> arrivals_us);

struct PictureLossIndication {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  friend bool operator==(const PictureLossIndication&, const PictureLossIndication&) = default;
};

// Receiver-estimated maximum bitrate: mantissa × 2^exponent bits per second.
struct Remb {
  std::uint32_t sender_ssrc = 0;
  std::uint8_t exponent = 0;         // 6 bits
  std::uint32_t mantissa = 0;        // 18 bits
  std::vector<std::uint32_t> ssrcs;  // at most 255
  std::uint64_t bitrate() const { return std::uint64_t{mantissa} << exponent; }
  friend bool operator==(const Remb&, const Remb&) = default;
};

using RtcpPacket =
    std::variant<SenderReport, ReceiverReport, SourceDescription, Goodbye, ApplicationDefined,
                 GenericNack, TransportWideFeedback, PictureLossIndication, Remb>;

// Every packet of the compound that this side reads, in order; others are skipped. Refuses a
// compound that is empty, a header of a version other than 2, a length past the compound, a
// padding count that does not fit, and a known packet too short for its contents.
Result<std::vector<RtcpPacket>> parse_rtcp(std::span<const std::uint8_t> bytes);

// Appends one packet; refuses counts and sizes that the format cannot carry.
Status write_rtcp(const RtcpPacket& packet, std::vector<std::uint8_t>& out);
// The compound of `packets` in their order.
Result<std::vector<std::uint8_t>> write_rtcp_compound(std::span<const RtcpPacket> packets);

// The SSRCs a packet is about, for routing it to the sender of a stream: the media SSRC of a
// feedback, the report blocks' SSRCs of a report, the sources of a BYE.
std::vector<std::uint32_t> rtcp_destination_ssrcs(const RtcpPacket& packet);

}  // namespace zb::webrtc
