/*
 * Turns RTP packets from bytes into a header, payload and padding count, and back again. The
 * reader moves one offset through the fixed header, CSRCs and extension block, then takes the
 * padding off the far end, so the payload is whatever lies between. The writer emits the same
 * order and refuses fields that would not fit their bits. Both choose the extension layout by the
 * profile: RFC 8285 elements are split up, other blocks stay raw bytes.
 */
#include "rtp/rtp_packet.hpp"

#include <algorithm>

#include "rtp/byte_io.hpp"
#include "webrtc_error.hpp"

namespace zb::webrtc {
namespace {

using namespace wire;

// The low four bits are free for the application, so 0x1005 & 0xFFF0 gives 0x1000 and still
// matches.
bool is_two_byte_profile(std::uint16_t profile) {
  return (profile & 0xFFF0) == 0x1000;
}

// The elements of an RFC 8285 block; padding bytes (0) between elements are skipped.
Status parse_elements(std::span<const std::uint8_t> block, bool two_byte,
                      std::vector<RtpHeaderExtension>& out) {
  std::size_t at = 0;
  while (at < block.size()) {
    // Id 0 marks a padding byte.
    if ((two_byte ? block[at] : block[at] >> 4) == 0) {
      ++at;
      continue;
    }
    std::uint8_t id = 0;
    std::size_t length = 0;
    if (two_byte) {
      // A two-byte element needs both its id and its length byte, so a nonzero id in the block's
      // last byte is refused.
      if (at + 2 > block.size()) {
        return std::unexpected(media_error(WebrtcFault::RtpExtensionPastEnd));
      }
      id = block[at];
      length = block[at + 1];
      at += 2;
    } else {
      id = block[at] >> 4;
      // Id 15 ends the block: what follows is not read.
      if (id == 15) return Status{};
      // The low nibble holds the length minus one: 0x32 is id 3 with 2 + 1 = 3 data bytes.
      length = (block[at] & 0x0F) + 1u;
      at += 1;
    }
    // An element may end exactly at the block's end, and a two-byte element of length 0 passes
    // with empty data.
    if (at + length > block.size()) {
      return std::unexpected(media_error(WebrtcFault::RtpExtensionPastEnd));
    }
    out.push_back({id,
                   {block.begin() + static_cast<std::ptrdiff_t>(at),
                    block.begin() + static_cast<std::ptrdiff_t>(at + length)}});
    at += length;
  }
  return Status{};
}

bool needs_two_byte(const std::vector<RtpHeaderExtension>& extensions) {
  return std::ranges::any_of(extensions, [](const RtpHeaderExtension& element) {
    return element.id > 14 || element.data.empty() || element.data.size() > 16;
  });
}

}  // namespace

// The pointer refers into `extensions`, so adding or removing elements can invalidate it. If an id
// occurs twice, the first one wins.
const std::vector<std::uint8_t>* RtpHeader::extension(std::uint8_t id) const {
  const auto found = std::ranges::find(extensions, id, &RtpHeaderExtension::id);
  return found == extensions.end() ? nullptr : &found->data;
}

void RtpHeader::set_extension(std::uint8_t id, std::vector<std::uint8_t> data) {
  // A profile already set is kept, so an id or size that it cannot carry is accepted here and
  // refused only in `write_rtp`.
  if (!extension_profile) extension_profile = kOneByteExtensionProfile;
  const auto found = std::ranges::find(extensions, id, &RtpHeaderExtension::id);
  if (found != extensions.end()) {
    found->data = std::move(data);
  } else {
    extensions.push_back({id, std::move(data)});
  }
}

Result<RtpPacket> parse_rtp(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kRtpFixedHeader) return std::unexpected(media_error(WebrtcFault::RtpTooShort));
  if ((bytes[0] >> 6) != 2) return std::unexpected(media_error(WebrtcFault::RtpVersion));
  const bool padded = (bytes[0] & 0x20) != 0;
  const bool extended = (bytes[0] & 0x10) != 0;
  const std::size_t csrc_count = bytes[0] & 0x0F;

  RtpPacket packet;
  RtpHeader& header = packet.header;
  header.marker = (bytes[1] & 0x80) != 0;
  header.payload_type = bytes[1] & 0x7F;
  header.sequence = read_u16(bytes, 2);
  header.timestamp = read_u32(bytes, 4);
  header.ssrc = read_u32(bytes, 8);

  std::size_t at = kRtpFixedHeader;
  // One check covers the whole list, so the reads in the loop below need none of their own.
  if (at + 4 * csrc_count > bytes.size()) {
    return std::unexpected(media_error(WebrtcFault::RtpCsrcsPastEnd));
  }
  for (std::size_t i = 0; i < csrc_count; ++i, at += 4) header.csrcs.push_back(read_u32(bytes, at));

  if (extended) {
    if (at + 4 > bytes.size())
      return std::unexpected(media_error(WebrtcFault::RtpExtensionPastEnd));
    const std::uint16_t profile = read_u16(bytes, at);
    // The length field counts 32-bit words after the four-byte block header, so a value of 2 means
    // 8 bytes.
    const std::size_t length = std::size_t{read_u16(bytes, at + 2)} * 4;
    at += 4;
    if (at + length > bytes.size()) {
      return std::unexpected(media_error(WebrtcFault::RtpExtensionPastEnd));
    }
    const auto block = bytes.subspan(at, length);
    header.extension_profile = profile;
    if (profile == kOneByteExtensionProfile || is_two_byte_profile(profile)) {
      if (auto parsed =
              parse_elements(block, profile != kOneByteExtensionProfile, header.extensions);
          !parsed) {
        return std::unexpected(parsed.error());
      }
    } else {
      header.extension_data.assign(block.begin(), block.end());
    }
    at += length;
  }

  std::size_t end = bytes.size();
  if (padded) {
    const std::uint8_t count = bytes.back();
    // The last byte counts itself, so 0 is invalid. With a 12-byte header, 20 bytes in all and a
    // count of 4, the payload is bytes 12 to 15; a count of 8 leaves it empty.
    if (count == 0 || count > end - at) {
      return std::unexpected(media_error(WebrtcFault::RtpPaddingInvalid));
    }
    packet.padding = count;
    end -= count;
  }
  packet.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        bytes.begin() + static_cast<std::ptrdiff_t>(end));
  return packet;
}

Result<std::vector<std::uint8_t>> write_rtp(const RtpPacket& packet) {
  const RtpHeader& header = packet.header;
  const auto refuse = [] { return std::unexpected(media_error(WebrtcFault::RtpNotWritable)); };
  // These limits keep neighbouring bits intact: a count of 16 would set the extension flag, and a
  // payload type of 128 the marker.
  if (header.csrcs.size() > kMaxCsrcs || header.payload_type > 127) return refuse();

  std::vector<std::uint8_t> out;
  out.reserve(kRtpFixedHeader + 4 * header.csrcs.size() + packet.payload.size() + 64);
  put_u8(out, 0x80 | (packet.padding > 0 ? 0x20 : 0) | (header.extension_profile ? 0x10 : 0) |
                  header.csrcs.size());
  put_u8(out, (header.marker ? 0x80 : 0) | header.payload_type);
  put_u16(out, header.sequence);
  put_u32(out, header.timestamp);
  put_u32(out, header.ssrc);
  for (const std::uint32_t csrc : header.csrcs) put_u32(out, csrc);

  if (header.extension_profile) {
    const std::uint16_t profile = *header.extension_profile;
    const std::size_t start = out.size();
    put_u16(out, profile);
    // Holds the place of the length, which is filled in once the padded block's size is known.
    put_u16(out, 0);
    if (profile == kOneByteExtensionProfile) {
      // This must come before the loop, because empty data would make `size() - 1` wrap around.
      if (needs_two_byte(header.extensions)) return refuse();
      for (const auto& element : header.extensions) {
        // `needs_two_byte` lets id 0 through, but a reader would take it for padding.
        if (element.id == 0) return refuse();
        put_u8(out, (element.id << 4) | (element.data.size() - 1));
        out.insert(out.end(), element.data.begin(), element.data.end());
      }
    } else if (is_two_byte_profile(profile)) {
      for (const auto& element : header.extensions) {
        if (element.id == 0 || element.data.size() > 255) return refuse();
        put_u8(out, element.id);
        put_u8(out, element.data.size());
        out.insert(out.end(), element.data.begin(), element.data.end());
      }
    } else {
      if (!header.extensions.empty() || header.extension_data.size() % 4 != 0) return refuse();
      out.insert(out.end(), header.extension_data.begin(), header.extension_data.end());
    }
    while ((out.size() - start) % 4 != 0) put_u8(out, 0);
    // The four-byte block header is not counted: one one-byte element with 2 data bytes makes 4 +
    // 3 = 7 bytes, padded to 8, so the length is 1.
    const std::size_t words = (out.size() - start - 4) / 4;
    if (words > 0xFFFF) return refuse();
    set_u16(out, start + 2, static_cast<std::uint32_t>(words));
  }

  out.insert(out.end(), packet.payload.begin(), packet.payload.end());
  if (packet.padding > 0) {
    // A padding of 4 is written as 0, 0, 0, 4.
    out.insert(out.end(), packet.padding - 1u, std::uint8_t{0});
    put_u8(out, packet.padding);
  }
  return out;
}

}  // namespace zb::webrtc
