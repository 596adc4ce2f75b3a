#include "zb/base/base64.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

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

constexpr std::size_t encoded_length(std::size_t size) { return (size + 2) / 3 * 4; }

const unsigned char* as_uchars(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// Whether the padded last group `group` (four characters) is exactly the encoding of its one
// or two `bytes`, so that none of its unused bits is set.
bool is_last_group_of(std::span<const std::uint8_t> bytes, std::string_view group) {
  unsigned char encoded[5];
  EVP_EncodeBlock(encoded, bytes.data(), static_cast<int>(bytes.size()));
  return std::memcmp(encoded, group.data(), 4) == 0;
}

std::string base64_encode_padded_public(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kPiece = 3 * 64 * 1024 * 1024;  // keeps each call's length an int
  std::string text;
  text.resize_and_overwrite(encoded_length(bytes.size()) + 1, [&](char* out, std::size_t) {
    std::size_t written = 0;
    for (std::size_t offset = 0; offset < bytes.size(); offset += kPiece) {
      const std::size_t size = std::min(kPiece, bytes.size() - offset);
      written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out) +
                                                              written,
                                                          bytes.data() + offset,
                                                          static_cast<int>(size)));
    }
    return written;
  });
  return text;
}

Result<Bytes> base64_decode_padded_public(std::string_view text) {
  const auto refused = [] { return fail("text is not valid padded base64"); };
  if (text.size() % 4 != 0) return refused();
  if (text.size() > INT_MAX) return fail("base64 text too long to decode");
  if (text.empty()) return Bytes{};
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  // OpenSSL's decoder also takes white space and end-of-text marks at the ends, "=" within the
  // text as a zero digit, and ignores the unused bits of the last character. Each is refused in
  // its own place rather than by encoding the whole text again: anything cut off at the ends
  // shortens the output, "=" before the padding is searched for, and the last group (the one
  // with unused bits) is compared with its own encoding.
  Bytes out(text.size() / 4 * 3);
  if (EVP_DecodeBlock(out.data(), as_uchars(text), static_cast<int>(text.size())) !=
      static_cast<int>(out.size())) {
    return refused();
  }
  if (std::memchr(text.data(), '=', text.size() - padding) != nullptr) return refused();
  out.resize(out.size() - padding);
  if (padding != 0 &&
      !is_last_group_of(std::span(out).last(3 - padding), text.substr(text.size() - 4))) {
    return refused();
  }
  return out;
}

// The two characters of the alphabet of `form` beyond letters and digits.
std::pair<char, char> last_two_characters(Base64 form) {
  return form == Base64::url_unpadded ? std::pair('-', '_') : std::pair('+', '/');
}

// An unpadded text of `form` in the padded standard form, or nothing when a character is not
// of the form's alphabet or the length is impossible. The last group's unused bits are left to
// the padded decoder.
std::optional<std::string> padded_standard_text(std::string_view text, Base64 form) {
  if (text.size() % 4 == 1) return std::nullopt;
  const auto [plus, slash] = last_two_characters(form);
  std::string padded;
  padded.reserve(text.size() + 3);
  for (const char c : text) {
    if (c == plus) {
      padded.push_back('+');
    } else if (c == slash) {
      padded.push_back('/');
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      padded.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  padded.append((4 - text.size() % 4) % 4, '=');
  return padded;
}

}  // namespace

std::string base64_encode_public(std::span<const std::uint8_t> bytes, Base64 form) {
  std::string text = base64_encode_padded_public(bytes);
  if (form == Base64::std_padded) return text;
  while (text.ends_with('=')) text.pop_back();
  if (form == Base64::url_unpadded) {
    std::ranges::replace(text, '+', '-');
    std::ranges::replace(text, '/', '_');
  }
  return text;
}

Result<Bytes> base64_decode_public(std::string_view text, Base64 form) {
  if (form == Base64::std_padded) return base64_decode_padded_public(text);
  if (const auto padded = padded_standard_text(text, form)) {
    if (auto decoded = base64_decode_padded_public(*padded)) return decoded;
  }
  return fail(std::string("text is not valid ") + form_name(form));
}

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
  // libsodium's decoder takes any byte above 0x7F for the alphabet's last character, so a text
  // would have many spellings; every alphabet is ASCII.
  if (std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) > 0x7F; })) {
    return fail(std::string("text is not valid ") + form_name(form));
  }
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_variant(form)) != 0) {
    return fail(std::string("text is not valid ") + form_name(form));
  }
  out.resize(length);
  return out;
}

Result<Bytes> base64_decode_padding_optional(std::string_view text) {
  return base64_decode(text, text.ends_with('=') ? Base64::std_padded : Base64::std_unpadded);
}

}  // namespace zb
