/*
 * Checks the reading and writing of DNS messages. One test writes a message and reads it back; the
 * malformed and compressed packets are put together byte by byte from small helpers, because the
 * encoder would not produce them. Refusals are compared by their exact fault text, so a packet
 * turned down for another reason than the intended one fails the test.
 */
#include "mdns/dns_message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zb::ice::mdns {
namespace {

using boost::asio::ip::make_address;
using Bytes = std::vector<std::uint8_t>;

// A header with these question and answer counts.
Bytes header(std::uint16_t flags, std::uint8_t questions, std::uint8_t answers) {
  // The id and the last two counts stay zero, and each 16-bit count gets only its low byte, so a
  // count ends at 255. The header takes 12 bytes, which is why the first question's name lies at
  // offset 12 in the packets below.
  return {0,
          0,
          static_cast<std::uint8_t>(flags >> 8),
          static_cast<std::uint8_t>(flags),
          0,
          questions,
          0,
          answers,
          0,
          0,
          0,
          0};
}

Bytes operator+(Bytes a, const Bytes& b) {
  for (const std::uint8_t byte : b) a.push_back(byte);
  return a;
}

Bytes label(const std::string& text) {
  // The length goes in front as one byte and is not checked against the limit of 63. The zero byte
  // that ends a name is left to the caller, so that a test can leave it out or put a pointer
  // there.
  Bytes bytes{static_cast<std::uint8_t>(text.size())};
  for (const char c : text) bytes.push_back(static_cast<std::uint8_t>(c));
  return bytes;
}

// 12 bytes: 5 for "host", 6 for "local" and the end byte. Placed after a header, "host" starts at
// offset 12 and "local" at 17.
const Bytes kHostLocal = label("host") + label("local") + Bytes{0};
const Bytes kTypeClassA = {0, 1, 0, 1};

TEST(DnsMessage, QueryAndAnswerReadBackAsWritten) {
  DnsMessage message;
  message.header.flags = kFlagResponse | kFlagAuthoritative;
  message.questions.push_back({"abc-1.local", kTypeA, kClassIn});
  message.answers.push_back(address_record("abc-1.local", make_address("192.0.2.7"), 120));
  message.answers.push_back(address_record("Abc-1.LOCAL", make_address("fd00::7"), 60));

  const auto bytes = encode_dns_message(message);
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  const auto back = decode_dns_message(*bytes);
  ASSERT_TRUE(back) << back.error().to_string();

  EXPECT_TRUE(back->header.is_response());
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_EQ(back->questions[0].name, "abc-1.local");
  EXPECT_EQ(back->questions[0].type, kTypeA);
  ASSERT_EQ(back->answers.size(), 2u);
  EXPECT_EQ(back->answers[0].address(), make_address("192.0.2.7"));
  // The record comes from address_record(), which sets the top bit of the class besides IN;
  // reading keeps that bit.
  EXPECT_EQ(back->answers[0].klass, kClassIn | kClassTopBit);
  EXPECT_EQ(back->answers[0].ttl, 120u);
  EXPECT_EQ(back->answers[1].address(), make_address("fd00::7"));
  // The spelling survives the round trip: case is ignored only when names are compared, not when
  // they are stored.
  EXPECT_EQ(back->answers[1].name, "Abc-1.LOCAL");
}

TEST(DnsMessage, CompressedNamesAreFollowed) {
  // The answer's name points at the question's name (offset 12), and a second answer's name is
  // one label before a pointer to the ".local" of the first (offset 17).
  const Bytes packet = header(kFlagResponse, 1, 2) + kHostLocal + kTypeClassA + Bytes{0xC0, 12} +
                       kTypeClassA + Bytes{0, 0, 0, 9, 0, 4, 10, 0, 0, 1} + label("peer") +
                       Bytes{0xC0, 17} + kTypeClassA + Bytes{0, 0, 0, 9, 0, 4, 10, 0, 0, 2};
  // The question fills offsets 12 to 27 and the first answer 28 to 43. The second answer starts at
  // 44 with "peer", and its pointer at 49 leads to "local" at 17, giving "peer.local".
  const auto message = decode_dns_message(packet);
  ASSERT_TRUE(message) << message.error().to_string();
  ASSERT_EQ(message->answers.size(), 2u);
  EXPECT_EQ(message->answers[0].name, "host.local");
  EXPECT_EQ(message->answers[0].address(), make_address("10.0.0.1"));
  EXPECT_EQ(message->answers[1].name, "peer.local");
  EXPECT_EQ(message->answers[1].address(), make_address("10.0.0.2"));
}

TEST(DnsMessage, OnlyWellFormedAddressRecordsGiveAnAddress) {
  DnsRecord record = address_record("a.local", make_address("192.0.2.1"), 1);
  EXPECT_TRUE(record.address());
  // address() judges the record's current fields, so each change below spoils one of them in a
  // record that was good before; the record is built anew each time to keep the faults apart.
  record.data.pop_back();
  EXPECT_FALSE(record.address()) << "an A record of 3 bytes";
  record = address_record("a.local", make_address("192.0.2.1"), 1);
  record.klass = 3;
  EXPECT_FALSE(record.address()) << "another class than IN";
  record = address_record("a.local", make_address("192.0.2.1"), 1);
  record.type = 16;
  EXPECT_FALSE(record.address()) << "a TXT record";
}

struct BadPacket {
  const char* what;
  Bytes bytes;
  const char* fault;
};

std::string long_name_labels(int labels) {
  std::string name;
  for (int k = 0; k < labels; ++k) name += (k ? "." : "") + std::string(63, 'a');
  return name;
}

TEST(DnsMessage, MalformedPacketsAreRefusedWithTheirFault) {
  Bytes name_of_256;  // 4 labels of 63 bytes and one of 3: 4 * 64 + 4 + 1 = 261 bytes
  for (int k = 0; k < 4; ++k) name_of_256 = name_of_256 + label(std::string(63, 'a'));
  name_of_256 = name_of_256 + label("abc") + Bytes{0};
  // A question takes at least 5 bytes, an empty name plus type and class. Four questions therefore
  // need 20 bytes, while the second case has 16 after its header. The other question cases carry
  // at least 5 bytes, so that they get past the counts to their own fault: the label of length 9,
  // for instance, is padded to 5 bytes of content. In the "host" case the zero byte ends the name
  // and leaves 1 byte where type and class need 4.
  const std::vector<BadPacket> cases = {
      {"a header cut short", Bytes(11, 0), "the header runs past the packet"},
      {"more questions than the packet can hold", header(0, 4, 0) + kHostLocal + kTypeClassA,
       "the counts do not fit the packet"},
      {"a label past the end", header(0, 1, 0) + Bytes{9, 'a', 'b'} + Bytes(3, 0),
       "a label runs past the packet"},
      {"a name without its end", header(0, 1, 0) + label("host") + Bytes{0, 1},
       "a question runs past the packet"},
      {"a pointer to itself", header(0, 1, 0) + Bytes{0xC0, 12} + kTypeClassA,
       "a compression pointer does not point backwards"},
      {"a pointer forwards", header(0, 1, 0) + Bytes{0xC0, 20} + kTypeClassA + kHostLocal,
       "a compression pointer does not point backwards"},
      {"a pointer cut short", header(0, 1, 0) + label("abcd") + Bytes{0xC0},
       "a compression pointer runs past the packet"},
      {"a reserved label type", header(0, 1, 0) + Bytes{0x40, 0} + kTypeClassA,
       "a name has a label of a reserved type"},
      {"a name over 255 bytes", header(0, 1, 0) + name_of_256 + kTypeClassA,
       "a name is longer than 255 bytes"},
      {"a record's data past the end",
       header(kFlagResponse, 0, 1) + kHostLocal + kTypeClassA + Bytes{0, 0, 0, 1, 0, 8, 1, 2},
       "a record's data runs past the packet"},
      {"a label with a dot", header(0, 1, 0) + label("a.b") + Bytes{0} + kTypeClassA,
       "a label holds a \".\""},
  };
  for (const auto& bad : cases) {
    const auto message = decode_dns_message(bad.bytes);
    ASSERT_FALSE(message) << bad.what;
    EXPECT_EQ(message.error().to_string(), std::string("read DNS message: ") + bad.fault)
        << bad.what;
  }
}

// A packet whose second answer is named by a chain of `pointers` compression pointers kept in
// the first answer's data: each points at the one before it, the first at the root name at
// offset 12. Reading that name takes `pointers` + 1 jumps.
Bytes pointer_chain(int pointers) {
  Bytes data;
  // Header 12, question 5, then the first answer's empty name 1, type and class 4, lifetime 4 and
  // data length 2: 12 + 5 + 11 = 28. A change to the packet's layout must change this number too.
  constexpr std::uint8_t kDataAt = 28;
  for (int k = 0; k < pointers; ++k) {
    data.push_back(0xC0);
    // For three pointers the targets are 12, 28 and 30. A target has to fit in the low byte, which
    // holds up to 114 pointers (28 + 2 * 113 = 254).
    data.push_back(static_cast<std::uint8_t>(k == 0 ? 12 : kDataAt + 2 * (k - 1)));
  }
  const Bytes record_fields =
      kTypeClassA + Bytes{0, 0, 0, 1, 0, static_cast<std::uint8_t>(data.size())};
  // With no pointers this would give offset 26, in the middle of the record's fields, so the chain
  // needs at least one.
  const auto last = static_cast<std::uint8_t>(kDataAt + 2 * (pointers - 1));
  return header(kFlagResponse, 1, 2) + Bytes{0} + kTypeClassA + Bytes{0} + record_fields + data +
         Bytes{0xC0, last} + kTypeClassA + Bytes{0, 0, 0, 1, 0, 0};
}

TEST(DnsMessage, PointerChasesEndAtTheirBounds) {
  // One pointer fewer than the bound makes exactly kMaxPointerJumps jumps, the most that is
  // allowed; the chain after it makes one more.
  const auto within = decode_dns_message(pointer_chain(kMaxPointerJumps - 1));
  ASSERT_TRUE(within) << within.error().to_string();
  EXPECT_EQ(within->answers.at(1).name, "");

  const auto beyond = decode_dns_message(pointer_chain(kMaxPointerJumps));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().cause(), "a name has too many compression pointers");

  // A long label followed by a pointer back to it: each pass adds the label, so the name would
  // grow forever; the length bound ends it before the jump bound.
  const auto looped = decode_dns_message(header(0, 1, 0) + label(std::string(63, 'a')) +
                                         Bytes{0xC0, 12} + kTypeClassA);
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().cause(), "a name is longer than 255 bytes");
}

TEST(DnsMessage, WritingRefusesNamesThatCannotBeOnTheWire) {
  const std::vector<std::pair<std::string, const char*>> cases = {
      {std::string(64, 'a') + ".local", "a name has a label longer than 63 bytes"},
      {"a..local", "a name has an empty label"},
      {".local", "a name has an empty label"},
      {"a.local.", "a name has an empty label"},
      {long_name_labels(4) + ".local", "a name is longer than 255 bytes"},
  };
  for (const auto& [name, fault] : cases) {
    DnsMessage message;
    message.questions.push_back({name, kTypeA, kClassIn});
    const auto bytes = encode_dns_message(message);
    ASSERT_FALSE(bytes) << name;
    EXPECT_EQ(bytes.error().to_string(), std::string("write DNS message: ") + fault) << name;
  }
  DnsMessage longest;
  // Three labels of 64 bytes with their lengths, one of 62 and the end byte: 192 + 62 + 1 = 255,
  // the greatest length allowed.
  longest.questions.push_back({long_name_labels(3) + "." + std::string(61, 'b'), kTypeA, kClassIn});
  EXPECT_TRUE(encode_dns_message(longest)) << "255 bytes on the wire fit";
}

TEST(DnsMessage, NamesCompareWithoutAsciiCase) {
  EXPECT_TRUE(same_dns_name("Host-1.LOCAL", "host-1.local"));
  EXPECT_FALSE(same_dns_name("host-1.local", "host-2.local"));
  // A final dot is not dropped before comparing, in line with the writer, which refuses "a.local."
  // for its empty label.
  EXPECT_FALSE(same_dns_name("host.local", "host.local."));
}

}  // namespace
}  // namespace zb::ice::mdns
