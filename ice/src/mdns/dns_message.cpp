/*
 * Converts DNS packets to and from message structures, and builds and interprets the address
 * records they carry. Decoding runs one bounds-checked reader over the packet in wire order:
 * header, questions, then answers, with the first failure ending the whole read. Encoding appends
 * the same fields to a growing byte vector in the same order, and writes names in full. Numbers
 * are big-endian in both directions. Class values pass through with their top bit intact, and it
 * is masked off only where an address is taken from a record.
 */
#include "mdns/dns_message.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace zb::ice::mdns {

namespace {

// Reads from a packet at a moving offset; every read checks that the bytes are there.
class Reader {
 public:
  // The reader keeps only a view, so the packet's bytes must outlive it. Throughout, offset_ never
  // exceeds the packet size, which keeps the subtractions in the length checks from wrapping
  // round.
  explicit Reader(std::span<const std::uint8_t> packet) : packet_(packet) {}

  std::size_t offset() const { return offset_; }

  // Big-endian: the bytes 0x01 0x02 give 258. The offset moves only on success, and `what` serves
  // only to name the field in the error.
  Result<std::uint16_t> u16(std::string_view what) {
    if (packet_.size() - offset_ < 2) return fail(fmt::format("{} runs past the packet", what));
    const auto value = static_cast<std::uint16_t>((packet_[offset_] << 8) | packet_[offset_ + 1]);
    offset_ += 2;
    return value;
  }

  // The high half comes first on the wire, so the two reads must stay in this order. If the second
  // fails, the offset has already passed the first half; callers give up on the message then.
  Result<std::uint32_t> u32(std::string_view what) {
    auto high = u16(what);
    if (!high) return std::unexpected(std::move(high.error()));
    auto low = u16(what);
    if (!low) return std::unexpected(std::move(low.error()));
    return (std::uint32_t{*high} << 16) | *low;
  }

  // The length usually comes from the packet itself, so it is compared with what is left before
  // any memory is taken. The result is a copy and stays valid after the packet buffer is reused.
  Result<std::vector<std::uint8_t>> bytes(std::size_t length, std::string_view what) {
    if (packet_.size() - offset_ < length) {
      return fail(fmt::format("{} runs past the packet", what));
    }
    const auto start = packet_.begin() + static_cast<std::ptrdiff_t>(offset_);
    offset_ += length;
    return std::vector<std::uint8_t>(start, start + static_cast<std::ptrdiff_t>(length));
  }

  // A name at the offset, following compression pointers; the offset moves past the name as
  // it stands here (past its first pointer when it has one).
  Result<std::string> name() {
    std::string text;
    // A separate cursor walks the name because a pointer can send it back to earlier bytes, while
    // offset_ has to end up after the name's first appearance.
    std::size_t at = offset_;
    std::size_t wire_length = 0;
    int jumps = 0;
    bool jumped = false;
    while (true) {
      if (at >= packet_.size()) return fail("a name runs past the packet");
      const std::uint8_t length = packet_[at];
      // Both top bits set mark a two-byte pointer, whose other 14 bits are an offset from the
      // start of the packet: 0xC0 0x0C points to byte 12, just after the header.
      if ((length & 0xC0) == 0xC0) {
        if (at + 1 >= packet_.size()) return fail("a compression pointer runs past the packet");
        const std::size_t target = (std::size_t{length & 0x3Fu} << 8) | packet_[at + 1];
        // The backwards rule alone does not end every loop: labels read after a jump can lead
        // forward to the same pointer again. The jump limit stops that, by accepting 16 pointers
        // and refusing the 17th.
        if (target >= at) return fail("a compression pointer does not point backwards");
        if (++jumps > kMaxPointerJumps) return fail("a name has too many compression pointers");
        // Only the first pointer settles where the next field begins, two bytes after it. Later
        // pointers lie in text that was jumped to and must not move the offset.
        if (!jumped) offset_ = at + 2;
        jumped = true;
        at = target;
        continue;
      }
      // With pointers handled above, this rejects the patterns 01 and 10, so from here on the
      // length is at most 63.
      if ((length & 0xC0) != 0) return fail("a name has a label of a reserved type");
      // Counts each label with its length byte, and the closing zero byte as well: "printer.local"
      // is 8 + 6 + 1 = 15. Labels reached through pointers count too, so compression cannot
      // produce a longer name.
      wire_length += 1 + length;
      if (wire_length > kMaxNameWireLength) return fail("a name is longer than 255 bytes");
      // A zero length ends the name. When it is the first byte, the name is the root and the text
      // is empty.
      if (length == 0) {
        if (!jumped) offset_ = at + 1;
        return text;
      }
      if (packet_.size() - at - 1 < length) return fail("a label runs past the packet");
      const auto* label = reinterpret_cast<const char*>(packet_.data() + at + 1);
      const std::string_view label_text(label, length);
      // Once joined, a label "a.b" would look the same as the labels "a" and "b", so the text
      // could no longer be matched or written back faithfully.
      if (label_text.find('.') != std::string_view::npos) return fail("a label holds a \".\"");
      if (!text.empty()) text.push_back('.');
      text.append(label_text);
      at += 1 + length;
    }
  }

 private:
  std::span<const std::uint8_t> packet_;
  std::size_t offset_ = 0;
};

// High byte first, the reverse of Reader::u16; put_u32 builds on it, so a TTL of 120 becomes 00 00
// 00 78.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  put_u16(out, static_cast<std::uint16_t>(value >> 16));
  put_u16(out, static_cast<std::uint16_t>(value));
}

// Splits the text at its dots and writes each label behind its length byte. An empty name writes
// just the closing zero. On failure the labels already written stay in `out`, so the caller has to
// discard it.
Status put_name(std::vector<std::uint8_t>& out, std::string_view name) {
  // Starts at 1 for the closing zero byte, so that the limit means the same here as in
  // Reader::name().
  std::size_t wire_length = 1;
  while (!name.empty()) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty()) return fail("a name has an empty label");
    if (label.size() > kMaxLabelLength) return fail("a name has a label longer than 63 bytes");
    wire_length += 1 + label.size();
    if (wire_length > kMaxNameWireLength) return fail("a name is longer than 255 bytes");
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
    // A trailing dot leaves nothing after it; without this test the loop would simply end and "a."
    // would be written as "a".
    if (name.empty()) return fail("a name has an empty label");
  }
  out.push_back(0);
  return {};
}

Result<DnsQuestion> read_question(Reader& reader) {
  DnsQuestion question;
  auto name = reader.name();
  if (!name) return std::unexpected(std::move(name.error()));
  question.name = std::move(*name);
  auto type = reader.u16("a question");
  if (!type) return std::unexpected(std::move(type.error()));
  auto klass = reader.u16("a question");
  if (!klass) return std::unexpected(std::move(klass.error()));
  question.type = *type;
  question.klass = *klass;
  return question;
}

// Reads the fixed fields in wire order and then as many data bytes as the length field says. The
// data is kept raw for every type, so a name inside it is not expanded. The smallest record is 1 +
// 2 + 2 + 4 + 2 = 11 bytes.
Result<DnsRecord> read_record(Reader& reader) {
  DnsRecord record;
  auto name = reader.name();
  if (!name) return std::unexpected(std::move(name.error()));
  record.name = std::move(*name);
  auto type = reader.u16("a record");
  if (!type) return std::unexpected(std::move(type.error()));
  auto klass = reader.u16("a record");
  if (!klass) return std::unexpected(std::move(klass.error()));
  auto ttl = reader.u32("a record");
  if (!ttl) return std::unexpected(std::move(ttl.error()));
  auto length = reader.u16("a record");
  if (!length) return std::unexpected(std::move(length.error()));
  auto data = reader.bytes(*length, "a record's data");
  if (!data) return std::unexpected(std::move(data.error()));
  record.type = *type;
  record.klass = *klass;
  record.ttl = *ttl;
  record.data = std::move(*data);
  return record;
}

}  // namespace

// The cache-flush bit is masked first, so class 0x8001 counts as IN. A record whose data length
// does not suit its type gives no address and is not treated as an error.
std::optional<boost::asio::ip::address> DnsRecord::address() const {
  if ((klass & ~kClassTopBit) != kClassIn) return std::nullopt;
  if (type == kTypeA && data.size() == 4) {
    std::array<unsigned char, 4> bytes{};
    std::copy(data.begin(), data.end(), bytes.begin());
    return boost::asio::ip::address_v4(bytes);
  }
  if (type == kTypeAaaa && data.size() == 16) {
    std::array<unsigned char, 16> bytes{};
    std::copy(data.begin(), data.end(), bytes.begin());
    return boost::asio::ip::address_v6(bytes);
  }
  return std::nullopt;
}

Result<DnsMessage> decode_dns_message(std::span<const std::uint8_t> packet) {
  Reader reader(packet);
  DnsMessage message;
  std::array<std::uint16_t, 6> fields{};
  for (auto& field : fields) {
    auto value = reader.u16("the header");
    if (!value) return with_context<DnsMessage>(std::unexpected(value.error()), "read DNS message");
    field = *value;
  }
  message.header = {fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]};
  // Each question takes at least 5 bytes and each record 11, so counts beyond what the packet
  // can hold are refused before anything is reserved.
  const std::size_t rest = packet.size() - kHeaderSize;
  // The six header reads have succeeded, so the subtraction for `rest` cannot wrap. A 40-byte
  // packet leaves 28: one question and two answers need at least 27 and pass, one and three need
  // 38 and are refused. Passing proves only the minimum, so the reads below still check every
  // length.
  if (std::size_t{message.header.question_count} * 5 +
          std::size_t{message.header.answer_count} * 11 >
      rest) {
    return with_context<DnsMessage>(fail("the counts do not fit the packet"), "read DNS message");
  }
  for (std::uint16_t k = 0; k < message.header.question_count; ++k) {
    auto question = read_question(reader);
    if (!question) {
      return with_context<DnsMessage>(std::unexpected(question.error()), "read DNS message");
    }
    message.questions.push_back(std::move(*question));
  }
  for (std::uint16_t k = 0; k < message.header.answer_count; ++k) {
    auto record = read_record(reader);
    if (!record)
      return with_context<DnsMessage>(std::unexpected(record.error()), "read DNS message");
    message.answers.push_back(std::move(*record));
  }
  // Bytes after the last answer are ignored. The authority and additional counts remain in the
  // header for callers to see.
  return message;
}

Result<std::vector<std::uint8_t>> encode_dns_message(const DnsMessage& message) {
  std::vector<std::uint8_t> out;
  out.reserve(512);
  put_u16(out, message.header.id);
  put_u16(out, message.header.flags);
  // The counts come from the vectors and not from the header, so a caller need only fill in the
  // id, the flags and the lists.
  put_u16(out, static_cast<std::uint16_t>(message.questions.size()));
  put_u16(out, static_cast<std::uint16_t>(message.answers.size()));
  put_u16(out, 0);
  put_u16(out, 0);
  for (const DnsQuestion& question : message.questions) {
    if (auto put = put_name(out, question.name); !put) {
      return with_context<std::vector<std::uint8_t>>(std::unexpected(put.error()),
                                                     "write DNS message");
    }
    put_u16(out, question.type);
    put_u16(out, question.klass);
  }
  for (const DnsRecord& record : message.answers) {
    if (auto put = put_name(out, record.name); !put) {
      return with_context<std::vector<std::uint8_t>>(std::unexpected(put.error()),
                                                     "write DNS message");
    }
    // The length field has 16 bits; a longer size would be cut by the cast below and no longer
    // match the bytes that follow it.
    if (record.data.size() > 0xFFFF) {
      return with_context<std::vector<std::uint8_t>>(fail("a record's data is too long"),
                                                     "write DNS message");
    }
    put_u16(out, record.type);
    put_u16(out, record.klass);
    put_u32(out, record.ttl);
    put_u16(out, static_cast<std::uint16_t>(record.data.size()));
    out.insert(out.end(), record.data.begin(), record.data.end());
  }
  return out;
}

// Folds only A to Z, independent of the locale, and leaves other bytes as they are, so
// "Printer.LOCAL" equals "printer.local". The size test comes first because std::equal reads as
// many characters of `b` as `a` has.
bool same_dns_name(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// to_bytes() gives network order, which is what DnsRecord::address() expects, so the address
// survives a round trip through both.
DnsRecord address_record(std::string name, const boost::asio::ip::address& ip, std::uint32_t ttl) {
  DnsRecord record;
  record.name = std::move(name);
  record.klass = kClassIn | kClassTopBit;
  record.ttl = ttl;
  if (ip.is_v4()) {
    record.type = kTypeA;
    const auto bytes = ip.to_v4().to_bytes();
    record.data.assign(bytes.begin(), bytes.end());
  } else {
    record.type = kTypeAaaa;
    const auto bytes = ip.to_v6().to_bytes();
    record.data.assign(bytes.begin(), bytes.end());
  }
  return record;
}

}  // namespace zb::ice::mdns
