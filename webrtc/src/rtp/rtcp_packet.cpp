/*
 * Converts RTCP compounds between bytes and typed packets. `parse_rtcp` cuts the input by the
 * length fields, strips padding and passes each body to the reader for its type and format; kinds
 * it does not know are skipped, but one malformed packet fails the whole compound. In the other
 * direction `write_rtcp` visits a `Writer`, whose overloads check ranges, put a header with
 * `begin`, then the body, and let `finish` pad it and set the length. Further functions expand
 * NACK bitmasks, convert transport-wide feedback to and from arrival times, and list the SSRCs a
 * packet concerns.
 */
#include "rtp/rtcp_packet.hpp"

#include <algorithm>
#include <limits>

#include "rtp/byte_io.hpp"
#include "webrtc_error.hpp"

namespace zb::webrtc {
namespace {

using namespace wire;

constexpr std::size_t kHeader = 4;
constexpr std::size_t kReportBlock = 24;
constexpr std::uint8_t kFormatNack = 1;
constexpr std::uint8_t kFormatTransportWide = 15;
constexpr std::uint8_t kFormatPli = 1;
constexpr std::uint8_t kFormatApplication = 15;
constexpr std::array<std::uint8_t, 4> kRembName = {'R', 'E', 'M', 'B'};
// A delta of 4 stands for 1 ms. One unsigned byte therefore reaches 63,750 µs, and a signed 16-bit
// delta about 8.19 s either way.
constexpr std::int64_t kDeltaUnitUs = 250;
constexpr std::int64_t kReferenceUnitUs = 64'000;

std::unexpected<Error> truncated() {
  return std::unexpected(media_error(WebrtcFault::RtcpBlockTruncated));
}
std::unexpected<Error> not_writable() {
  return std::unexpected(media_error(WebrtcFault::RtcpNotWritable));
}

// One packet of the compound: its count or format field, its type and its body after the
// 4-byte header, padding removed.
struct Block {
  std::uint8_t count = 0;
  std::uint8_t type = 0;
  std::span<const std::uint8_t> body;
};

// Does no bounds check of its own: the caller must have made sure that 24 bytes lie at `at`.
ReportBlock read_report_block(std::span<const std::uint8_t> bytes, std::size_t at) {
  ReportBlock block;
  block.ssrc = read_u32(bytes, at);
  block.fraction_lost = bytes[at + 4];
  const std::uint32_t lost = read_u24(bytes, at + 5);
  // Extends the sign of a 24-bit number: 0xFFFFFF becomes -1 and 0x800000 becomes -8,388,608.
  block.cumulative_lost = (lost & 0x800000) != 0 ? static_cast<std::int32_t>(lost) - 0x1000000
                                                 : static_cast<std::int32_t>(lost);
  block.highest_sequence = read_u32(bytes, at + 8);
  block.jitter = read_u32(bytes, at + 12);
  block.last_sender_report = read_u32(bytes, at + 16);
  block.delay_since_last_sender_report = read_u32(bytes, at + 20);
  return block;
}

// Report blocks from `at`, then the rest of the body as the profile extension.
Result<std::vector<ReportBlock>> read_report_blocks(const Block& block, std::size_t at,
                                                    std::vector<std::uint8_t>& extension) {
  // One check covers all the blocks: two of them after a sender report's fixed part need 24 + 2 *
  // 24 = 72 bytes.
  if (at + kReportBlock * block.count > block.body.size()) return truncated();
  std::vector<ReportBlock> reports;
  for (std::size_t i = 0; i < block.count; ++i, at += kReportBlock) {
    reports.push_back(read_report_block(block.body, at));
  }
  // The loop has left `at` just past the last block, so a body that ends there gives an empty
  // extension.
  extension.assign(block.body.begin() + static_cast<std::ptrdiff_t>(at), block.body.end());
  return reports;
}

Result<RtcpPacket> read_sender_report(const Block& block) {
  // The fixed part is 4 bytes of SSRC, 8 of NTP time, 4 of RTP time and two 4-byte counters; the
  // report blocks start right after it.
  if (block.body.size() < 24) return truncated();
  SenderReport report;
  report.ssrc = read_u32(block.body, 0);
  report.ntp_time = read_u64(block.body, 4);
  report.rtp_time = read_u32(block.body, 12);
  report.packet_count = read_u32(block.body, 16);
  report.octet_count = read_u32(block.body, 20);
  auto reports = read_report_blocks(block, 24, report.profile_extension);
  if (!reports) return std::unexpected(reports.error());
  report.reports = std::move(*reports);
  return report;
}

Result<RtcpPacket> read_receiver_report(const Block& block) {
  if (block.body.size() < 4) return truncated();
  ReceiverReport report;
  report.ssrc = read_u32(block.body, 0);
  auto reports = read_report_blocks(block, 4, report.profile_extension);
  if (!reports) return std::unexpected(reports.error());
  report.reports = std::move(*reports);
  return report;
}

Result<RtcpPacket> read_source_description(const Block& block) {
  SourceDescription description;
  const auto body = block.body;
  std::size_t at = 0;
  for (std::size_t i = 0; i < block.count; ++i) {
    if (at + 4 > body.size()) return truncated();
    SdesChunk chunk;
    chunk.source = read_u32(body, at);
    at += 4;
    // Items until the null item, which the chunk pads to a word boundary.
    for (;;) {
      if (at >= body.size()) return truncated();
      const std::uint8_t type = body[at];
      if (type == 0) {
        // Skips the null and its padding, one to four bytes in all: offset 9 moves to 12, and 12
        // moves to 16. Rounding from the start of the body is enough, since each chunk starts on a
        // word.
        at = (at + 4) & ~std::size_t{3};
        break;
      }
      // The first test guards the second, which reads the length byte at `at + 1`.
      if (at + 2 > body.size() || at + 2 + body[at + 1] > body.size()) return truncated();
      const std::size_t length = body[at + 1];
      chunk.items.push_back(
          {type, std::string(reinterpret_cast<const char*>(body.data()) + at + 2, length)});
      at += 2 + length;
    }
    // Rounding up can step past the end when the chunk's zero padding is cut short.
    if (at > body.size()) return truncated();
    description.chunks.push_back(std::move(chunk));
  }
  return description;
}

Result<RtcpPacket> read_goodbye(const Block& block) {
  const auto body = block.body;
  if (4 * std::size_t{block.count} > body.size()) return truncated();
  Goodbye goodbye;
  for (std::size_t i = 0; i < block.count; ++i) goodbye.sources.push_back(read_u32(body, 4 * i));
  const std::size_t at = 4 * std::size_t{block.count};
  // The reason is optional: if bytes remain after the sources, the first is its length. Whatever
  // follows the text is left unread, as it may be padding to the word.
  if (at < body.size()) {
    const std::size_t length = body[at];
    if (at + 1 + length > body.size()) return truncated();
    goodbye.reason.assign(reinterpret_cast<const char*>(body.data()) + at + 1, length);
  }
  return goodbye;
}

Result<RtcpPacket> read_application(const Block& block) {
  if (block.body.size() < 8) return truncated();
  ApplicationDefined application;
  // This packet type uses the header's count field for its subtype, not for a number of entries.
  application.subtype = block.count;
  application.ssrc = read_u32(block.body, 0);
  std::copy_n(block.body.begin() + 4, 4, application.name.begin());
  application.data.assign(block.body.begin() + 8, block.body.end());
  return application;
}

Result<RtcpPacket> read_nack(const Block& block) {
  if (block.body.size() < 8) return truncated();
  GenericNack nack;
  nack.sender_ssrc = read_u32(block.body, 0);
  nack.media_ssrc = read_u32(block.body, 4);
  // Takes whole 4-byte pairs only. A body without pairs gives an empty list and not an error.
  for (std::size_t at = 8; at + 4 <= block.body.size(); at += 4) {
    nack.pairs.push_back({read_u16(block.body, at), read_u16(block.body, at + 2)});
  }
  return nack;
}

// With the top bit clear, the low 13 bits are a run length: 0x2014 is a run of 20 packets with
// status 1. With it set, the next bit chooses between 7 two-bit and 14 one-bit symbols.
std::size_t chunk_symbols(std::uint16_t chunk) {
  if ((chunk & 0x8000) == 0) return chunk & 0x1FFF;
  return (chunk & 0x4000) != 0 ? 7 : 14;
}

// The statuses of `chunks`, cut at `count`.
std::vector<PacketStatus> decode_chunks(std::span<const std::uint16_t> chunks, std::size_t count) {
  // The last chunk may hold more symbols than there are packets: for 10 packets, a vector of 14
  // loses its last four. Chunks that cover too few give a result shorter than `count`.
  std::vector<PacketStatus> statuses;
  statuses.reserve(count);
  for (const std::uint16_t chunk : chunks) {
    if ((chunk & 0x8000) == 0) {
      const auto status = static_cast<PacketStatus>((chunk >> 13) & 0x3);
      for (std::size_t i = chunk & 0x1FFF; i > 0 && statuses.size() < count; --i) {
        statuses.push_back(status);
      }
    } else if ((chunk & 0x4000) == 0) {
      // The first packet sits in the highest symbol bit, so the vector is read downwards from bit
      // 13.
      for (int bit = 13; bit >= 0 && statuses.size() < count; --bit) {
        statuses.push_back(static_cast<PacketStatus>((chunk >> bit) & 0x1));
      }
    } else {
      for (int shift = 12; shift >= 0 && statuses.size() < count; shift -= 2) {
        statuses.push_back(static_cast<PacketStatus>((chunk >> shift) & 0x3));
      }
    }
  }
  return statuses;
}

Result<RtcpPacket> read_transport_feedback(const Block& block) {
  const auto body = block.body;
  // The fixed part takes 16 bytes: two SSRCs, base sequence, status count, a 24-bit reference time
  // and the feedback count.
  if (body.size() < 16) return truncated();
  TransportWideFeedback feedback;
  feedback.sender_ssrc = read_u32(body, 0);
  feedback.media_ssrc = read_u32(body, 4);
  feedback.base_sequence = read_u16(body, 8);
  feedback.status_count = read_u16(body, 10);
  const std::uint32_t reference = read_u24(body, 12);
  feedback.reference_time = (reference & 0x800000) != 0
                                ? static_cast<std::int32_t>(reference) - 0x1000000
                                : static_cast<std::int32_t>(reference);
  feedback.feedback_count = body[15];
  std::size_t at = 16;
  std::size_t covered = 0;
  // The packet carries no number of chunks, so they are read until they cover the status count.
  // `covered` may pass it: 20 packets in two 14-symbol vectors give 28, and `statuses` cuts the
  // surplus.
  while (covered < feedback.status_count) {
    if (at + 2 > body.size()) return truncated();
    const std::uint16_t chunk = read_u16(body, at);
    at += 2;
    // A run of no packets would never cover the count: refused, so the loop always advances.
    if (chunk_symbols(chunk) == 0) return truncated();
    feedback.chunks.push_back(chunk);
    covered += chunk_symbols(chunk);
  }
  // Deltas follow the chunks in packet order: one unsigned byte for a small one, two signed bytes
  // for a large one, none for a packet not received. Bytes after the last delta are not read,
  // since the writer may pad there.
  for (const PacketStatus status : feedback.statuses()) {
    if (status == PacketStatus::SmallDelta) {
      if (at + 1 > body.size()) return truncated();
      feedback.deltas.push_back(body[at]);
      at += 1;
    } else if (status == PacketStatus::LargeDelta) {
      if (at + 2 > body.size()) return truncated();
      feedback.deltas.push_back(static_cast<std::int16_t>(read_u16(body, at)));
      at += 2;
    } else if (status != PacketStatus::NotReceived) {
      return truncated();  // the reserved status
    }
  }
  return feedback;
}

Result<RtcpPacket> read_remb(const Block& block) {
  const auto body = block.body;
  if (body.size() < 16) return truncated();
  Remb remb;
  remb.sender_ssrc = read_u32(body, 0);
  const std::size_t count = body[12];
  // The number of SSRCs comes from the peer, so it is checked against the body before the loop
  // reads them.
  if (16 + 4 * count > body.size()) return truncated();
  // Byte 13 is shared: its upper six bits are the exponent and its lower two the top of the 18-bit
  // mantissa. 0x0A followed by two zero bytes gives exponent 2 and mantissa 0x20000.
  remb.exponent = body[13] >> 2;
  remb.mantissa = (std::uint32_t{body[13] & 0x3u} << 16) | read_u16(body, 14);
  for (std::size_t i = 0; i < count; ++i) remb.ssrcs.push_back(read_u32(body, 16 + 4 * i));
  return remb;
}

// The packet of a block, or none for a type or format this side does not read.
Result<std::optional<RtcpPacket>> read_block(const Block& block) {
  // Keeps three outcomes apart: an error, a packet, and an empty optional for a skipped kind.
  // `parse_rtcp` fails on the first and passes over the last.
  const auto some = [](Result<RtcpPacket> packet) -> Result<std::optional<RtcpPacket>> {
    if (!packet) return std::unexpected(packet.error());
    return std::optional<RtcpPacket>(std::move(*packet));
  };
  switch (block.type) {
    case kRtcpSenderReport:
      return some(read_sender_report(block));
    case kRtcpReceiverReport:
      return some(read_receiver_report(block));
    case kRtcpSourceDescription:
      return some(read_source_description(block));
    case kRtcpGoodbye:
      return some(read_goodbye(block));
    case kRtcpApplication:
      return some(read_application(block));
    case kRtcpTransportFeedback:
      if (block.count == kFormatNack) return some(read_nack(block));
      if (block.count == kFormatTransportWide) return some(read_transport_feedback(block));
      return std::optional<RtcpPacket>();
    case kRtcpPayloadFeedback:
      if (block.count == kFormatPli) {
        if (block.body.size() < 8) return truncated();
        return some(PictureLossIndication{read_u32(block.body, 0), read_u32(block.body, 4)});
      }
      // The size test must come before the name at offset 8 is compared. This format with another
      // name is skipped, not refused.
      if (block.count == kFormatApplication && block.body.size() >= 12 &&
          std::equal(kRembName.begin(), kRembName.end(), block.body.begin() + 8)) {
        return some(read_remb(block));
      }
      return std::optional<RtcpPacket>();
    default:
      return std::optional<RtcpPacket>();
  }
}

// Writing: the header goes first with a zero length, set once the body is written.
std::size_t begin(std::vector<std::uint8_t>& out, std::size_t count, std::uint8_t type) {
  const std::size_t start = out.size();
  // 0x80 is version 2 with the padding bit clear. The count must stay below 32, because bit 0x20
  // is the padding flag; the callers check this or pass a fixed format.
  put_u8(out, 0x80 | count);
  put_u8(out, type);
  put_u16(out, 0);
  return start;
}
Status finish(std::vector<std::uint8_t>& out, std::size_t start) {
  // Zero padding to the word: the lengths of SDES items and the BYE reason end a packet so.
  while ((out.size() - start) % 4 != 0) put_u8(out, 0);
  // The field holds the words after the header: a packet of 28 bytes stores 6, and the parser adds
  // the one back. A body too long for the 16-bit field is refused.
  const std::size_t words = (out.size() - start) / 4 - 1;
  if (words > 0xFFFF) return not_writable();
  set_u16(out, start + 2, static_cast<std::uint32_t>(words));
  return Status{};
}

void put_report_block(std::vector<std::uint8_t>& out, const ReportBlock& block) {
  put_u32(out, block.ssrc);
  put_u8(out, block.fraction_lost);
  // Masking leaves the 24-bit two's complement form, so -1 is written as 0xFFFFFF and
  // `read_report_block` restores it.
  put_u24(out, static_cast<std::uint32_t>(block.cumulative_lost) & 0xFFFFFF);
  put_u32(out, block.highest_sequence);
  put_u32(out, block.jitter);
  put_u32(out, block.last_sender_report);
  put_u32(out, block.delay_since_last_sender_report);
}

bool fits_reports(const std::vector<ReportBlock>& reports,
                  const std::vector<std::uint8_t>& extension) {
  const auto fits_lost = [](const ReportBlock& block) {
    return block.cumulative_lost >= -0x800000 && block.cumulative_lost <= 0x7FFFFF;
  };
  // The count field has five bits, hence 31 blocks. The extension must be whole words, because
  // zeros added by `finish` would be read back as part of it.
  return reports.size() <= 31 && extension.size() % 4 == 0 &&
         std::ranges::all_of(reports, fits_lost);
}

// Has one overload for each kind of packet. An overload can fail after it has put bytes in `out`;
// `write_rtcp` removes them, so go through that function.
struct Writer {
  std::vector<std::uint8_t>& out;

  Status operator()(const SenderReport& report) const {
    if (!fits_reports(report.reports, report.profile_extension)) return not_writable();
    const std::size_t start = begin(out, report.reports.size(), kRtcpSenderReport);
    put_u32(out, report.ssrc);
    put_u64(out, report.ntp_time);
    put_u32(out, report.rtp_time);
    put_u32(out, report.packet_count);
    put_u32(out, report.octet_count);
    for (const auto& block : report.reports) put_report_block(out, block);
    out.insert(out.end(), report.profile_extension.begin(), report.profile_extension.end());
    return finish(out, start);
  }
  Status operator()(const ReceiverReport& report) const {
    if (!fits_reports(report.reports, report.profile_extension)) return not_writable();
    const std::size_t start = begin(out, report.reports.size(), kRtcpReceiverReport);
    put_u32(out, report.ssrc);
    for (const auto& block : report.reports) put_report_block(out, block);
    out.insert(out.end(), report.profile_extension.begin(), report.profile_extension.end());
    return finish(out, start);
  }
  Status operator()(const SourceDescription& description) const {
    if (description.chunks.size() > 31) return not_writable();
    const std::size_t start = begin(out, description.chunks.size(), kRtcpSourceDescription);
    for (const auto& chunk : description.chunks) {
      const std::size_t chunk_start = out.size();
      put_u32(out, chunk.source);
      for (const auto& item : chunk.items) {
        // A type of 0 would end the chunk for the reader, and the text length has a single byte.
        if (item.type == 0 || item.text.size() > 255) return not_writable();
        put_u8(out, item.type);
        put_u8(out, item.text.size());
        out.insert(out.end(), item.text.begin(), item.text.end());
      }
      // The null item, then zeros to the word.
      do {
        // At least one zero is always put, so items that already end on a word are followed by
        // four.
        put_u8(out, 0);
      } while ((out.size() - chunk_start) % 4 != 0);
    }
    return finish(out, start);
  }
  Status operator()(const Goodbye& goodbye) const {
    if (goodbye.sources.size() > 31 || goodbye.reason.size() > 255) return not_writable();
    const std::size_t start = begin(out, goodbye.sources.size(), kRtcpGoodbye);
    for (const std::uint32_t source : goodbye.sources) put_u32(out, source);
    // Without a reason not even a length byte is written; the body ends after the sources, and the
    // reader leaves the reason empty.
    if (!goodbye.reason.empty()) {
      put_u8(out, goodbye.reason.size());
      out.insert(out.end(), goodbye.reason.begin(), goodbye.reason.end());
    }
    return finish(out, start);
  }
  Status operator()(const ApplicationDefined& application) const {
    // Data must be whole words: the reader takes the rest of the body as data and would include
    // any padding.
    if (application.subtype > 31 || application.data.size() % 4 != 0) return not_writable();
    const std::size_t start = begin(out, application.subtype, kRtcpApplication);
    put_u32(out, application.ssrc);
    out.insert(out.end(), application.name.begin(), application.name.end());
    out.insert(out.end(), application.data.begin(), application.data.end());
    return finish(out, start);
  }
  Status operator()(const GenericNack& nack) const {
    const std::size_t start = begin(out, kFormatNack, kRtcpTransportFeedback);
    put_u32(out, nack.sender_ssrc);
    put_u32(out, nack.media_ssrc);
    // The number of pairs is limited only by the length check in `finish`.
    for (const auto& pair : nack.pairs) {
      put_u16(out, pair.packet_id);
      put_u16(out, pair.lost_bitmask);
    }
    return finish(out, start);
  }
  Status operator()(const TransportWideFeedback& feedback) const {
    if (feedback.reference_time < -0x800000 || feedback.reference_time > 0x7FFFFF) {
      return not_writable();
    }
    const auto statuses = feedback.statuses();
    // `statuses` cuts a surplus, so a difference here means that the chunks cover fewer packets
    // than the count claims.
    if (statuses.size() != feedback.status_count) return not_writable();
    const std::size_t start = begin(out, kFormatTransportWide, kRtcpTransportFeedback);
    put_u32(out, feedback.sender_ssrc);
    put_u32(out, feedback.media_ssrc);
    put_u16(out, feedback.base_sequence);
    put_u16(out, feedback.status_count);
    put_u24(out, static_cast<std::uint32_t>(feedback.reference_time) & 0xFFFFFF);
    put_u8(out, feedback.feedback_count);
    for (const std::uint16_t chunk : feedback.chunks) put_u16(out, chunk);
    std::size_t next = 0;
    // Deltas must match the received statuses one for one. Too few are caught inside the loop and
    // leftovers after it, since either would make a reader misplace arrival times.
    for (const PacketStatus status : statuses) {
      if (status == PacketStatus::NotReceived) continue;
      if (next >= feedback.deltas.size()) return not_writable();
      const std::int16_t delta = feedback.deltas[next++];
      if (status == PacketStatus::SmallDelta) {
        if (delta < 0 || delta > 255) return not_writable();
        put_u8(out, static_cast<std::uint32_t>(delta));
      } else if (status == PacketStatus::LargeDelta) {
        put_u16(out, static_cast<std::uint16_t>(delta));
      } else {
        return not_writable();
      }
    }
    if (next != feedback.deltas.size()) return not_writable();
    return finish(out, start);
  }
  Status operator()(const PictureLossIndication& pli) const {
    const std::size_t start = begin(out, kFormatPli, kRtcpPayloadFeedback);
    put_u32(out, pli.sender_ssrc);
    put_u32(out, pli.media_ssrc);
    return finish(out, start);
  }
  Status operator()(const Remb& remb) const {
    // These are the limits of the wire fields: 6 bits of exponent, 18 of mantissa and one byte for
    // the number of SSRCs.
    if (remb.exponent > 63 || remb.mantissa > 0x3FFFF || remb.ssrcs.size() > 255) {
      return not_writable();
    }
    const std::size_t start = begin(out, kFormatApplication, kRtcpPayloadFeedback);
    put_u32(out, remb.sender_ssrc);
    // The second SSRC field is written as 0, and `read_remb` does not read it.
    put_u32(out, 0);
    out.insert(out.end(), kRembName.begin(), kRembName.end());
    put_u8(out, remb.ssrcs.size());
    // Exponent 2 and mantissa 0x20000 give (2 << 2) | 2 = 0x0A, the reverse of `read_remb`.
    put_u8(out, (std::uint32_t{remb.exponent} << 2) | (remb.mantissa >> 16));
    put_u16(out, remb.mantissa);
    for (const std::uint32_t ssrc : remb.ssrcs) put_u32(out, ssrc);
    return finish(out, start);
  }
};

}  // namespace

// Bit n of the mask stands for the packet n + 1 after `packet_id`: id 100 with mask 0x0005 gives
// 100, 101 and 103. The cast wraps, so 65,535 with bit 0 set also gives 0. Numbers named by
// several pairs are repeated.
std::vector<std::uint16_t> GenericNack::lost_sequences() const {
  std::vector<std::uint16_t> lost;
  for (const auto& pair : pairs) {
    lost.push_back(pair.packet_id);
    for (int bit = 0; bit < 16; ++bit) {
      if ((pair.lost_bitmask >> bit) & 1) {
        lost.push_back(static_cast<std::uint16_t>(pair.packet_id + bit + 1));
      }
    }
  }
  return lost;
}

std::vector<PacketStatus> TransportWideFeedback::statuses() const {
  return decode_chunks(chunks, status_count);
}

std::vector<PacketArrival> transport_feedback_arrivals(const TransportWideFeedback& feedback) {
  std::vector<PacketArrival> arrivals;
  // The deltas add up from the reference time: reference 2 is 128,000 µs, and deltas 4 and 8 then
  // give arrivals at 129,000 and 131,000 µs.
  std::int64_t time_us = std::int64_t{feedback.reference_time} * kReferenceUnitUs;
  std::size_t next = 0;
  std::uint16_t sequence = feedback.base_sequence;
  for (const PacketStatus status : feedback.statuses()) {
    PacketArrival arrival{sequence++, std::nullopt};
    // If the deltas run out, the remaining packets have no arrival time even when their status
    // says received.
    if (status != PacketStatus::NotReceived && next < feedback.deltas.size()) {
      time_us += feedback.deltas[next++] * kDeltaUnitUs;
      arrival.arrival_us = time_us;
    }
    arrivals.push_back(arrival);
  }
  return arrivals;
}

// Entry i of `arrivals_us` belongs to sequence `base_sequence` + i, and an empty entry means not
// received. The first pass makes statuses and deltas, the second packs the statuses into chunks.
// Entries after the first 65,535 are left out, because the status count has 16 bits.
TransportWideFeedback make_transport_feedback(
    std::uint32_t sender_ssrc, std::uint32_t media_ssrc, std::uint8_t feedback_count,
    std::uint16_t base_sequence, std::span<const std::optional<std::int64_t>> arrivals_us) {
  TransportWideFeedback feedback;
  feedback.sender_ssrc = sender_ssrc;
  feedback.media_ssrc = media_ssrc;
  feedback.feedback_count = feedback_count;
  feedback.base_sequence = base_sequence;
  const std::size_t count = std::min<std::size_t>(arrivals_us.size(), 0xFFFF);
  feedback.status_count = static_cast<std::uint16_t>(count);

  std::vector<PacketStatus> statuses;
  std::optional<std::int64_t> previous_us;
  for (std::size_t i = 0; i < count; ++i) {
    if (!arrivals_us[i]) {
      statuses.push_back(PacketStatus::NotReceived);
      continue;
    }
    const std::int64_t arrival = *arrivals_us[i];
    if (!previous_us) {
      // The reference time is the first arrival in 64 ms steps, rounded down.
      std::int64_t reference = arrival / kReferenceUnitUs;
      // Division rounds towards zero, so a negative time needs one more step down: -1 µs gives 0
      // and then -1. Unless the clamp below applies, the first delta thus lies from 0 to 63,999 /
      // 250 = 255 and is small.
      if (arrival % kReferenceUnitUs < 0) --reference;
      reference = std::clamp<std::int64_t>(reference, -0x800000, 0x7FFFFF);
      feedback.reference_time = static_cast<std::int32_t>(reference);
      previous_us = reference * kReferenceUnitUs;
    }
    // Each delta from the time the last one stands for, so rounding never adds up.
    std::int64_t delta = (arrival - *previous_us) / kDeltaUnitUs;
    // A gap beyond the 16-bit range is cut. The previous time then advances only by the delta
    // kept, so later deltas carry the rest. In the same way, arrivals 300 and 600 µs after the
    // reference give deltas 1 and 1, standing for 250 and 500, each less than one unit off.
    delta = std::clamp<std::int64_t>(delta, std::numeric_limits<std::int16_t>::min(),
                                     std::numeric_limits<std::int16_t>::max());
    *previous_us += delta * kDeltaUnitUs;
    feedback.deltas.push_back(static_cast<std::int16_t>(delta));
    statuses.push_back(delta >= 0 && delta <= 255 ? PacketStatus::SmallDelta
                                                  : PacketStatus::LargeDelta);
  }

  // Runs of 14 or more of one status as run-length chunks; the rest as status vectors, of
  // 14 one-bit symbols when they hold no large delta, else of 7 two-bit symbols.
  std::size_t at = 0;
  while (at < statuses.size()) {
    // A run stops at 0x1FFF, the most its 13 bits can hold; a longer one continues in the next
    // chunk.
    std::size_t run = 1;
    while (at + run < statuses.size() && statuses[at + run] == statuses[at] && run < 0x1FFF) ++run;
    if (run >= 14) {
      // Status 1 repeated 20 times becomes (1 << 13) | 20 = 0x2014.
      feedback.chunks.push_back(
          static_cast<std::uint16_t>((static_cast<unsigned>(statuses[at]) << 13) | run));
      at += run;
      continue;
    }
    // Looks at up to 14 statuses, since the one-bit form has to hold them all. One large delta
    // among them forces the two-bit form, which takes just the first 7.
    const std::size_t wide = std::min<std::size_t>(14, statuses.size() - at);
    const bool one_bit = std::none_of(statuses.begin() + static_cast<std::ptrdiff_t>(at),
                                      statuses.begin() + static_cast<std::ptrdiff_t>(at + wide),
                                      [](PacketStatus s) { return s == PacketStatus::LargeDelta; });
    std::uint16_t chunk = one_bit ? 0x8000 : 0xC000;
    const std::size_t symbols = one_bit ? 14 : 7;
    // Slots past the last status are filled with 0, and the status count makes readers drop them.
    // Statuses 1, 0, 1 at the end give 0x8000 | 0x2000 | 0x0800 = 0xA800.
    for (std::size_t i = 0; i < symbols; ++i) {
      const unsigned status =
          at + i < statuses.size() ? static_cast<unsigned>(statuses[at + i]) : 0;
      chunk |= static_cast<std::uint16_t>(one_bit ? status << (13 - i) : status << (12 - 2 * i));
    }
    feedback.chunks.push_back(chunk);
    at += std::min(symbols, statuses.size() - at);
  }
  return feedback;
}

Result<std::vector<RtcpPacket>> parse_rtcp(std::span<const std::uint8_t> bytes) {
  // Empty input is refused here; the loop alone would return an empty list as a success.
  if (bytes.size() < kHeader) return std::unexpected(media_error(WebrtcFault::RtcpTooShort));
  std::vector<RtcpPacket> packets;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < kHeader) return std::unexpected(media_error(WebrtcFault::RtcpTooShort));
    if ((bytes[at] >> 6) != 2) return std::unexpected(media_error(WebrtcFault::RtcpVersion));
    // The length counts the words after the header, so every packet moves on by at least one.
    const std::size_t length = (std::size_t{read_u16(bytes, at + 2)} + 1) * 4;
    if (length > bytes.size() - at) {
      return std::unexpected(media_error(WebrtcFault::RtcpLengthPastEnd));
    }
    auto body = bytes.subspan(at + kHeader, length - kHeader);
    if ((bytes[at] & 0x20) != 0) {
      // The last byte counts the padding including itself, so 0 is invalid. With an empty body
      // this byte belongs to the header, and the test below refuses every value it can have.
      const std::uint8_t padding = bytes[at + length - 1];
      if (padding == 0 || padding > body.size()) {
        return std::unexpected(media_error(WebrtcFault::RtcpPaddingInvalid));
      }
      body = body.first(body.size() - padding);
    }
    auto packet = read_block({static_cast<std::uint8_t>(bytes[at] & 0x1F), bytes[at + 1], body});
    if (!packet) return std::unexpected(packet.error());
    // Skipped kinds add nothing, so a valid compound can give an empty list; callers must allow
    // for that.
    if (*packet) packets.push_back(std::move(**packet));
    at += length;
  }
  return packets;
}

Status write_rtcp(const RtcpPacket& packet, std::vector<std::uint8_t>& out) {
  const std::size_t before = out.size();
  auto written = std::visit(Writer{out}, packet);
  // Cutting back to the old size keeps the packets written earlier whole when this one fails
  // partway.
  if (!written) out.resize(before);
  return written;
}

Result<std::vector<std::uint8_t>> write_rtcp_compound(std::span<const RtcpPacket> packets) {
  std::vector<std::uint8_t> out;
  for (const auto& packet : packets) {
    // One packet that cannot be written discards the whole compound.
    if (auto written = write_rtcp(packet, out); !written) return std::unexpected(written.error());
  }
  return out;
}

// For reports these are the SSRCs of the blocks, not that of the reporter, so a report without
// blocks gives an empty list. Source descriptions and application packets do too, and
// `MediaSession` takes a compound of such packets as meant for its one sender.
std::vector<std::uint32_t> rtcp_destination_ssrcs(const RtcpPacket& packet) {
  const auto of_reports = [](const std::vector<ReportBlock>& reports) {
    std::vector<std::uint32_t> ssrcs;
    for (const auto& block : reports) ssrcs.push_back(block.ssrc);
    return ssrcs;
  };
  if (const auto* sr = std::get_if<SenderReport>(&packet)) return of_reports(sr->reports);
  if (const auto* rr = std::get_if<ReceiverReport>(&packet)) return of_reports(rr->reports);
  if (const auto* nack = std::get_if<GenericNack>(&packet)) return {nack->media_ssrc};
  if (const auto* twcc = std::get_if<TransportWideFeedback>(&packet)) return {twcc->media_ssrc};
  if (const auto* pli = std::get_if<PictureLossIndication>(&packet)) return {pli->media_ssrc};
  if (const auto* remb = std::get_if<Remb>(&packet)) return remb->ssrcs;
  if (const auto* bye = std::get_if<Goodbye>(&packet)) return bye->sources;
  return {};
}

}  // namespace zb::webrtc
