// Sealed signal frames: the plaintext layout (length prefix, compact JSON, padding), the
// counter, a known answer computed here with libsodium, and what opening refuses.

#include "webrtc_call/signal_frames.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "zb/crypto/sealing/call_frame.hpp"

namespace zb::call {
namespace {

using wire::Value;

// For valid literals only, since the parse result is dereferenced unchecked.
Uuid uuid(std::string_view text) {
  return *Uuid::parse(text);
}

Bytes hex_bytes(std::string_view hex) {
  // Two digits make one byte, so 16 digits give 8 bytes. The result is then cut to the length that
  // was really decoded.
  Bytes out(hex.size() / 2);
  std::size_t length = 0;
  sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &length, nullptr);
  out.resize(length);
  return out;
}

Bytes text_bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

Value object(Value::Object members) {
  return Value(std::move(members));
}

class SignalFramesTest : public ::testing::Test {
 protected:
  // These values return in seal_by_hand, the ids as literal text in the associated data and the
  // key as the bytes 0 to 31. A change here needs the same change there, or the frames sealed by
  // hand no longer open.
  SignalFramesTest() {
    offer_.version = 1;
    offer_.call_id = uuid("00112233-4455-6677-8899-aabbccddeeff");
    offer_.conversation_id = uuid("0f0e0d0c-0b0a-0908-0706-050403020100");
    offer_.key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  }

  // The plaintext inside a frame that this device sealed.
  Bytes plaintext_of(const Bytes& frame) const {
    auto opened = crypto::decrypt_call_frame(offer_, sender_, frame);
    EXPECT_TRUE(opened) << opened.error().to_string();
    // A frame that does not open is reported above and gives an empty plaintext, so the caller's
    // comparison fails too instead of reading a missing value.
    return opened ? opened->frame : Bytes();
  }

  // A frame sealed with libsodium's own calls: the nonce from SHA-256 of the label, the call
  // id and the sender id, then the sequence number; the ids and the number as associated data.
  Bytes seal_by_hand(std::uint64_t sequence, const Bytes& plaintext) const {
    const std::string label = "zembrik-call-nonce-v1";
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(label.data()),
                              label.size());
    crypto_hash_sha256_update(&state, offer_.call_id.bytes.data(), 16);
    crypto_hash_sha256_update(&state, sender_.bytes.data(), 16);
    std::array<unsigned char, 32> digest{};
    crypto_hash_sha256_final(&state, digest.data());
    std::array<unsigned char, 24> nonce{};
    // The nonce is the first 16 bytes of the digest followed by the sequence number, highest byte
    // first. For sequence 2, bytes 16 to 22 are 0 and byte 23 is 2. Call and sender fix the first
    // part, so the number is what makes each nonce differ.
    std::copy_n(digest.begin(), 16, nonce.begin());
    for (int i = 0; i < 8; ++i)
      nonce[16 + i] = static_cast<unsigned char>(sequence >> (56 - 8 * i));

    // Associated data is authenticated byte for byte, so the order of the members and the absence
    // of spaces matter. For sequence 5 the text ends in "sequence":5}.
    const std::string aad =
        "{\"version\":1,\"call_id\":\"00112233-4455-6677-8899-aabbccddeeff\","
        "\"conversation_id\":\"0f0e0d0c-0b0a-0908-0706-050403020100\","
        "\"sender_device_id\":\"11111111-2222-4333-8444-555555555555\","
        "\"sequence\":" +
        std::to_string(sequence) + "}";
    std::array<unsigned char, 32> key{};
    for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i);
    // Only the last eight bytes of the nonce, the sequence number, travel in front of the
    // ciphertext. The other 16 follow from the label and the ids, which the receiver knows.
    Bytes frame(nonce.begin() + 16, nonce.end());
    // The room is made before the pointer is taken, as resizing can move the buffer. The size is 8
    // bytes of number, the ciphertext as long as the plaintext, and a tag of 16.
    frame.resize(8 + plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long length = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(frame.data() + 8, &length, plaintext.data(),
                                               plaintext.size(),
                                               reinterpret_cast<const unsigned char*>(aad.data()),
                                               aad.size(), nullptr, nonce.data(), key.data());
    return frame;
  }

  wire::CallOfferContent offer_;
  Uuid sender_ = uuid("11111111-2222-4333-8444-555555555555");
  // It holds the last number used, so the first seal in a test gets 1.
  std::atomic<std::uint64_t> counter_{0};
};

TEST_F(SignalFramesTest, ThePlaintextIsTheLengthTheCompactTextAndAPadToEvenLength) {
  struct Case {
    Value message;
    std::string text;  // the compact JSON with its keys in byte order
    std::size_t length;
  };
  // The lengths count UTF-8 bytes and not characters. The Russian reason has 14 letters of two
  // bytes and a space, 29 bytes, and the JSON around it has 29 more, which makes 58.
  const std::vector<Case> cases = {
      {object({{"kind", "ready"}}), R"({"kind":"ready"})", 16},
      {object({{"muted", true}, {"kind", "media_state"}}), R"({"kind":"media_state","muted":true})",
       35},
      {object({{"muted", false}, {"kind", "media_state"}}),
       R"({"kind":"media_state","muted":false})", 36},
      {object({{"reason", "Звонок завершён"}, {"kind", "hangup"}}),
       R"({"kind":"hangup","reason":"Звонок завершён"})", 58},
      {object({{"z", object({{"b", std::uint64_t{1}}, {"a", Value::Array{nullptr}}})},
               {"kind", "offer"}}),
       R"({"kind":"offer","z":{"a":[null],"b":1}})", 39},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(c.text.size(), c.length);
    const auto frame = seal_call_signal(offer_, sender_, counter_, c.message);
    ASSERT_TRUE(frame) << frame.error().to_string();
    // The length takes two bytes, the low one first. These texts are all shorter than 256 bytes,
    // so the high byte is 0.
    Bytes expected = {static_cast<std::uint8_t>(c.length), 0};
    expected.insert(expected.end(), c.text.begin(), c.text.end());
    // The prefix is two bytes long, so an odd text makes the whole plaintext odd. For 35 bytes, 2
    // + 35 + 1 gives 38, and the frame is 8 + 38 + 16 = 62 bytes. The pad is not counted in the
    // prefix.
    if (c.length % 2 != 0) expected.push_back(0);
    EXPECT_EQ(plaintext_of(*frame), expected);
    EXPECT_EQ(frame->size(), 8 + expected.size() + 16);
  }
}

TEST_F(SignalFramesTest, AReadyFrameIs42BytesAndTheFramesCountUpFromOne) {
  const auto first = seal_call_signal(offer_, sender_, counter_, object({{"kind", "ready"}}));
  const auto second = seal_call_signal(offer_, sender_, counter_, object({{"kind", "ready"}}));
  ASSERT_TRUE(first && second);
  // 8 bytes of number, 2 of length, 16 of text and 16 of tag.
  EXPECT_EQ(first->size(), 42U);
  EXPECT_EQ(Bytes(first->begin(), first->begin() + 8), hex_bytes("0000000000000001"));
  EXPECT_EQ(Bytes(second->begin(), second->begin() + 8), hex_bytes("0000000000000002"));
  EXPECT_EQ(counter_.load(), 2U);
}

TEST_F(SignalFramesTest, ATextOfThirtyThousandBytesSealsAndOneMoreFailsWithoutCounting) {
  // The empty message measures the fixed part, {"kind":"x","pad":""}, which is 21 bytes. The rest
  // is filled with a letter that needs no escape, so a text of 30000 bytes has 29979 of them and
  // each further one adds exactly one byte.
  const std::string frame_text = wire::write_value(object({{"kind", "x"}, {"pad", ""}}));
  const auto message_of = [&](std::size_t size) {
    return object({{"kind", "x"}, {"pad", std::string(size - frame_text.size(), 'a')}});
  };
  ASSERT_EQ(wire::write_value(message_of(kMaxSignalText)).size(), kMaxSignalText);

  const auto largest = seal_call_signal(offer_, sender_, counter_, message_of(kMaxSignalText));
  ASSERT_TRUE(largest) << largest.error().to_string();
  // The largest text has an even length, so the frame has no pad byte.
  EXPECT_EQ(largest->size(), 8 + 2 + kMaxSignalText + 16);
  EXPECT_EQ(counter_.load(), 1U);

  const auto too_large =
      seal_call_signal(offer_, sender_, counter_, message_of(kMaxSignalText + 1));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().to_string(), kSignalTooLarge);
  // The size is checked before a number is taken, so a refused message leaves no gap in the
  // sequence.
  EXPECT_EQ(counter_.load(), 1U);
}

TEST_F(SignalFramesTest, AFailedEncryptionGivesItsOutermostMessageAndUsesItsNumber) {
  // Four base64 characters hold just three bytes, too few for a key of 32. The failure comes from
  // the encryption, after the number was taken, so the counter moves to 1 here, unlike with a
  // message that is too large.
  offer_.key = "AAEC";
  const auto sealed = seal_call_signal(offer_, sender_, counter_, object({{"kind", "ready"}}));
  ASSERT_FALSE(sealed);
  // The expected text comes from the same failure met directly, so this test does not depend on
  // its wording. The sealed error must carry only the outermost phrase and no contexts.
  const auto direct = crypto::encrypt_call_frame(offer_, sender_, 1, Bytes(2));
  ASSERT_FALSE(direct);
  EXPECT_EQ(sealed.error().to_string(), direct.error().outermost_phrase());
  EXPECT_TRUE(sealed.error().contexts().empty());
  EXPECT_EQ(counter_.load(), 1U);
}

TEST_F(SignalFramesTest, SealsTheKnownFrames) {
  const Bytes ready_plaintext = [] {
    Bytes bytes = {16, 0};
    const auto text = text_bytes(R"({"kind":"ready"})");
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
  }();
  const Bytes muted_plaintext = [] {
    Bytes bytes = {35, 0};
    const auto text = text_bytes(R"({"kind":"media_state","muted":true})");
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
  }();
  const Bytes ready = hex_bytes(
      "0000000000000001279a8c465ee58b62373d6db4ab8afa35e38eb2dfa2774faeec3e2286c14f74b39edc");
  const std::string muted =
      "AAAAAAAAAAJbM6RaFRZcdPvMwyluVpZ4mlZczuqFrmhtYs+ZUAbuWA8PIBrW9UQ8l3MIFBLicLBd/f7epnI=";
  // The known frames are first confirmed with libsodium alone. If these two checks fail, the
  // constants or seal_by_hand are at fault, and seal_call_signal has not yet been called.
  ASSERT_EQ(seal_by_hand(1, ready_plaintext), ready);
  ASSERT_EQ(base64_encode(seal_by_hand(2, muted_plaintext), Base64::std_padded), muted);

  const auto first = seal_call_signal(offer_, sender_, counter_, object({{"kind", "ready"}}));
  // The second seal takes number 2 from the shared counter, so the order of the two seals matters
  // to the expected bytes.
  const auto second = seal_call_signal(offer_, sender_, counter_,
                                       object({{"kind", "media_state"}, {"muted", true}}));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, ready);
  EXPECT_EQ(base64_encode(*second, Base64::std_padded), muted);
}

TEST_F(SignalFramesTest, OpensWhatTheSenderSealed) {
  // Nested members, a zero and text outside ASCII must all survive the round trip unchanged.
  const Value message = object({{"kind", "ice_candidate"},
                                {"candidate", object({{"sdp", "candidate:1 1 udp 1 ::1 9 typ host"},
                                                      {"index", std::uint64_t{0}}})},
                                {"reason", "Звонок завершён"}});
  const auto frame = seal_call_signal(offer_, sender_, counter_, message);
  ASSERT_TRUE(frame);
  const auto opened = open_call_signal(offer_, sender_, *frame);
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(*opened, message);
}

TEST_F(SignalFramesTest, OpeningRefusesWithTheTextOfWhatFailed) {
  const auto ready = seal_call_signal(offer_, sender_, counter_, object({{"kind", "ready"}}));
  ASSERT_TRUE(ready);
  // The offer's key text is base64 without padding, so the same key with "=" after it must be
  // refused when it is decoded, before the frame is authenticated.
  auto padded_key = offer_;
  padded_key.key += "=";
  // The nine bytes are complete JSON in themselves, so only the length prefix, one too high, can
  // cause the refusal.
  const Bytes nine_after_ten = {10, 0, '{', '"', 'a', '"', ':', '1', '2', '3', '}'};
  const Bytes unparsable = {3, 0, '{', 'x', '}', 0};

  struct Case {
    std::string name;
    wire::CallOfferContent offer;
    Uuid sender;
    Bytes frame;
    std::string expected;
  };
  // A frame of 25 bytes leaves a single byte beside the 8 of the number and the 16 of the tag. The
  // other sender differs in the last digit only, but the sender id goes into both the nonce and
  // the associated data, so authentication fails.
  const std::vector<Case> cases = {
      {"a 25-byte frame", offer_, sender_, Bytes(ready->begin(), ready->begin() + 25),
       "unsupported or truncated call frame"},
      {"another sender", offer_, uuid("11111111-2222-4333-8444-555555555556"), *ready,
       "authenticate call frame"},
      {"a padded key text", padded_key, sender_, *ready, "decode call key"},
      {"a prefix of 10 with 9 bytes after it", offer_, sender_, seal_by_hand(5, nine_after_ten),
       std::string(kCorruptSignal)},
      {"a text that is no JSON", offer_, sender_, seal_by_hand(6, unparsable),
       wire::parse_value("{x}").error().to_string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = open_call_signal(c.offer, c.sender, c.frame);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().to_string(), c.expected);
  }
}

TEST_F(SignalFramesTest, BytesAfterTheTextAreIgnored) {
  // The prefix says 2, so only the two braces are parsed. The four bytes after them may hold
  // anything, even 0xFF, which cannot occur in UTF-8.
  const Bytes surplus = {2, 0, '{', '}', 'x', 'y', 0xFF, 0};
  const auto opened = open_call_signal(offer_, sender_, seal_by_hand(9, surplus));
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(*opened, object({}));
}

}  // namespace
}  // namespace zb::call
