// The RTP codec: every accepted form round-trips, every length is checked.

#include "rtp/rtp_packet.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "webrtc_error.hpp"

namespace zb::webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Puts RTP packets through write_rtp and parse_rtp and checks that values and bytes survive, then
// that malformed bytes and unwritable packets are refused with the right fault. Most cases start
// from one plain packet and change a single part of it, so a failure points to that part. One
// packet written out by hand checks the layout independently of the writer, which a round trip
// can't do.
RtpPacket base_packet() {
  RtpPacket packet;
  packet.header.marker = true;
  packet.header.payload_type = 111;
  packet.header.sequence = 0xFFFE;
  packet.header.timestamp = 0xDEADBEEF;
  packet.header.ssrc = 0x01020304;
  packet.payload = {0xF8, 0xFF, 0xFE, 1, 2, 3};
  return packet;
}

TEST(RtpPacket, AcceptedFormsRoundTrip) {
  struct Case {
    std::string name;
    RtpPacket packet;
  };
  std::vector<Case> cases;
  cases.push_back({"plain", base_packet()});
  {
    auto packet = base_packet();
    // 15 is the most the four-bit CSRC count can hold; a later test has 16 refused.
    for (std::uint32_t i = 0; i < 15; ++i) packet.header.csrcs.push_back(0x10000 + i);
    cases.push_back({"15 CSRCs", packet});
  }
  {
    auto packet = base_packet();
    packet.header.set_extension(1, {0x00, 0x2A});
    // 16 bytes is the longest one-byte-form value, as its four-bit length field stores the length
    // minus one.
    packet.header.set_extension(3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    cases.push_back({"one-byte extensions", packet});
  }
  {
    auto packet = base_packet();
    packet.header.extension_profile = kTwoByteExtensionProfile;
    // Neither the id 200, nor the empty value, nor the 40 bytes would fit the one-byte form.
    packet.header.extensions = {{200, {}}, {5, Bytes(40, 0x55)}};
    cases.push_back({"two-byte extensions", packet});
  }
  {
    auto packet = base_packet();
    packet.header.extension_profile = 0x1234;
    // Under any other profile the block is kept as raw bytes rather than elements; it must fill
    // whole 32-bit words, here two.
    packet.header.extension_data = {1, 2, 3, 4, 5, 6, 7, 8};
    cases.push_back({"other profile", packet});
  }
  {
    auto packet = base_packet();
    packet.padding = 4;
    cases.push_back({"padding", packet});
  }
  {
    auto packet = base_packet();
    // A packet may carry padding and no payload at all.
    packet.payload.clear();
    packet.padding = 7;
    cases.push_back({"padding is the whole remainder", packet});
  }
  for (const auto& [name, packet] : cases) {
    SCOPED_TRACE(name);
    const auto bytes = write_rtp(packet);
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    const auto parsed = parse_rtp(*bytes);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_EQ(*parsed, packet);
    EXPECT_EQ(write_rtp(*parsed), bytes);
  }
}

TEST(RtpPacket, PayloadLeavesOutHeaderExtensionsAndPadding) {
  // Version 2 with padding, extension and one CSRC; a one-byte block of one element and a
  // padding byte; the payload "AB" and 3 padding bytes.
  const Bytes bytes = {0xB1, 0x6F, 0,    1, 0, 0,    0,    2,    0,    0,   0,   3, 0, 0, 0,
                       9,    0xBE, 0xDE, 0, 1, 0x10, 0x77, 0x00, 0x00, 'A', 'B', 0, 0, 3};
  const auto parsed = parse_rtp(bytes);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(parsed->payload, (Bytes{'A', 'B'}));
  EXPECT_EQ(parsed->header.csrcs, (std::vector<std::uint32_t>{9}));
  ASSERT_NE(parsed->header.extension(1), nullptr);
  EXPECT_EQ(*parsed->header.extension(1), (Bytes{0x77}));
  EXPECT_EQ(parsed->padding, 3);
}

TEST(RtpPacket, MalformedPacketsAreRefused) {
  const Bytes header = {0x80, 0x6F, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  // Copies the valid 12-byte header, replaces its first byte, which holds the version, flags and
  // CSRC count, and appends the tail.
  const auto with = [&header](std::uint8_t first, Bytes tail) {
    Bytes bytes = header;
    bytes[0] = first;
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
  };
  struct Case {
    std::string name;
    Bytes bytes;
    WebrtcFault fault;
  };
  // Each tail falls just short of what it announces. 0x82 needs 8 bytes of CSRCs and has 4;
  // element 0x13 announces 3 + 1 bytes and 3 remain; the two-byte element wants 3 and has 2. A
  // padding count includes its own byte, so 0 is invalid, and 4 exceeds the 3 bytes after the
  // header.
  const std::vector<Case> cases = {
      {"shorter than the header", Bytes(header.begin(), header.begin() + 11),
       WebrtcFault::RtpTooShort},
      {"version 1", with(0x40, {}), WebrtcFault::RtpVersion},
      {"CSRC count beyond the length", with(0x82, {0, 0, 0, 1}), WebrtcFault::RtpCsrcsPastEnd},
      {"extension header cut", with(0x90, {0xBE, 0xDE}), WebrtcFault::RtpExtensionPastEnd},
      {"extension block past the end", with(0x90, {0xBE, 0xDE, 0, 2, 0x10, 1, 0, 0}),
       WebrtcFault::RtpExtensionPastEnd},
      {"one-byte element past its block", with(0x90, {0xBE, 0xDE, 0, 1, 0x13, 1, 2, 3}),
       WebrtcFault::RtpExtensionPastEnd},
      {"two-byte element past its block", with(0x90, {0x10, 0x00, 0, 1, 7, 3, 1, 2}),
       WebrtcFault::RtpExtensionPastEnd},
      {"padding count of 0", with(0xA0, {1, 2, 0}), WebrtcFault::RtpPaddingInvalid},
      {"padding count beyond the payload", with(0xA0, {1, 2, 4}), WebrtcFault::RtpPaddingInvalid},
  };
  for (const auto& [name, bytes, fault] : cases) {
    SCOPED_TRACE(name);
    const auto parsed = parse_rtp(bytes);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(is_webrtc_fault(parsed.error(), fault)) << parsed.error().to_string();
  }
}

TEST(RtpPacket, UnwritableFormsAreRefused) {
  auto csrcs = base_packet();
  csrcs.header.csrcs.assign(16, 1);
  auto long_one_byte = base_packet();
  // One byte more than the one-byte form can hold.
  long_one_byte.header.set_extension(2, Bytes(17, 1));
  auto id15 = base_packet();
  // Id 15 is reserved in the one-byte form, so it can't name an element.
  id15.header.set_extension(15, {1});
  auto ragged = base_packet();
  ragged.header.extension_profile = 0x1234;
  // Three bytes are no whole number of 32-bit words, which is the unit of the block's length
  // field.
  ragged.header.extension_data = {1, 2, 3};
  for (const auto& packet : {csrcs, long_one_byte, id15, ragged}) {
    const auto written = write_rtp(packet);
    ASSERT_FALSE(written);
    EXPECT_TRUE(is_webrtc_fault(written.error(), WebrtcFault::RtpNotWritable));
  }
}

}  // namespace
}  // namespace zb::webrtc
