/*
 * Encodes typed values into the attributes of a STUN message and decodes them again. Each writer
 * builds the value bytes, big-endian for numbers, and adds them under a type. Each reader first
 * looks the attribute up through one shared helper, which can also insist on an exact size, then
 * checks what remains and copies the result out, so nothing returned points into the message.
 * Failures come back as error results.
 */
#include "stun/stun_attributes.hpp"

#include <fmt/format.h>

namespace zb::ice::stun {

namespace {

// An `expected_size` of 0 means any length, including an empty value; such callers must check the
// size themselves before indexing. The returned pointer refers to the message's own attribute and
// is null in no successful result.
Result<const Attribute*> require(const Message& message, std::uint16_t type,
                                 std::size_t expected_size) {
  const Attribute* attribute = message.find(type);
  if (!attribute) return fail(fmt::format("stun: attribute 0x{:04x} not found", type));
  if (expected_size != 0 && attribute->value.size() != expected_size) {
    return fail(fmt::format("stun: attribute 0x{:04x} has {} bytes instead of {}", type,
                            attribute->value.size(), expected_size));
  }
  return attribute;
}

// Has no bounds check: the caller must already know that `from + n` bytes exist. `n` is at most 8,
// or the first bytes are shifted out. Bytes 0x12 0x34 give 0x1234.
std::uint64_t read_be(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t n) {
  std::uint64_t value = 0;
  for (std::size_t k = 0; k < n; ++k) value = (value << 8) | bytes[from + k];
  return value;
}

// Appends the low `n` bytes of `value`, highest first; bits above them are dropped. With `n` 2,
// 0x0102 is shifted by 8 and then 0, giving 01 02.
void write_be(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t n) {
  for (std::size_t k = n; k > 0; --k)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * (k - 1))));
}

constexpr std::uint8_t kFamilyV4 = 0x01;
constexpr std::uint8_t kFamilyV6 = 0x02;

// The bytes an address is XORed with: the cookie, then the transaction ID.
std::array<std::uint8_t, 16> xor_key(const TransactionId& id) {
  std::array<std::uint8_t, 16> key{};
  for (std::size_t k = 0; k < 4; ++k)
    key[k] = static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * k));
  // The cookie fills the first 4 of 16 bytes, leaving room for an ID of 12.
  std::copy(id.begin(), id.end(), key.begin() + 4);
  return key;
}

}  // namespace

void add_text(Message& message, std::uint16_t type, std::string_view text) {
  message.add(type, {text.begin(), text.end()});
}

Result<std::string> get_text(const Message& message, std::uint16_t type) {
  const auto attribute = require(message, type, 0);
  if (!attribute) return std::unexpected(attribute.error());
  return std::string((*attribute)->value.begin(), (*attribute)->value.end());
}

void add_u32(Message& message, std::uint16_t type, std::uint32_t value) {
  std::vector<std::uint8_t> bytes;
  write_be(bytes, value, 4);
  message.add(type, std::move(bytes));
}

Result<std::uint32_t> get_u32(const Message& message, std::uint16_t type) {
  // The exact size keeps the 4-byte read within the value.
  const auto attribute = require(message, type, 4);
  if (!attribute) return std::unexpected(attribute.error());
  return static_cast<std::uint32_t>(read_be((*attribute)->value, 0, 4));
}

void add_u64(Message& message, std::uint16_t type, std::uint64_t value) {
  std::vector<std::uint8_t> bytes;
  write_be(bytes, value, 8);
  message.add(type, std::move(bytes));
}

Result<std::uint64_t> get_u64(const Message& message, std::uint16_t type) {
  const auto attribute = require(message, type, 8);
  if (!attribute) return std::unexpected(attribute.error());
  return read_be((*attribute)->value, 0, 8);
}

// Layout: a zero byte, the family, a 2-byte port, then 4 or 16 address bytes. Set the transaction
// ID before calling this: an IPv6 address is masked with it, so a later change would make it
// decode differently. IPv4 uses only the cookie part of the key.
void add_xor_address(Message& message, std::uint16_t type, const SocketAddr& address) {
  const auto key = xor_key(message.transaction_id);
  std::vector<std::uint8_t> bytes{0, address.ip.is_v4() ? kFamilyV4 : kFamilyV6};
  // The port is masked with the upper 16 bits of the cookie; the reader applies the same XOR to
  // undo it.
  write_be(bytes, address.port ^ (kMagicCookie >> 16), 2);
  if (address.ip.is_v4()) {
    const auto ip = address.ip.to_v4().to_bytes();
    for (std::size_t k = 0; k < ip.size(); ++k) bytes.push_back(ip[k] ^ key[k]);
  } else {
    const auto ip = address.ip.to_v6().to_bytes();
    for (std::size_t k = 0; k < ip.size(); ++k) bytes.push_back(ip[k] ^ key[k]);
  }
  message.add(type, std::move(bytes));
}

Result<SocketAddr> get_xor_address(const Message& message, std::uint16_t type) {
  const auto attribute = require(message, type, 0);
  if (!attribute) return std::unexpected(attribute.error());
  const auto& value = (*attribute)->value;
  const auto key = xor_key(message.transaction_id);
  // Must come before the port and family are read, since the lookup accepted any length.
  if (value.size() < 4) return fail("stun: address attribute shorter than 4 bytes");
  const auto port = static_cast<std::uint16_t>(read_be(value, 2, 2) ^ (kMagicCookie >> 16));
  // Family and length must agree: 4 header bytes plus 4 for IPv4 make 8, plus 16 for IPv6 make 20.
  // Any other pairing ends in the error below.
  if (value[1] == kFamilyV4 && value.size() == 8) {
    boost::asio::ip::address_v4::bytes_type ip{};
    for (std::size_t k = 0; k < ip.size(); ++k) ip[k] = value[4 + k] ^ key[k];
    return SocketAddr{boost::asio::ip::address_v4(ip), port};
  }
  if (value[1] == kFamilyV6 && value.size() == 20) {
    boost::asio::ip::address_v6::bytes_type ip{};
    for (std::size_t k = 0; k < ip.size(); ++k) ip[k] = value[4 + k] ^ key[k];
    return SocketAddr{boost::asio::ip::address_v6(ip), port};
  }
  return fail(fmt::format("stun: address family {} with {} bytes", value[1], value.size()));
}

// The code is split into hundreds and remainder, so 487 is stored as 4 and 87, followed by the
// reason text.
void add_error_code(Message& message, const ErrorCodeValue& error) {
  std::vector<std::uint8_t> bytes{0, 0, static_cast<std::uint8_t>(error.code / 100),
                                  static_cast<std::uint8_t>(error.code % 100)};
  bytes.insert(bytes.end(), error.reason.begin(), error.reason.end());
  message.add(kAttrErrorCode, std::move(bytes));
}

Result<ErrorCodeValue> get_error_code(const Message& message) {
  const auto attribute = require(message, kAttrErrorCode, 0);
  if (!attribute) return std::unexpected(attribute.error());
  const auto& value = (*attribute)->value;
  if (value.size() < 4) return fail("stun: ERROR-CODE shorter than 4 bytes");
  // Only the low three bits carry the class; the bits above them are ignored.
  const unsigned error_class = value[2] & 0x07;
  const unsigned number = value[3];
  // Limits accepted codes to 300 through 699, and keeps a number such as 120 from spilling into
  // the next class.
  if (error_class < 3 || error_class > 6 || number > 99) {
    return fail(fmt::format("stun: ERROR-CODE class {} number {}", error_class, number));
  }
  return ErrorCodeValue{static_cast<std::uint16_t>(error_class * 100 + number),
                        std::string(value.begin() + 4, value.end())};
}

void add_requested_transport(Message& message, std::uint8_t protocol) {
  // Three zero bytes pad the value to the 4 bytes the reader demands.
  message.add(kAttrRequestedTransport, {protocol, 0, 0, 0});
}

Result<std::uint8_t> get_requested_transport(const Message& message) {
  const auto attribute = require(message, kAttrRequestedTransport, 4);
  if (!attribute) return std::unexpected(attribute.error());
  return (*attribute)->value[0];
}

void add_channel_number(Message& message, std::uint16_t channel) {
  std::vector<std::uint8_t> bytes;
  write_be(bytes, channel, 2);
  // Pads to 4 bytes: channel 0x4001 becomes 40 01 00 00. The reader requires that size but does
  // not look at the padding.
  bytes.insert(bytes.end(), {0, 0});
  message.add(kAttrChannelNumber, std::move(bytes));
}

Result<std::uint16_t> get_channel_number(const Message& message) {
  const auto attribute = require(message, kAttrChannelNumber, 4);
  if (!attribute) return std::unexpected(attribute.error());
  return static_cast<std::uint16_t>(read_be((*attribute)->value, 0, 2));
}

}  // namespace zb::ice::stun
