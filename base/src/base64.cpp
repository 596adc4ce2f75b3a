#include "zb/base/base64.hpp"

#include <sodium.h>

namespace zb {
namespace {

int sodium_variant(Base64 form) {
  switch (form) {
    case Base64::url_unpadded:
      return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    case Base64::std_unpadded:
      return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    case Base64::std_padded:
      return sodium_base64_VARIANT_ORIGINAL;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}

const char* form_name(Base64 form) {
  switch (form) {
    case Base64::url_unpadded:
      return "base64url without padding";
    case Base64::std_unpadded:
      return "base64 without padding";
    case Base64::std_padded:
      return "padded base64";
  }
  return "base64";
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64 form) {
  const int variant = sodium_variant(form);
  // Written by the encoder alone: no zero fill first. Its terminating NUL is left out. The
  // length is our own: g++ 12's library can hand the callback more than was asked for.
  const std::size_t with_nul = sodium_base64_encoded_len(bytes.size(), variant);
  std::string text;
  text.resize_and_overwrite(with_nul, [&](char* out, std::size_t) {
    sodium_bin2base64(out, with_nul, bytes.data(), bytes.size(), variant);
    return with_nul - 1;
  });
  return text;
}

Result<Bytes> base64_decode(std::string_view text, Base64 form) {
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length,
                        nullptr, sodium_variant(form)) != 0) {
    return fail(std::string("text is not valid ") + form_name(form));
  }
  out.resize(length);
  return out;
}

Result<Bytes> base64_decode_padding_optional(std::string_view text) {
  return base64_decode(text, text.ends_with('=') ? Base64::std_padded : Base64::std_unpadded);
}

}  // namespace zb
