#pragma once

// The RTP packet (RFC 3550) with the header extensions of RFC 8285 in their one-byte (0xBEDE)
// and two-byte (0x100x) forms. Every length is checked against the packet before it is read;
// the payload is what remains without the header, its extensions and the padding.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zb/base/error.hpp"

namespace zb::webrtc {

inline constexpr std::uint16_t kOneByteExtensionProfile = 0xBEDE;
inline constexpr std::uint16_t kTwoByteExtensionProfile = 0x1000;  // with 4 "appbits" below
inline constexpr std::size_t kRtpFixedHeader = 12;
inline constexpr std::size_t kMaxCsrcs = 15;

struct RtpHeaderExtension {
  std::uint8_t id = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const RtpHeaderExtension&, const RtpHeaderExtension&) = default;
};

struct RtpHeader {
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::vector<std::uint32_t> csrcs;
  // The extension block: none, or the profile with its elements. An RFC 8285 profile keeps
  // its elements in `extensions`; any other profile keeps its words in `extension_data`.
  std::optional<std::uint16_t> extension_profile;
  std::vector<RtpHeaderExtension> extensions;
  std::vector<std::uint8_t> extension_data;

  // The data of element `id` of an RFC 8285 block, when there is one.
  const std::vector<std::uint8_t>* extension(std::uint8_t id) const;
  // Sets element `id` (1..14 for the one-byte form), starting a one-byte block when none is.
  void set_extension(std::uint8_t id, std::vector<std::uint8_t> data);

  friend bool operator==(const RtpHeader&, const RtpHeader&) = default;
};

struct RtpPacket {
  RtpHeader header;
  std::vector<std::uint8_t> payload;
  // Padding octets after the payload, the count byte included; 0 for none.
  std::uint8_t padding = 0;
  friend bool operator==(const RtpPacket&, const RtpPacket&) = default;
};

// Refuses: shorter than the fixed header, a version other than 2, CSRCs, an extension block or
// an extension element past the end, a padding count of 0 or beyond the payload.
Result<RtpPacket> parse_rtp(std::span<const std::uint8_t> bytes);

// The packet's bytes; refuses more than 15 CSRCs, an element that its form cannot carry
// (one-byte: id 1..14 with 1..16 bytes; two-byte: id 1..255 with 0..255 bytes) and a block
// of another profile that is not whole words.
Result<std::vector<std::uint8_t>> write_rtp(const RtpPacket& packet);

}  // namespace zb::webrtc
