/*
 * Decodes binary fields sent as unpadded base64url and insists on an exact length and a single
 * spelling, so that equal bytes always mean equal text.
 */
#include "zb/multi_device/binary_fields.hpp"

#include <algorithm>

namespace zb::multi_device {

Result<Bytes> decode_base64url_exact(std::string_view text, std::size_t length) {
  auto decoded = base64_decode(text, Base64::url_unpadded);
  if (!decoded) return std::unexpected(std::move(decoded.error()).wrap("invalid unpadded base64url"));
  // The length is compared after decoding, in bytes: a 32-byte field is 43 characters of text.
  if (decoded->size() != length) return fail("non-canonical binary field");
  // The decoder is strict already; the re-encoding makes the one-spelling rule explicit.
  if (base64_encode(*decoded, Base64::url_unpadded) != text) return fail("non-canonical binary field");
  return decoded;
}

Result<std::array<std::uint8_t, 32>> decode_binary32(std::string_view text) {
  const auto decoded = decode_base64url_exact(text, 32);
  if (!decoded) return std::unexpected(decoded.error());
  std::array<std::uint8_t, 32> out{};
  // The exact length checked above is what makes this copy fit the array.
  std::copy(decoded->begin(), decoded->end(), out.begin());
  return out;
}

}  // namespace zb::multi_device
