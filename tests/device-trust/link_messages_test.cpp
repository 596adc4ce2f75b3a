/*
 * Tests the link message codec and the transport frame around it against bytes assembled by hand.
 * A message is a common header plus a body whose size depends on its type; a frame adds its own
 * type, a sequence number and a payload length in front. The fixture supplies one link id and one
 * transcript hash, and the tests bend single bytes or fields of otherwise good input to see which
 * error comes back.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "trust_test_support.hpp"
#include "zb/device_trust/link_messages.hpp"

namespace {

using namespace trust_test;
using namespace zb::device_trust;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

class LinkFrames : public ::testing::Test {
 protected:
  // 2 + 16 + 32 + 1 = 51 bytes: the version at offset 0, the link id at 2, the transcript hash at
  // 18 and the type at 50. The tests below patch bytes by these offsets.
  Bytes header(std::uint8_t type) const { return cat({be(1, 2), link.bytes, transcript, be(type, 1)}); }
  // Writes the 13 bytes of type, sequence and length with no checks, so that tests can build
  // frames the real writer refuses. The length is taken from the payload and is right unless
  // patched afterwards.
  static Bytes frame(std::uint8_t type, std::uint64_t sequence, ByteView payload) {
    return cat({be(type, 1), be(sequence, 8), be(payload.size(), 4), payload});
  }
  // The issuer's key-setup message (type 3) as the reader expects it next.
  Bytes key_setup() const { return cat({header(3), filled<32>(0xa0), filled<32>(0xc0)}); }

  const zb::Uuid link = uuid_filled(0x11);
  const Digest32 transcript = filled<32>(0x61);
};

TEST_F(LinkFrames, MessageLayoutsPerType) {
  struct Case {
    LinkMessage message;
    Bytes expected;
  };
  // Kept in type order, because the loop derives the type as index + 1.
  const std::vector<Case> cases = {
      {BootstrapCredentialMessage{Secret32(filled<32>(0x01)), 1'700'000'000'000},
       cat({header(1), filled<32>(0x01), be(1'700'000'000'000, 8)})},
      {BootstrapAckMessage{filled<32>(0x02)}, cat({header(2), filled<32>(0x02)})},
      {IssuerKeySetupMessage{filled<32>(0xa0), filled<32>(0xc0)}, key_setup()},
      {TargetKeySetupMessage{filled<32>(0x04), filled<32>(0x44)},
       cat({header(4), filled<32>(0x04), filled<32>(0x44)})},
      {KeySetupConfirmMessage{filled<32>(0x05), filled<32>(0x55), 8},
       cat({header(5), filled<32>(0x05), filled<32>(0x55), be(8, 8)})},
  };
  // The 51-byte header plus each body: 32 + 8 gives 91, 32 gives 83, 64 gives 115 twice, and 64 +
  // 8 gives 123.
  const std::vector<std::size_t> sizes = {91, 83, 115, 115, 123};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto type = static_cast<std::uint8_t>(i + 1);
    const auto encoded = encode_link_message(c.message, link, transcript);
    // Fatal, since the next check dereferences the result.
    ASSERT_TRUE(encoded) << int(type);
    EXPECT_EQ(Bytes(encoded->data(), encoded->data() + encoded->size()), c.expected) << int(type);
    EXPECT_EQ(c.expected.size(), sizes[i]);
    EXPECT_EQ(link_message_size(type), sizes[i]);
    EXPECT_EQ(decode_link_message(c.expected), c.message) << int(type);
  }
}

// Status 1 needs a nonzero first value and a nonzero digest, while its second value is free.
// Statuses 2 to 4 need all three to be zero, and the numbers just outside, 0 and 5, are refused.
TEST_F(LinkFrames, StatusMessageRules) {
  struct Case {
    const char* name;
    LinkStatusMessage message;
    bool accepted;
  };
  const Digest32 value = filled<32>(0x66), zero{};
  const std::vector<Case> cases = {
      {"status 1", {1, 7, value, 0}, true},
      {"status 1 with any second value", {1, 7, value, kMax}, true},
      {"status 1 with a zero first value", {1, 0, value, 3}, false},
      {"status 1 with a zero digest", {1, 7, zero, 3}, false},
      {"status 2", {2, 0, zero, 0}, true},
      {"status 3", {3, 0, zero, 0}, true},
      {"status 4", {4, 0, zero, 0}, true},
      {"status 2 with a second value", {2, 0, zero, 1}, false},
      {"status 3 with a first value", {3, 1, zero, 0}, false},
      {"status 4 with a digest", {4, 0, value, 0}, false},
      {"status 0", {0, 0, zero, 0}, false},
      {"status 5", {5, 0, zero, 0}, false},
  };
  for (const auto& c : cases) {
    const auto encoded = encode_link_message(c.message, link, transcript);
    EXPECT_EQ(refusal(encoded),
              c.accepted ? std::nullopt : std::optional(DeviceTrustError::InvalidCanonicalObject))
        << c.name;
    // A refused message has no bytes to compare.
    if (!encoded) continue;
    // 51 + 8 + 32 + 8 = 99 bytes, with the digest between the two integers.
    const Bytes expected = cat({header(6), be(c.message.first, 8), c.message.value, be(c.message.second, 8)});
    EXPECT_EQ(Bytes(encoded->data(), encoded->data() + encoded->size()), expected) << c.name;
    EXPECT_EQ(expected.size(), 99u);
    // The status is not written, so the message cannot be read back.
    EXPECT_EQ(refusal(decode_link_message(expected)), DeviceTrustError::InvalidCanonicalObject);
  }
}

TEST_F(LinkFrames, MessageReaderRefusesMalformedPayloads) {
  Bytes version_2 = key_setup();
  // The version is big-endian, so offset 1 is its low byte and this turns 1 into 2.
  version_2[1] = 2;
  Bytes type_0 = key_setup(), type_7 = key_setup();
  // Offset 50 is the type byte; 0 and 7 are the nearest values outside the range 1 to 6.
  type_0[50] = 0;
  type_7[50] = 7;
  const Bytes full = key_setup();
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", Bytes{}},
      {"header only", header(3)},
      {"one byte short of its type", Bytes(full.begin(), full.end() - 1)},
      {"version 2", version_2},
      {"type 0", type_0},
      {"type 7", type_7},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_EQ(refusal(decode_link_message(bytes)), DeviceTrustError::InvalidCanonicalObject) << name;
  }
  // Bytes after the body are not part of the message.
  EXPECT_EQ(decode_link_message(cat({full, be(0xffff, 2)})),
            LinkMessage(IssuerKeySetupMessage{filled<32>(0xa0), filled<32>(0xc0)}));
}

// Types run from 1 to 6, sequence numbers start at 1 and may reach the 64-bit maximum, and a
// payload may hold 0 to 65,536 bytes. The accepted payloads are filler, so the writer does not
// require them to be link messages.
TEST_F(LinkFrames, FrameWriterBounds) {
  struct Case {
    const char* name;
    std::uint8_t type;
    std::uint64_t sequence;
    std::size_t payload_size;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"type 0", 0, 1, 10, false},
      {"type 7", 7, 1, 10, false},
      {"sequence 0", 1, 0, 10, false},
      {"65,537-byte payload", 2, 2, 65537, false},
      {"65,536-byte payload", 2, 2, 65536, true},
      {"empty payload", 3, 3, 0, true},
      {"type 6 at the last sequence number", 6, kMax, 99, true},
  };
  for (const auto& c : cases) {
    Bytes payload(c.payload_size);
    // Neighbouring bytes differ, so a payload copied from a shifted position would not compare
    // equal.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    const auto encoded = encode_transport_frame(c.type, c.sequence, payload);
    EXPECT_EQ(refusal(encoded),
              c.accepted ? std::nullopt : std::optional(DeviceTrustError::InvalidCanonicalObject))
        << c.name;
    if (encoded) {
      EXPECT_EQ(Bytes(encoded->data(), encoded->data() + encoded->size()),
                frame(c.type, c.sequence, payload))
          << c.name;
    }
  }
}

// When several things are wrong, the earliest check decides the code. A wrong type alone gives
// FrameTypeMismatch, but together with a wrong sequence it gives InvalidCanonicalObject, so the
// sequence must be checked before the type.
TEST_F(LinkFrames, FrameReaderCodesInStepOrder) {
  struct Case {
    std::string name;
    Bytes frame;
    std::uint8_t expected_type = 3;
    std::uint64_t expected_sequence = 3;
    std::optional<DeviceTrustError> refused;
  };
  const auto invalid = DeviceTrustError::InvalidCanonicalObject;
  const auto type_mismatch = DeviceTrustError::FrameTypeMismatch;
  const auto context_mismatch = DeviceTrustError::FrameContextMismatch;
  const Bytes good = frame(3, 3, key_setup());
  // Takes the bytes by value, so good itself stays unchanged for the other cases.
  auto with = [](Bytes bytes, std::size_t offset, ByteView value) {
    put(bytes, offset, value);
    return bytes;
  };
  Bytes inner_type_4 = key_setup();
  // Only the type inside the payload changes; the frame around it still says 3, so the two
  // disagree.
  inner_type_4[50] = 4;
  Bytes other_link = key_setup(), other_transcript = key_setup(), version_2 = key_setup();
  // Offset 17 is the last byte of the link id and offset 18, patched next, the first of the
  // transcript hash, so both sides of that boundary are compared.
  other_link[2 + 15] ^= 1;
  other_transcript[18] ^= 1;
  version_2[1] = 2;
  // 115 + 65,421 = 65,536 bytes, the largest payload; with the 13 bytes in front the frame has
  // 65,549. One byte more must be refused.
  const Bytes padded_to_max = cat({key_setup(), Bytes(65536 - 115, 0x5a)});
  const Bytes padded_over_max = cat({padded_to_max, be(0, 1)});
  // This is the full size of a type 2 message, but type 3 needs 115 bytes, so the size must be
  // judged by the type.
  const Bytes ack_size = cat({header(3), filled<32>(0xa0)});  // 83 bytes under type 3
  const Bytes header_3 = header(3);
  const Bytes short_header(header_3.begin(), header_3.end() - 1);

  // The length field sits at offset 9, after one type byte and eight sequence bytes. Its true
  // value here is 115, so 116 and 114 miss by one on either side. Bytes missing from a payload are
  // refused, whereas extra ones are accepted as long as the length field counts them.
  const std::vector<Case> cases = {
      {"the expected frame", good, 3, 3, std::nullopt},
      {"expected type 0", good, 0, 3, invalid},
      {"expected type 7", good, 7, 3, invalid},
      {"expected sequence 0", good, 3, 0, invalid},
      {"63-byte frame", frame(3, 3, short_header), 3, 3, invalid},
      {"65,550-byte frame", frame(3, 3, padded_over_max), 3, 3, invalid},
      {"65,549-byte frame", frame(3, 3, padded_to_max), 3, 3, std::nullopt},
      {"length field one more", with(good, 9, be(116, 4)), 3, 3, invalid},
      {"length field one less", with(good, 9, be(114, 4)), 3, 3, invalid},
      {"type 3 frame with a type 4 message", frame(3, 3, inner_type_4), 3, 3, type_mismatch},
      {"type 5 frame at sequence 3", frame(5, 3, key_setup()), 3, 3, type_mismatch},
      {"type 3 frame at sequence 5", frame(3, 5, key_setup()), 3, 3, invalid},
      {"wrong sequence and wrong type", frame(5, 5, key_setup()), 3, 3, invalid},
      {"another link", frame(3, 3, other_link), 3, 3, context_mismatch},
      {"another handshake", frame(3, 3, other_transcript), 3, 3, context_mismatch},
      {"payload version 2", frame(3, 3, version_2), 3, 3, context_mismatch},
      {"payload too short for its type", frame(3, 3, ack_size), 3, 3, invalid},
      {"payload of a header alone", frame(3, 3, header(3)), 3, 3, invalid},
      {"payload longer than its type", frame(3, 3, cat({key_setup(), be(1, 3)})), 3, 3, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto payload = decode_transport_frame(c.expected_type, c.expected_sequence, link, transcript, c.frame);
    EXPECT_EQ(refusal(payload), c.refused) << c.name;
    // Refused frames have been fully checked by their code and carry no view.
    if (!payload) continue;
    // The payload is a view of the frame's bytes from offset 13 on.
    EXPECT_EQ(payload->data(), c.frame.data() + 13) << c.name;
    // The view keeps trailing padding: 65,536 bytes in the largest case, although the message
    // decoded from it uses just the first 115. Being a view, it is valid only while c.frame lives.
    EXPECT_EQ(payload->size(), c.frame.size() - 13) << c.name;
    EXPECT_EQ(decode_link_message(*payload),
              LinkMessage(IssuerKeySetupMessage{filled<32>(0xa0), filled<32>(0xc0)}))
        << c.name;
  }
}

}  // namespace
