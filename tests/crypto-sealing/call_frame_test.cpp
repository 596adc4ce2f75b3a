// Call offers, frame nonces and the sealing of call frames.

#include "zb/crypto/sealing/call_frame.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "sealing_test_support.hpp"

namespace zb::crypto::testing {
namespace {

// Seals and opens call frames and compares them with nonces, associated data and ciphertext
// rebuilt with libsodium. A sealed frame is the sequence in eight big-endian bytes, then the
// ciphertext with its 16-byte tag, so it is 24 bytes longer than its input. The nonce isn't sent:
// the opener derives it from the call id, the sender and the leading sequence, so a wrong value in
// one of these appears as failed authentication. New offers are checked by replaying their random
// draws, and the device lookup by its place in a list.
const Uuid kCall = uuid("c0ffee00-1234-4abc-8def-0123456789ab");
const Uuid kDeviceA = uuid("aaaaaaaa-0000-4000-8000-00000000000a");
const Uuid kDeviceB = uuid("bbbbbbbb-0000-4000-8000-00000000000b");

// Bytes 0xA0 to 0xBF, each different, so a key with bytes moved or dropped can't match by chance.
const std::array<std::uint8_t, 32> kCallKey = [] {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  return key;
}();

// Returns a new offer on each call, so a test can alter its version, key or ids without touching
// another. The two times are 60,000 ms apart.
wire::CallOfferContent offer() {
  return {
      1, kCall, kConversation, reference_base64(kCallKey), 1'700'000'000'000, 1'700'000'060'000};
}

// SHA-256("zembrik-call-nonce-v1" || call id bytes || sender id bytes)[0..16) || sequence BE.
std::array<std::uint8_t, 24> reference_nonce(const Uuid& call, const Uuid& sender,
                                             std::uint64_t sequence) {
  Bytes input = bytes_of("zembrik-call-nonce-v1");
  input.insert(input.end(), call.bytes.begin(), call.bytes.end());
  input.insert(input.end(), sender.bytes.begin(), sender.bytes.end());
  unsigned char digest[32];
  crypto_hash_sha256(digest, input.data(), input.size());
  std::array<std::uint8_t, 24> nonce{};
  // Only the first half of the 32-byte digest is used; the other eight nonce bytes carry the
  // sequence.
  std::copy_n(digest, 16, nonce.begin());
  // The shift runs from 56 down to 0, which puts the highest byte first. Sequence 7 gives seven
  // zero bytes and then 7 in nonce[23].
  for (int i = 0; i < 8; ++i) nonce[16 + i] = static_cast<std::uint8_t>(sequence >> (56 - 8 * i));
  return nonce;
}

// The call and conversation ids are written out, so the text only fits offers that carry kCall and
// kConversation. Order of members and lack of blanks matter, because the cipher authenticates
// these exact bytes.
std::string reference_aad(int version, const Uuid& sender, std::uint64_t sequence) {
  return fmt::format(
      "{{\"version\":{},\"call_id\":\"c0ffee00-1234-4abc-8def-0123456789ab\","
      "\"conversation_id\":\"3f2504e0-4f89-41d3-9a0c-0305e82c3301\","
      "\"sender_device_id\":\"{}\",\"sequence\":{}}}",
      version, sender.to_string(), sequence);
}

TEST(CallFrameNonce, IsTheLabelledDigestFollowedByTheSequence) {
  // The identifier bytes are those of the text read left to right.
  EXPECT_EQ(kCall.bytes[0], 0xc0);
  EXPECT_EQ(kCall.bytes[15], 0xab);
  // The third value has eight different bytes and so shows a wrong byte order; the last sets every
  // bit.
  for (const std::uint64_t sequence : {0ull, 7ull, 0x0102030405060708ull, ~0ull}) {
    EXPECT_EQ(call_frame_nonce(kCall, kDeviceA, sequence),
              reference_nonce(kCall, kDeviceA, sequence));
  }
  EXPECT_NE(call_frame_nonce(kCall, kDeviceA, 7), call_frame_nonce(kCall, kDeviceB, 7))
      << "the two devices of a call never share a nonce";
}

TEST(EncryptCallFrame, MatchesAnIndependentSeal) {
  struct Case {
    std::uint8_t version;
    std::uint64_t sequence;
    std::size_t size;
  };
  // The second row sets the top bit of the sequence and uses the largest frame. The third has
  // version 2, which can be sealed but not opened.
  for (const auto& c : std::vector<Case>{{1, 7, 2}, {1, 0xfedcba9876543210, 32'768}, {2, 1, 640}}) {
    SCOPED_TRACE(fmt::format("version {} sequence {} size {}", c.version, c.sequence, c.size));
    auto call = offer();
    call.version = c.version;
    const Bytes frame = pattern(c.size, 2);
    const auto sealed = encrypt_call_frame(call, kDeviceA, c.sequence, frame);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().to_string();

    Bytes expected;
    // The sequence goes in front of the ciphertext unencrypted, highest byte first, because the
    // opener needs it to derive the nonce.
    for (int i = 0; i < 8; ++i)
      expected.push_back(static_cast<std::uint8_t>(c.sequence >> (56 - 8 * i)));
    const Bytes ciphertext = reference_seal(frame, reference_aad(c.version, kDeviceA, c.sequence),
                                            kCallKey, reference_nonce(kCall, kDeviceA, c.sequence));
    expected.insert(expected.end(), ciphertext.begin(), ciphertext.end());
    EXPECT_EQ(*sealed, expected);
    // Eight bytes of sequence and 16 of tag: a 640-byte frame becomes 664.
    EXPECT_EQ(sealed->size(), c.size + 24);

    const auto opened = decrypt_call_frame(call, kDeviceA, *sealed);
    // Sealing writes the version into the associated data without checking it, while opening
    // accepts only version 1 and refuses before it decrypts.
    if (c.version == 1) {
      ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
      EXPECT_EQ(opened->sequence, c.sequence);
      EXPECT_EQ(opened->frame, frame);
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().to_string(), "unsupported or truncated call frame");
    }
  }
}

// A frame must have an even size from 2 to 32,768. Three bytes are in range but odd, and 32,770 is
// even but too large, so each half of the rule is tested alone. The row with one byte and the key
// "=" shows that the size is checked before the key is decoded.
TEST(EncryptCallFrame, RefusesBadFramesAndKeys) {
  struct Case {
    std::string name;
    std::size_t size;
    std::string key;
    std::string expected_outer;
  };
  const std::string frame_size = "call PCM frame must contain 2..=32768 aligned bytes";
  const std::string good_key = reference_base64(kCallKey);
  const std::vector<Case> cases = {
      {"empty", 0, good_key, frame_size},
      {"one byte", 1, good_key, frame_size},
      {"three bytes", 3, good_key, frame_size},
      {"32,769 bytes", 32'769, good_key, frame_size},
      {"32,770 bytes", 32'770, good_key, frame_size},
      {"size before key", 1, "=", frame_size},
      {"padded key", 2, good_key + "=", "decode call key"},
      {"16-byte key", 2, reference_base64(pattern(16)), "call key must contain exactly 32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = offer();
    call.key = c.key;
    const auto sealed = encrypt_call_frame(call, kDeviceA, 1, Bytes(c.size, 9));
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(sealed.error().outermost_phrase(), c.expected_outer);
  }
}

// Structural faults are reported before the key is decoded, and everything the tag covers ends in
// one authentication error that doesn't tell which input was wrong.
TEST(DecryptCallFrame, RefusesTruncatedForgedAndMisattributedFrames) {
  const Bytes frame = pattern(320, 6);
  const Bytes sealed = encrypt_call_frame(offer(), kDeviceA, 7, frame).value();
  struct Case {
    std::string name;
    std::function<void(wire::CallOfferContent&, Uuid& sender, Bytes& input)> change;
    std::string expected_outer;  // empty: opens
  };
  const std::string truncated = "unsupported or truncated call frame";
  const std::string authentication = "authenticate call frame";
  // The sealed frame has 344 bytes. Byte 7 is the lowest byte of the sequence, so writing 8 there
  // turns sequence 7 into 8; byte 20 lies in the ciphertext, which starts at 8. The size 32,793 is
  // one more than the largest sealed frame, 32,768 + 24. An expired offer opens because
  // decrypt_call_frame takes no clock and doesn't look at the expiry.
  const std::vector<Case> cases = {
      {"untouched", [](auto&, Uuid&, Bytes&) {}, ""},
      {"expired offer still opens", [](auto& o, Uuid&, Bytes&) { o.expires_at_ms = 0; }, ""},
      {"25 bytes, before the key",
       [](auto& o, Uuid&, Bytes& in) {
         // One byte short of the smallest sealed frame, 26. The key is broken as well, to prove
         // that the length is checked first.
         in.resize(25);
         o.key = "=";
       },
       truncated},
      {"empty", [](auto&, Uuid&, Bytes& in) { in.clear(); }, truncated},
      {"larger than any frame", [](auto&, Uuid&, Bytes& in) { in.resize(32'793); }, truncated},
      {"offer version 2", [](auto& o, Uuid&, Bytes&) { o.version = 2; }, truncated},
      {"padded key", [](auto& o, Uuid&, Bytes&) { o.key += "="; }, "decode call key"},
      {"16-byte key", [](auto& o, Uuid&, Bytes&) { o.key = reference_base64(pattern(16)); },
       "call key must contain exactly 32 bytes"},
      {"other sender", [](auto&, Uuid& sender, Bytes&) { sender = kDeviceB; }, authentication},
      {"other sequence", [](auto&, Uuid&, Bytes& in) { in[7] = 8; }, authentication},
      {"other call", [](auto& o, Uuid&, Bytes&) { o.call_id = kOtherId; }, authentication},
      {"other conversation", [](auto& o, Uuid&, Bytes&) { o.conversation_id = kOtherId; },
       authentication},
      {"other key", [](auto& o, Uuid&, Bytes&) { o.key = reference_base64(pattern(32)); },
       authentication},
      {"flipped ciphertext bit", [](auto&, Uuid&, Bytes& in) { in[20] ^= 0x10; }, authentication},
      {"flipped tag bit", [](auto&, Uuid&, Bytes& in) { in.back() ^= 1; }, authentication},
      {"truncated by one", [](auto&, Uuid&, Bytes& in) { in.pop_back(); }, authentication},
      {"one byte appended", [](auto&, Uuid&, Bytes& in) { in.push_back(0); }, authentication},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = offer();
    Uuid sender = kDeviceA;
    // Copied, because the change edits the input in place and later rows need the original.
    Bytes input = sealed;
    c.change(call, sender, input);
    const auto opened = decrypt_call_frame(call, sender, input);
    if (c.expected_outer.empty()) {
      ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
      EXPECT_EQ(opened->sequence, 7u);
      EXPECT_EQ(opened->frame, frame);
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().outermost_phrase(), c.expected_outer);
    }
  }
}

// The smallest frame has two bytes, and 8 + 2 + 16 = 26. Sequence 0 is a valid sequence.
TEST(DecryptCallFrame, ASmallestFrameIsTwentySixBytes) {
  const auto sealed = encrypt_call_frame(offer(), kDeviceB, 0, Bytes{1, 2}).value();
  ASSERT_EQ(sealed.size(), 26u);
  const auto opened = decrypt_call_frame(offer(), kDeviceB, sealed);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_EQ(opened->frame, (Bytes{1, 2}));
}

// A negative clock counts as 0, so the offer expires at 60,000. Near the largest 64-bit value the
// expiry stops at that maximum instead of overflowing: kMax - 10 is issued with expiry kMax.
TEST(NewCallOffer, DrawsKeyThenIdAndLastsSixtySeconds) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t now_ms;
    std::int64_t issued;
    std::int64_t expires;
  };
  const std::vector<Case> cases = {
      {1'700'000'000'123, 1'700'000'000'123, 1'700'000'060'123},
      {-5, 0, 60'000},
      {kMax - 10, kMax - 10, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now_ms);
    ManualClock clock(c.now_ms);
    SeededRandom random(77);
    const auto made = new_call_offer(kConversation, clock, random);

    // The replay must ask for the same sizes in the same order, 32 bytes for the key and then 16
    // for the id, or both values would differ.
    SeededRandom replay(77);
    std::array<std::uint8_t, 32> key{};
    replay.fill(key);
    Uuid call;
    replay.fill(call.bytes);
    // Sets the high four bits to version 4 and keeps the low four: 0xAB becomes 0x4B.
    call.bytes[6] = static_cast<std::uint8_t>((call.bytes[6] & 0x0F) | 0x40);
    // Sets the top two bits to 10 for the UUID variant and keeps the other six: 0xFF becomes 0xBF.
    call.bytes[8] = static_cast<std::uint8_t>((call.bytes[8] & 0x3F) | 0x80);

    const wire::CallOfferContent expected{1,        call,     kConversation, reference_base64(key),
                                          c.issued, c.expires};
    EXPECT_EQ(made, expected);
    EXPECT_EQ(made.key.size(), 43u);
    // Eight digits, a dash, four digits and a dash come first, so index 14 is the version digit.
    EXPECT_EQ(made.call_id.to_string()[14], '4');
  }
}

TEST(FindByDeviceId, ReturnsTheFirstEntryForTheDevice) {
  const std::vector<wire::GroupOlmEntry> entries = {
      {kDeviceB, {1}}, {kDeviceA, {2, 2}}, {kDeviceA, {3}}};
  const auto found = find_by_device_id(entries, kDeviceA);
  ASSERT_TRUE(found.has_value());
  // Equal addresses prove that the result is a view and not a copy, so it is valid only while the
  // list lives. The second entry for the device is never reached.
  EXPECT_EQ(found->data(), entries[1].ciphertext.data()) << "refers into the list";
  EXPECT_EQ(found->size(), 2u);
  EXPECT_FALSE(find_by_device_id(entries, kOtherId).has_value());
  EXPECT_FALSE(find_by_device_id({}, kDeviceA).has_value());
}

}  // namespace
}  // namespace zb::crypto::testing
