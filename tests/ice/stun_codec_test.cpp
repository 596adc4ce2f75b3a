/*
 * Checks the STUN codec from both ends: known sample messages are decoded, read, verified and
 * encoded back byte for byte, and messages built here pass through encode() and decode() before
 * their values are compared. Two helpers serve the tests: one turns a refused message into a test
 * failure, the other reduces a message to the order of its attribute types. Where a message is
 * signed, the integrity goes in before the fingerprint, since each covers what precedes it.
 * Malformed input is matched on the exact error text, so rewording an error in the decoder breaks
 * a test here.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "stun/stun_attributes.hpp"
#include "stun/stun_integrity.hpp"
#include "stun/stun_message.hpp"
#include "stun_samples.hpp"
#include "zb/base/random.hpp"

namespace zb::ice::stun {
namespace {

using boost::asio::ip::make_address;

// Throws when the bytes are refused, so the test fails with the decoder's own error text instead
// of reading an empty result. Use it only for bytes that must decode; tests of refusals call
// decode() directly.
Message decoded(const std::vector<std::uint8_t>& bytes) {
  auto message = decode(bytes);
  if (!message) throw std::runtime_error(message.error().to_string());
  return std::move(*message);
}

// Keeps message order and duplicates, so comparing the result also catches a moved or repeated
// attribute.
std::vector<std::uint16_t> types_of(const Message& message) {
  std::vector<std::uint16_t> types;
  for (const auto& attribute : message.attributes) types.push_back(attribute.type);
  return types;
}

const auto kKey = short_term_key(test::kSamplePassword);

TEST(StunCodecTest, TheSampleRequestDecodesAndItsIntegrityAndFingerprintCheck) {
  const Message request = decoded(test::kSampleRequest);
  EXPECT_EQ(request.type, kBindingRequest);
  EXPECT_EQ(transaction_id_debug(request.transaction_id),
            "TransactionId([183, 231, 167, 1, 188, 52, 214, 134, 250, 135, 223, 174])");
  EXPECT_EQ(types_of(request),
            (std::vector<std::uint16_t>{kAttrSoftware, kAttrPriority, kAttrIceControlled,
                                        kAttrUsername, kAttrMessageIntegrity, kAttrFingerprint}));
  EXPECT_EQ(get_text(request, kAttrUsername), "evtj:h6vY");
  EXPECT_EQ(get_text(request, kAttrSoftware), "STUN test client");
  EXPECT_EQ(get_u32(request, kAttrPriority), 0x6e0001ffu);
  EXPECT_EQ(get_u64(request, kAttrIceControlled), 0x932ff9b151263b36u);
  EXPECT_TRUE(verify_message_integrity(request, kKey));
  EXPECT_TRUE(check_fingerprint(request));
  // The same message under another password must fail, which shows that the check depends on the
  // key and not only on the attribute being there.
  EXPECT_FALSE(verify_message_integrity(request, short_term_key("VOkJxbRl1RmTxUk/WvJxBT")));

  auto tampered = test::kSampleRequest;
  // The header takes 20 bytes and the attribute header 4, so the value starts at 24 and index 30
  // is its seventh byte. Only text changes, no length or type, so the message still decodes and
  // just the two checks can notice.
  tampered[30] ^= 0x01;  // inside SOFTWARE
  const Message changed = decoded(tampered);
  EXPECT_FALSE(verify_message_integrity(changed, kKey));
  EXPECT_FALSE(check_fingerprint(changed));
}

TEST(StunCodecTest, TheSampleResponsesCarryTheirMappedAddresses) {
  // The rows refer to the sample vectors instead of copying them, which works because the samples
  // outlive the test.
  const struct {
    const std::vector<std::uint8_t>& bytes;
    SocketAddr mapped;
  } cases[] = {
      {test::kSampleResponseV4, {make_address("192.0.2.1"), 32853}},
      {test::kSampleResponseV6, {make_address("2001:db8:1234:5678:11:2233:4455:6677"), 32853}},
  };
  for (const auto& row : cases) {
    const Message response = decoded(row.bytes);
    EXPECT_EQ(response.type, kBindingSuccess);
    EXPECT_EQ(get_xor_address(response, kAttrXorMappedAddress), row.mapped);
    EXPECT_TRUE(verify_message_integrity(response, kKey));
    EXPECT_TRUE(check_fingerprint(response));
  }
}

TEST(StunCodecTest, ReencodingTheSamplesGivesTheirBytes) {
  for (const auto* bytes :
       {&test::kSampleRequest, &test::kSampleResponseV4, &test::kSampleResponseV6}) {
    const Message message = decoded(*bytes);
    // Whole byte strings are compared, so the length field and the padding bytes must come back
    // too, not just the attribute values.
    EXPECT_EQ(message.encode(), *bytes);

    // The same values with integrity and fingerprint computed anew.
    Message rebuilt = message;
    // Drops the last two attributes, the integrity and the fingerprint, so that both can be
    // computed again over the same preceding bytes. The next two calls must stay in this order:
    // the fingerprint also covers the integrity.
    rebuilt.attributes.resize(rebuilt.attributes.size() - 2);
    ASSERT_TRUE(add_message_integrity(rebuilt, kKey));
    add_fingerprint(rebuilt);
    EXPECT_EQ(rebuilt.encode(), *bytes);
  }
}

TEST(StunCodecTest, AResponseBuiltHereCarriesTheAddressAndVerifies) {
  SeededRandom random(3);
  // Both families are needed: an IPv4 address is masked with the magic cookie alone, an IPv6
  // address with the cookie and the transaction ID, so only the second notices a wrong ID.
  for (const char* ip : {"203.0.113.9", "2001:db8::7"}) {
    Message response{kBindingSuccess, new_transaction_id(random), {}};
    const SocketAddr remote{make_address(ip), 40000};
    add_xor_address(response, kAttrXorMappedAddress, remote);
    ASSERT_TRUE(add_message_integrity(response, short_term_key("local-password")));
    add_fingerprint(response);
    const Message back = decoded(response.encode());
    EXPECT_EQ(get_xor_address(back, kAttrXorMappedAddress), remote) << ip;
    EXPECT_TRUE(verify_message_integrity(back, short_term_key("local-password"))) << ip;
    EXPECT_TRUE(check_fingerprint(back)) << ip;
  }
}

TEST(StunCodecTest, MalformedMessagesAreRefused) {
  const std::vector<std::uint8_t> header = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1,  2,
                                            3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
  // Appends the body to a valid header and sets the length to match, so that a row fails for its
  // attribute and not for its length. Only the low length byte is written, so a body must stay
  // below 256 bytes.
  auto with_body = [&](std::vector<std::uint8_t> body) {
    auto bytes = header;
    bytes[3] = static_cast<std::uint8_t>(body.size());
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
  };
  auto bad_cookie = header;
  bad_cookie[7] = 0x43;
  auto top_bits = header;
  top_bits[0] = 0x40;
  auto long_length = with_body({0x00, 0x06, 0x00, 0x00});
  // The header now promises 8 bytes while only the 4 bytes of one empty attribute follow.
  long_length[3] = 8;
  // The order of the checks shows in the texts: in the padding row the body is 4 + 1 = 5 bytes and
  // the header length agrees, so the fault is found at the attribute, which needs 3 more bytes to
  // reach a multiple of 4.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* error;
  } cases[] = {
      {"short header",
       {header.begin(), header.begin() + 19},
       "stun: message shorter than its header"},
      {"bad cookie", bad_cookie, "stun: no magic cookie"},
      {"top bits", top_bits, "stun: the first two bits of the message are not zero"},
      {"length beyond the message", long_length,
       "stun: message length 8 but 4 bytes follow the header"},
      {"truncated attribute header", with_body({0x00, 0x06}), "stun: truncated attribute header"},
      {"value beyond the message", with_body({0x00, 0x06, 0x00, 0x08, 'a', 'b', 'c', 'd'}),
       "stun: attribute 0x0006 of 8 bytes runs past the message"},
      {"missing padding", with_body({0x00, 0x06, 0x00, 0x01, 'a'}),
       "stun: attribute 0x0006 lacks its padding"},
  };
  for (const auto& row : cases) {
    const auto message = decode(row.bytes);
    ASSERT_FALSE(message) << row.name;
    EXPECT_EQ(message.error().to_string(), row.error) << row.name;
  }
  // The counterpart to the padding row: a value of length 0 already ends on a 4-byte boundary, so
  // the message may end right there.
  EXPECT_TRUE(decode(with_body({0x00, 0x25, 0x00, 0x00}))) << "an empty attribute needs no padding";
}

TEST(StunCodecTest, TheAuthenticatedViewEndsAtTheIntegrityAndKeepsAFinalFingerprint) {
  constexpr std::uint16_t kUse = kAttrUseCandidate;
  constexpr std::uint16_t kUser = kAttrUsername;
  constexpr std::uint16_t kIntegrity = kAttrMessageIntegrity;
  constexpr std::uint16_t kPrint = kAttrFingerprint;
  struct Case {
    std::vector<std::uint16_t> attributes;
    std::vector<std::uint16_t> seen;
  };
  // Without an integrity the view is the whole message. With one, what follows it is dropped,
  // except a fingerprint in the very last place: in the fifth row the fingerprint is followed by
  // another attribute, so both go. In the last row the first integrity sets the end, not the
  // second.
  const Case cases[] = {
      {{kUser, kUse, kPrint}, {kUser, kUse, kPrint}},  // nothing to authenticate: all of it
      {{kUser, kIntegrity}, {kUser, kIntegrity}},
      {{kUser, kIntegrity, kPrint}, {kUser, kIntegrity, kPrint}},
      {{kUser, kIntegrity, kUse, kPrint}, {kUser, kIntegrity, kPrint}},
      {{kUser, kIntegrity, kPrint, kUse}, {kUser, kIntegrity}},
      {{kUser, kIntegrity, kUse, kIntegrity}, {kUser, kIntegrity}},
  };
  for (const Case& c : cases) {
    Message message{kBindingRequest, {7}, {}};
    // The one-byte values are fillers and no integrity is computed, because authenticated() is
    // judged here by the position of the types alone.
    for (const auto type : c.attributes) message.add(type, {static_cast<std::uint8_t>(type)});
    const Message seen = message.authenticated();
    EXPECT_EQ(types_of(seen), c.seen);
    EXPECT_EQ(seen.transaction_id, message.transaction_id);
  }
}

TEST(StunCodecTest, MessageTypesInterleaveMethodAndClass) {
  // The two class bits sit at 0x0010 and 0x0100 with the method bits spread around them. For
  // method 0xabc the low four bits stay as 0x000c, the next three (011) move up one place to
  // 0x0060 and the top five (10101) move up two to 0x2a00, which gives 0x2a6c. That row also shows
  // that an unnamed method survives both directions and prints as hex.
  const struct {
    MessageType type;
    std::uint16_t value;
    const char* text;
  } cases[] = {
      {kBindingRequest, 0x0001, "Binding request"},
      {kBindingSuccess, 0x0101, "Binding success response"},
      {{StunMethod::Binding, StunClass::ErrorResponse}, 0x0111, "Binding error response"},
      {{StunMethod::Binding, StunClass::Indication}, 0x0011, "Binding indication"},
      {{StunMethod::Allocate, StunClass::ErrorResponse}, 0x0113, "Allocate error response"},
      {{StunMethod::ChannelBind, StunClass::SuccessResponse},
       0x0109,
       "ChannelBind success response"},
      {{StunMethod::Data, StunClass::Indication}, 0x0017, "Data indication"},
      {{static_cast<StunMethod>(0xabc), StunClass::Request}, 0x2a6c, "0xabc request"},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(row.type.value(), row.value) << row.text;
    EXPECT_EQ(MessageType::from_value(row.value), row.type) << row.text;
    EXPECT_EQ(row.type.text(), row.text);
  }
}

TEST(StunCodecTest, TurnAttributesReadBackAndWrongSizesAreRefused) {
  Message message{{StunMethod::Allocate, StunClass::ErrorResponse}, {}, {}};
  // A nonzero transaction ID matters for the IPv6 peer address below, whose mask includes it; with
  // zeros, a codec that left the ID out would still pass.
  message.transaction_id[0] = 0x5a;
  add_error_code(message, {438, "Stale Nonce"});
  add_requested_transport(message, kTransportUdp);
  add_channel_number(message, 0x4001);
  add_u32(message, kAttrLifetime, 600);
  add_xor_address(message, kAttrXorPeerAddress, {make_address("2001:db8::9"), 3478});
  add_xor_address(message, kAttrXorRelayedAddress, {make_address("198.51.100.4"), 50000});
  add_text(message, kAttrRealm, "realm.example");
  // Three bytes need one byte of padding, which must not show up in the value that is read back.
  message.add(kAttrData, {1, 2, 3});
  const Message back = decoded(message.encode());
  ASSERT_EQ(back, message);
  const auto error = get_error_code(back);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 438);
  EXPECT_EQ(error->reason, "Stale Nonce");
  EXPECT_EQ(get_requested_transport(back), kTransportUdp);
  EXPECT_EQ(get_channel_number(back), 0x4001);
  EXPECT_EQ(get_u32(back, kAttrLifetime), 600u);
  EXPECT_EQ(get_xor_address(back, kAttrXorPeerAddress),
            (SocketAddr{make_address("2001:db8::9"), 3478}));
  EXPECT_EQ(get_xor_address(back, kAttrXorRelayedAddress),
            (SocketAddr{make_address("198.51.100.4"), 50000}));
  EXPECT_EQ(get_text(back, kAttrRealm), "realm.example");

  // The typed readers check the size: a 32-bit lifetime is refused as a 64-bit value rather than
  // widened.
  EXPECT_EQ(get_u64(back, kAttrLifetime).error().to_string(),
            "stun: attribute 0x000d has 4 bytes instead of 8");
  EXPECT_EQ(get_text(back, kAttrNonce).error().to_string(), "stun: attribute 0x0015 not found");
  EXPECT_FALSE(get_xor_address(back, kAttrData)) << "three bytes are no address";
}

TEST(StunCodecTest, TheLongTermKeyIsTheDigestOfTheJoinedCredentials) {
  // The digest is MD5 over the user name, realm and password joined with colons, so the key has 16
  // bytes whatever the length of the credentials.
  const auto key = long_term_key("user", "realm.example", "pass");
  ASSERT_TRUE(key);
  const std::vector<std::uint8_t> expected = {0x9f, 0xc7, 0xd9, 0xe2, 0xd9, 0x85, 0x1f, 0xe9,
                                              0x6e, 0x3e, 0x59, 0x32, 0x99, 0x1c, 0xad, 0x9f};
  EXPECT_EQ(*key, expected);
}

TEST(StunCodecTest, OnlyAHeaderWithTheCookieLooksLikeStun) {
  EXPECT_TRUE(looks_like_stun(test::kSampleRequest));
  EXPECT_FALSE(looks_like_stun({test::kSampleRequest.data(), 19}));
  auto dtls = test::kSampleRequest;
  // Byte 4 is the first byte of the cookie. The type, the length and the total size are unchanged,
  // so the cookie alone must decide.
  dtls[4] = 0x16;
  EXPECT_FALSE(looks_like_stun(dtls));
}

}  // namespace
}  // namespace zb::ice::stun
