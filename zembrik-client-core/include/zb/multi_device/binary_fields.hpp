#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zb/base/base64.hpp"
#include "zb/base/error.hpp"

namespace zb::multi_device {

// The strict reader of binary fields that the multi-device JSON records carry as text: unpadded
// base64url in its one canonical spelling, of exactly `length` bytes. Fails with "invalid
// unpadded base64url" (the decoder's error beneath) or "non-canonical binary field".
Result<Bytes> decode_base64url_exact(std::string_view text, std::size_t length);

// A 32-byte field (a hash or a key) read the same way.
Result<std::array<std::uint8_t, 32>> decode_binary32(std::string_view text);

}  // namespace zb::multi_device
