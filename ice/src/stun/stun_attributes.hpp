#pragma once

// The attributes the agent and its TURN client read and write: their types, and typed access
// on a Message. A getter fails when the attribute is missing or its value has the wrong size.

#include <cstdint>
#include <string>
#include <string_view>

#include "stun/stun_message.hpp"
#include "util/ip_literal.hpp"

namespace zb::ice::stun {

inline constexpr std::uint16_t kAttrMappedAddress = 0x0001;
inline constexpr std::uint16_t kAttrUsername = 0x0006;
inline constexpr std::uint16_t kAttrMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kAttrErrorCode = 0x0009;
inline constexpr std::uint16_t kAttrChannelNumber = 0x000C;
inline constexpr std::uint16_t kAttrLifetime = 0x000D;
inline constexpr std::uint16_t kAttrXorPeerAddress = 0x0012;
inline constexpr std::uint16_t kAttrData = 0x0013;
inline constexpr std::uint16_t kAttrRealm = 0x0014;
inline constexpr std::uint16_t kAttrNonce = 0x0015;
inline constexpr std::uint16_t kAttrXorRelayedAddress = 0x0016;
inline constexpr std::uint16_t kAttrRequestedTransport = 0x0019;
inline constexpr std::uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kAttrPriority = 0x0024;
inline constexpr std::uint16_t kAttrUseCandidate = 0x0025;
inline constexpr std::uint16_t kAttrSoftware = 0x8022;
inline constexpr std::uint16_t kAttrFingerprint = 0x8028;
inline constexpr std::uint16_t kAttrIceControlled = 0x8029;
inline constexpr std::uint16_t kAttrIceControlling = 0x802A;

// The protocol number REQUESTED-TRANSPORT carries for UDP.
inline constexpr std::uint8_t kTransportUdp = 17;

// USE-CANDIDATE (empty) and DATA (any bytes) need no more than Message::add and find.

// USERNAME, REALM, NONCE, SOFTWARE: the value's bytes as text.
void add_text(Message& message, std::uint16_t type, std::string_view text);
Result<std::string> get_text(const Message& message, std::uint16_t type);

// PRIORITY, LIFETIME (32 bits) and ICE-CONTROLLED, ICE-CONTROLLING (64 bits), big-endian.
void add_u32(Message& message, std::uint16_t type, std::uint32_t value);
Result<std::uint32_t> get_u32(const Message& message, std::uint16_t type);
void add_u64(Message& message, std::uint16_t type, std::uint64_t value);
Result<std::uint64_t> get_u64(const Message& message, std::uint16_t type);

// XOR-MAPPED-ADDRESS, XOR-PEER-ADDRESS, XOR-RELAYED-ADDRESS: an IPv4 or IPv6 address and port
// XORed with the magic cookie (and, for IPv6, the transaction ID).
void add_xor_address(Message& message, std::uint16_t type, const SocketAddr& address);
Result<SocketAddr> get_xor_address(const Message& message, std::uint16_t type);

// ERROR-CODE: a code of 300 to 699 and its reason phrase.
struct ErrorCodeValue {
  std::uint16_t code = 0;
  std::string reason;
};
void add_error_code(Message& message, const ErrorCodeValue& error);
Result<ErrorCodeValue> get_error_code(const Message& message);

// REQUESTED-TRANSPORT: a protocol number and three reserved bytes.
void add_requested_transport(Message& message, std::uint8_t protocol);
Result<std::uint8_t> get_requested_transport(const Message& message);

// CHANNEL-NUMBER: a 16-bit channel and two reserved bytes.
void add_channel_number(Message& message, std::uint16_t channel);
Result<std::uint16_t> get_channel_number(const Message& message);

}  // namespace zb::ice::stun
