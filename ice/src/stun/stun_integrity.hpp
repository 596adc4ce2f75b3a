#pragma once

// MESSAGE-INTEGRITY (HMAC-SHA1, RFC 5389 section 15.4) with short-term and long-term keys, and
// FINGERPRINT (CRC-32 XOR 0x5354554E, section 15.5). Both are computed over the message up to
// the attribute, with the header's length field counting up to the end of that attribute.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "stun/stun_message.hpp"

namespace zb::ice::stun {

inline constexpr std::uint32_t kFingerprintXor = 0x5354554E;
inline constexpr std::size_t kIntegritySize = 20;

// The short-term key: the password's bytes.
std::vector<std::uint8_t> short_term_key(std::string_view password);
// The long-term key: MD5 of username ":" realm ":" password.
Result<std::vector<std::uint8_t>> long_term_key(std::string_view username, std::string_view realm,
                                                std::string_view password);

// Appends MESSAGE-INTEGRITY computed with `key` over the attributes added so far.
Status add_message_integrity(Message& message, std::span<const std::uint8_t> key);
// Checks the first MESSAGE-INTEGRITY against `key`, in constant time; attributes after it other
// than FINGERPRINT do not count.
Status verify_message_integrity(const Message& message, std::span<const std::uint8_t> key);

// Appends FINGERPRINT over the attributes added so far.
void add_fingerprint(Message& message);
// Checks that FINGERPRINT is the last attribute and matches.
Status check_fingerprint(const Message& message);

}  // namespace zb::ice::stun
