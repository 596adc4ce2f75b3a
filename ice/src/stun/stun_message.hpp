#pragma once

// The STUN message codec (RFC 5389, RFC 8489): a 20-byte header with the magic cookie and a
// 96-bit transaction ID, then attributes of a type, a length and a value padded to 4 bytes.
// Attributes stay in their order, unknown ones included, each with its padding bytes, so a
// decoded message encodes back to the very bytes it came from.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zb/base/error.hpp"
#include "zb/base/random.hpp"

namespace zb::ice::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::size_t kAttributeHeaderSize = 4;

enum class StunClass : std::uint8_t {
  Request = 0,
  Indication = 1,
  SuccessResponse = 2,
  ErrorResponse = 3
};

enum class StunMethod : std::uint16_t {
  Binding = 0x001,
  Allocate = 0x003,
  Refresh = 0x004,
  Send = 0x006,
  Data = 0x007,
  CreatePermission = 0x008,
  ChannelBind = 0x009,
};

// "request", "indication", "success response", "error response".
std::string_view class_text(StunClass stun_class);
// "Binding", "Allocate", "Refresh", "Send", "Data", "CreatePermission", "ChannelBind", or
// "0x" and the hexadecimal value of another method.
std::string method_text(StunMethod method);

// A method and a class, as the message type's 14 bits interleave them.
struct MessageType {
  StunMethod method = StunMethod::Binding;
  StunClass stun_class = StunClass::Request;

  std::uint16_t value() const;
  static MessageType from_value(std::uint16_t value);
  // "Binding request", "Allocate error response".
  std::string text() const;

  friend bool operator==(const MessageType&, const MessageType&) = default;
};

inline constexpr MessageType kBindingRequest{StunMethod::Binding, StunClass::Request};
inline constexpr MessageType kBindingSuccess{StunMethod::Binding, StunClass::SuccessResponse};

using TransactionId = std::array<std::uint8_t, 12>;

TransactionId new_transaction_id(RandomSource& random);
// "TransactionId([b0, b1, ..., b11])" with the bytes in decimal.
std::string transaction_id_debug(const TransactionId& id);

struct Attribute {
  std::uint16_t type = 0;
  std::vector<std::uint8_t> value;
  // The bytes after the value up to the next multiple of 4, as they were read; zeros when made.
  std::array<std::uint8_t, 3> padding{};

  friend bool operator==(const Attribute&, const Attribute&) = default;
};

struct Message {
  MessageType type;
  TransactionId transaction_id{};
  std::vector<Attribute> attributes;

  // The first attribute of `attribute_type`, or null.
  const Attribute* find(std::uint16_t attribute_type) const;
  bool contains(std::uint16_t attribute_type) const { return find(attribute_type) != nullptr; }
  void add(std::uint16_t attribute_type, std::vector<std::uint8_t> value);
  // The message as a reader of an authenticated message must see it: the attributes up to and
  // including the first MESSAGE-INTEGRITY, and FINGERPRINT when it ends the message. Anything
  // else after MESSAGE-INTEGRITY is not covered by it and is left out. A message without
  // MESSAGE-INTEGRITY is returned whole.
  Message authenticated() const;

  // The header and every attribute.
  std::vector<std::uint8_t> encode() const;
  // The header and the first `count` attributes, the length field set as if the message went on
  // for `extra` bytes more: what MESSAGE-INTEGRITY and FINGERPRINT are computed over.
  std::vector<std::uint8_t> encode_prefix(std::size_t count, std::size_t extra) const;

  friend bool operator==(const Message&, const Message&) = default;
};

// True when `bytes` may be a STUN message: at least a header, and the magic cookie in bytes 4
// to 7. Nothing else is looked at.
bool looks_like_stun(std::span<const std::uint8_t> bytes);

// Reads a whole message. Every length is checked before it is read: a short header, a bad
// cookie, set top bits, a length field that is not the rest of the input, a truncated
// attribute header, and a value or its padding beyond the message are refused.
Result<Message> decode(std::span<const std::uint8_t> bytes);

}  // namespace zb::ice::stun
