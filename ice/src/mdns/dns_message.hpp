#pragma once

// The small part of the DNS message format (RFC 1035) that multicast DNS (RFC 6762) needs here:
// the header, questions, and answer records, of which A and AAAA carry an address. Reading
// checks every length against the packet, follows compression pointers only backwards and at
// most kMaxPointerJumps times per name, and refuses names longer than 255 bytes on the wire.
// Authority and additional records are not read.

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zb/base/error.hpp"

namespace zb::ice::mdns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeAny = 255;
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint16_t kClassAny = 255;
// The top bit of a question's class asks for a unicast answer, of a record's class it flushes
// caches (RFC 6762 sections 5.4 and 10.2); neither is part of the class itself.
inline constexpr std::uint16_t kClassTopBit = 0x8000;
inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kMaxNameWireLength = 255;
inline constexpr std::size_t kMaxLabelLength = 63;
inline constexpr int kMaxPointerJumps = 16;

struct DnsHeader {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::uint16_t question_count = 0;
  std::uint16_t answer_count = 0;
  std::uint16_t authority_count = 0;
  std::uint16_t additional_count = 0;

  bool is_response() const { return (flags & kFlagResponse) != 0; }
};

// A name is held as its labels joined by "."; a label that holds a "." itself is refused.
struct DnsQuestion {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
};

struct DnsRecord {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  std::uint32_t ttl = 0;
  std::vector<std::uint8_t> data;

  // The address of an A record with 4 bytes of data or an AAAA record with 16, of class IN.
  std::optional<boost::asio::ip::address> address() const;
};

struct DnsMessage {
  DnsHeader header;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;
};

// Reads a message; an error names the first fault.
Result<DnsMessage> decode_dns_message(std::span<const std::uint8_t> packet);

// Writes a message without compression. Fails for a name with an empty label (other than the
// root), a label over 63 bytes or a "." inside one, or over 255 bytes on the wire.
Result<std::vector<std::uint8_t>> encode_dns_message(const DnsMessage& message);

// Two names are the same when they match byte for byte but for ASCII case (RFC 1035 2.3.3).
bool same_dns_name(std::string_view a, std::string_view b);

// An A record for an IPv4 address and an AAAA record for an IPv6 one, with the cache-flush bit.
DnsRecord address_record(std::string name, const boost::asio::ip::address& ip, std::uint32_t ttl);

}  // namespace zb::ice::mdns
