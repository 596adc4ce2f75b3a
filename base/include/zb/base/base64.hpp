#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zb/base/error.hpp"

namespace zb {

using Bytes = std::vector<std::uint8_t>;

// The three RFC 4648 encodings the system uses for binary values carried as text.
enum class Base64 {
  url_unpadded,  // section 5 alphabet, no "="
  std_unpadded,  // section 4 alphabet, no "="
  std_padded,    // section 4 alphabet, padded to a multiple of four
};

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64 form);
inline std::string base64_encode(std::string_view bytes, Base64 form) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                       form);
}

// Strict decoding: the alphabet of the form only, padding exactly as the form fixes it, and the
// unused bits of the last character zero. Anything else is refused.
Result<Bytes> base64_decode(std::string_view text, Base64 form);

// Lenient decoding of the standard alphabet for the key texts that may come with or without "="
// padding: a padded text must be padded correctly, and the unused bits must still be zero.
Result<Bytes> base64_decode_padding_optional(std::string_view text);

// For bytes that are no secret, such as the ciphertext of a blob, an event or an Olm message:
// the same texts and the same strictness as `base64_encode` and `base64_decode` with the same
// form, through OpenSSL's table-driven codec, an order of magnitude faster than the
// constant-time codec that keys and other secrets keep using.
std::string base64_encode_public(std::span<const std::uint8_t> bytes,
                                 Base64 form = Base64::std_padded);
Result<Bytes> base64_decode_public(std::string_view text, Base64 form = Base64::std_padded);

}  // namespace zb
