/*
 * Turns STUN messages into bytes and back, and joins or splits the method and class packed into
 * the message type. Decoding checks the header, then walks the attributes into a Message in input
 * order; encoding writes them back through encode_prefix, which also gives the integrity and
 * fingerprint code its partial messages. Nothing is shared between calls: a Message owns its
 * attribute bytes, and decode copies them out of the input.
 */
#include "stun/stun_message.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "stun/stun_attributes.hpp"

namespace zb::ice::stun {

namespace {

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// Has no bounds check: the caller must know that at + 1 is inside `bytes`.
std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// Rounds up to a multiple of 4: 5 gives 8, 8 stays 8 and 0 stays 0. The difference is at most 3,
// which is why Attribute::padding holds 3 bytes.
std::size_t padded(std::size_t length) {
  return (length + 3) & ~std::size_t{3};
}

std::size_t encoded_size(const Attribute& attribute) {
  return kAttributeHeaderSize + padded(attribute.value.size());
}

}  // namespace

std::string_view class_text(StunClass stun_class) {
  switch (stun_class) {
    case StunClass::Request:
      return "request";
    case StunClass::Indication:
      return "indication";
    case StunClass::SuccessResponse:
      return "success response";
    case StunClass::ErrorResponse:
      break;
  }
  return "error response";
}

std::string method_text(StunMethod method) {
  switch (method) {
    case StunMethod::Binding:
      return "Binding";
    case StunMethod::Allocate:
      return "Allocate";
    case StunMethod::Refresh:
      return "Refresh";
    case StunMethod::Send:
      return "Send";
    case StunMethod::Data:
      return "Data";
    case StunMethod::CreatePermission:
      return "CreatePermission";
    case StunMethod::ChannelBind:
      return "ChannelBind";
  }
  return fmt::format("0x{:x}", static_cast<std::uint16_t>(method));
}

// The method's 12 bits are M0-M3, M4-M6 and M7-M11 around the class bits C0 (bit 4) and C1
// (bit 8).
std::uint16_t MessageType::value() const {
  // An Allocate error response has m = 3 and c = 3: the method gives 0x003, C0 gives 0x010 and C1
  // gives 0x100, together 0x0113.
  const auto m = static_cast<std::uint16_t>(method);
  const auto c = static_cast<std::uint16_t>(stun_class);
  return static_cast<std::uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) |
                                    ((c & 0x1) << 4) | ((c & 0x2) << 7));
}

// The inverse of value(): takes the class bits out and closes the gaps they leave. 0x0113 gives m
// = 3 and c = 1 | 2 = 3. A method without an enumerator is kept as its number. The top two bits
// are ignored, so decode refuses them beforehand.
MessageType MessageType::from_value(std::uint16_t value) {
  const auto m = static_cast<std::uint16_t>((value & 0x000F) | ((value >> 1) & 0x0070) |
                                            ((value >> 2) & 0x0F80));
  const auto c = static_cast<std::uint8_t>(((value >> 4) & 0x1) | ((value >> 7) & 0x2));
  return {static_cast<StunMethod>(m), static_cast<StunClass>(c)};
}

std::string MessageType::text() const {
  return fmt::format("{} {}", method_text(method), class_text(stun_class));
}

TransactionId new_transaction_id(RandomSource& random) {
  TransactionId id{};
  random.fill(id);
  return id;
}

std::string transaction_id_debug(const TransactionId& id) {
  return fmt::format("TransactionId([{}])", fmt::join(id, ", "));
}

// The pointer leads into `attributes`, so adding or removing an attribute can leave it dangling.
const Attribute* Message::find(std::uint16_t attribute_type) const {
  for (const auto& attribute : attributes) {
    if (attribute.type == attribute_type) return &attribute;
  }
  return nullptr;
}

Message Message::authenticated() const {
  const auto integrity = std::ranges::find(attributes, kAttrMessageIntegrity, &Attribute::type);
  if (integrity == attributes.end()) return *this;
  // Of USERNAME, MESSAGE-INTEGRITY, SOFTWARE, FINGERPRINT, the copy keeps all but SOFTWARE. That
  // FINGERPRINT was computed with SOFTWARE in place, so check_fingerprint belongs on the message
  // as received, not on this copy.
  Message covered{type, transaction_id, {attributes.begin(), std::next(integrity)}};
  if (std::next(integrity) != attributes.end() && attributes.back().type == kAttrFingerprint) {
    covered.attributes.push_back(attributes.back());
  }
  return covered;
}

void Message::add(std::uint16_t attribute_type, std::vector<std::uint8_t> value) {
  attributes.push_back({attribute_type, std::move(value), {}});
}

std::vector<std::uint8_t> Message::encode() const {
  return encode_prefix(attributes.size(), 0);
}

std::vector<std::uint8_t> Message::encode_prefix(std::size_t count, std::size_t extra) const {
  std::size_t body = 0;
  for (std::size_t k = 0; k < count; ++k) body += encoded_size(attributes[k]);
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderSize + body);
  put_u16(out, type.value());
  // With one attribute of 5 value bytes, body is 4 + 8 = 12; an `extra` of 24 writes 36 here,
  // while 20 + 12 = 32 bytes come out. The field has 16 bits, so body + extra must stay below
  // 65536.
  put_u16(out, static_cast<std::uint16_t>(body + extra));
  put_u16(out, static_cast<std::uint16_t>(kMagicCookie >> 16));
  put_u16(out, static_cast<std::uint16_t>(kMagicCookie));
  out.insert(out.end(), transaction_id.begin(), transaction_id.end());
  for (std::size_t k = 0; k < count; ++k) {
    const Attribute& attribute = attributes[k];
    put_u16(out, attribute.type);
    put_u16(out, static_cast<std::uint16_t>(attribute.value.size()));
    out.insert(out.end(), attribute.value.begin(), attribute.value.end());
    const std::size_t pad = padded(attribute.value.size()) - attribute.value.size();
    out.insert(out.end(), attribute.padding.begin(), attribute.padding.begin() + pad);
  }
  return out;
}

bool looks_like_stun(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return false;
  const std::uint32_t cookie = (std::uint32_t{bytes[4]} << 24) | (std::uint32_t{bytes[5]} << 16) |
                               (std::uint32_t{bytes[6]} << 8) | bytes[7];
  return cookie == kMagicCookie;
}

Result<Message> decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return fail("stun: message shorter than its header");
  if ((bytes[0] & 0xC0) != 0) return fail("stun: the first two bits of the message are not zero");
  if (!looks_like_stun(bytes)) return fail("stun: no magic cookie");
  const std::size_t length = read_u16(bytes, 2);
  // The input must be exactly one message: trailing bytes are refused as well as missing ones.
  if (length != bytes.size() - kHeaderSize) {
    return fail(fmt::format("stun: message length {} but {} bytes follow the header", length,
                            bytes.size() - kHeaderSize));
  }

  Message message;
  message.type = MessageType::from_value(read_u16(bytes, 0));
  std::copy(bytes.begin() + 8, bytes.begin() + kHeaderSize, message.transaction_id.begin());
  std::size_t at = kHeaderSize;
  while (at < bytes.size()) {
    if (bytes.size() - at < kAttributeHeaderSize) return fail("stun: truncated attribute header");
    Attribute attribute;
    attribute.type = read_u16(bytes, at);
    const std::size_t value_length = read_u16(bytes, at + 2);
    at += kAttributeHeaderSize;
    // Compared with what is left, because `at` never exceeds bytes.size() and the subtraction
    // cannot wrap.
    if (value_length > bytes.size() - at) {
      return fail(fmt::format("stun: attribute 0x{:04x} of {} bytes runs past the message",
                              attribute.type, value_length));
    }
    attribute.value.assign(bytes.begin() + at, bytes.begin() + at + value_length);
    at += value_length;
    // The last attribute needs its padding too: a value of 5 bytes takes 8. The 3 padding bytes
    // are kept whatever they hold, or an integrity hash computed over them would no longer match.
    const std::size_t pad = padded(value_length) - value_length;
    if (pad > bytes.size() - at) {
      return fail(fmt::format("stun: attribute 0x{:04x} lacks its padding", attribute.type));
    }
    std::copy(bytes.begin() + at, bytes.begin() + at + pad, attribute.padding.begin());
    at += pad;
    message.attributes.push_back(std::move(attribute));
  }
  return message;
}

}  // namespace zb::ice::stun
