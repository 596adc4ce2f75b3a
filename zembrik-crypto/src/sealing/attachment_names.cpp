// The file-name, MIME-type and thumbnail rules of attachments.

#include <algorithm>
#include <array>

#include "attachment_support.hpp"
#include "zb/base/unicode_whitespace.hpp"
#include "zb/base/utf8.hpp"
#include "zb/crypto/sealing/attachment.hpp"

namespace zb::crypto {
namespace {

// Counted in UTF-8 bytes after trimming, not in characters: 128 two-byte letters make 256 bytes
// and are too long.
constexpr std::size_t kMaxFileNameBytes = 255;
constexpr std::size_t kMaxMimeBytes = 127;

// Changes only A to Z and does not depend on the locale. Bytes of multi-byte characters pass
// unchanged, so valid UTF-8 stays valid.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

// C0 controls and DEL through the C1 controls (U+0000-U+001F, U+007F-U+009F).
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Whether a code point of well-formed `text` satisfies `test`.
template <class Test>
bool any_code_point(std::string_view text, Test test) {
  // The loop has no step of its own; decode_code_point moves `pos` on. Its result is dereferenced
  // unchecked, which is why callers pass only text that trimmed_utf8 has accepted.
  for (std::size_t pos = 0; pos < text.size();) {
    if (test(*decode_code_point(text, pos))) return true;
  }
  return false;
}

// Without Unicode white space at both ends, or nothing when the text is not well-formed UTF-8.
std::optional<std::string_view> trimmed_utf8(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  return trim_unicode_whitespace(text);
}

// Trimmed and lower-cased, or nothing when the text is not UTF-8.
std::optional<std::string> trimmed_lower(std::string_view text) {
  const auto trimmed = trimmed_utf8(text);
  if (!trimmed) return std::nullopt;
  return ascii_lower(*trimmed);
}

}  // namespace

// Returns the trimmed name, and applies each rule to that form, so white space at the ends does
// not count towards the length.
Result<std::string> validate_attachment_file_name(std::string_view name) {
  const auto invalid = [] { return fail("invalid attachment file name"); };
  const auto trimmed = trimmed_utf8(name);
  if (!trimmed || trimmed->empty() || trimmed->size() > kMaxFileNameBytes) return invalid();
  // These two name directories. Together with the refusal of both kinds of slash on every
  // platform, the name remains a single path component.
  if (*trimmed == "." || *trimmed == "..") return invalid();
  if (trimmed->find_first_of("/\\") != std::string_view::npos) return invalid();
  if (any_code_point(*trimmed, is_control)) return invalid();
  return std::string(*trimmed);
}

// Returns the trimmed, lower-case form: " Image/PNG " becomes "image/png". Both sides authenticate
// this form, so differences in case or outer space do not matter.
Result<std::string> normalize_attachment_mime(std::string_view mime) {
  const auto invalid = [] { return fail("invalid attachment MIME type"); };
  auto normalised = trimmed_lower(mime);
  if (!normalised || normalised->empty() || normalised->size() > kMaxMimeBytes) return invalid();
  if (normalised->find('/') == std::string::npos) return invalid();
  // Trimming clears only the ends, so white space inside is refused here: "text/plain;
  // charset=utf-8" fails because of its space.
  const auto refused = [](char32_t c) {
    return c <= 0x20 || is_control(c) || is_unicode_whitespace(c);
  };
  if (any_code_point(*normalised, refused)) return invalid();
  return std::move(*normalised);
}

Result<std::optional<wire::AttachmentThumbnail>> validate_attachment_thumbnail(
    std::string_view mime, std::span<const std::uint8_t> data) {
  // No data means no thumbnail. That is a success without a value, and the MIME type is not looked
  // at.
  if (data.empty()) return std::nullopt;
  // The limit applies to the raw bytes; the base64 text in the record is a third longer, 131072
  // characters for 98304 bytes.
  if (data.size() > kMaxAttachmentThumbnailSize) {
    return fail("attachment thumbnail must not exceed 96 KiB");
  }
  static constexpr std::array<std::string_view, 3> kImageTypes = {"image/jpeg", "image/png",
                                                                  "image/webp"};
  // The match is exact after trimming and lower-casing, so "IMAGE/PNG" is accepted and "image/jpg"
  // is not.
  auto normalised = trimmed_lower(mime);
  if (!normalised || std::ranges::find(kImageTypes, *normalised) == kImageTypes.end()) {
    return fail("attachment thumbnail must be JPEG, PNG, or WebP");
  }
  return wire::AttachmentThumbnail{std::move(*normalised), base64_encode(data, kSealTextForm)};
}

}  // namespace zb::crypto

namespace zb::crypto::sealing {

Result<AttachmentNames> normalise_attachment_names(std::string_view file_name,
                                                   std::string_view mime) {
  // The name is checked first, so when both are bad the caller sees the error for the name.
  auto name = validate_attachment_file_name(file_name);
  if (!name) return std::unexpected(std::move(name.error()));
  auto type = normalize_attachment_mime(mime);
  if (!type) return std::unexpected(std::move(type.error()));
  return AttachmentNames{std::move(*name), std::move(*type)};
}

}  // namespace zb::crypto::sealing
